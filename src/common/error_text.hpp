#pragma once

#include <exception>
#include <string>

namespace kestd {

// An exception's text for the log. A system error's text as Boost writes it ends in the
// place in Boost's own sources where the error was seen, which says nothing to a user and
// makes the line several times longer: that part is left out.
std::string error_text(const std::exception& e);

}  // namespace kestd

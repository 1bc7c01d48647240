#include "common/error_text.hpp"

#include <boost/system/system_error.hpp>

namespace kestd {

std::string error_text(const std::exception& e) {
    std::string text = e.what();
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    if (!system || !system->code().has_location()) return text;
    // what() is the operation's word, ": ", then the code's own text, which carries the place.
    const std::string code_text = system->code().what();
    if (!text.ends_with(code_text)) return text;
    text.resize(text.size() - code_text.size());
    return text + system->code().message() + " [" + system->code().to_string() + "]";
}

}  // namespace kestd

#pragma once

#include <string>

namespace kestd::driver::cab {

// Whether the capture library can be used, decided once per process (from any thread) and
// asked before the first capture call; `why` tells what is missing when it cannot. On Windows
// the library is loaded on first use from the Npcap folder of the system directory: a machine
// without it, or with a copy that lacks a function kestd calls, runs with CAB off instead of
// ending the process at that call.
bool capture_library_usable(std::string& why);

}  // namespace kestd::driver::cab

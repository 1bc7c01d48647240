#include "driver/cab/capture_library.hpp"

namespace kestd::driver::cab {

// libpcap is linked like any other library: the program does not start without it.
bool capture_library_usable(std::string&) { return true; }

}  // namespace kestd::driver::cab

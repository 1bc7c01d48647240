#include "driver/pipe_capacity.hpp"

namespace kestd::driver {

// Asio's named pipes get their size when they are made; it cannot change afterwards.
void enlarge_pipe(boost::asio::readable_pipe::native_handle_type) {}

}  // namespace kestd::driver

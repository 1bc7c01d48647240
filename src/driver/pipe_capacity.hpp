#pragma once

#include <boost/asio/readable_pipe.hpp>

namespace kestd::driver {

// Lets the pipe with this end hold about a mebibyte where the system allows it, so a device
// thread hands over a burst in one write and the session takes it in one read. Best effort.
void enlarge_pipe(boost::asio::readable_pipe::native_handle_type pipe);

}  // namespace kestd::driver

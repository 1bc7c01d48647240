#include <fcntl.h>

#include "driver/pipe_capacity.hpp"

namespace kestd::driver {

// 64 KiB by default; a mebibyte is what an ordinary user may ask for (pipe-max-size).
void enlarge_pipe(boost::asio::readable_pipe::native_handle_type pipe) {
    ::fcntl(pipe, F_SETPIPE_SZ, 1 << 20);
}

}  // namespace kestd::driver

#include <exception>
#include <iostream>

#include "app/logging.hpp"
#include "app/options.hpp"
#include "app/server.hpp"
#include "common/process_signals.hpp"

int main(int argc, char* argv[]) {
    // Before anything else: a stop signal is taken by the server's own handler once it
    // exists, never by the default action; a reader of standard error that goes away costs
    // the log a destination, not the process its life.
    kestd::hold_stop_signals();
    kestd::ignore_broken_pipe_signal();
    kestd::startup_options options;
    try {
        options = kestd::read_options(argc, argv, std::cout);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return -1;
    }
    if (options.exit_code) return *options.exit_code;

    kestd::init_logging(options.log_level);
    const int code = kestd::run_server(options.log_level);
    kestd::end_logging();
    return code;
}

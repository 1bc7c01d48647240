#include <pthread.h>

#include <csignal>

#include "common/process_signals.hpp"

namespace kestd {

void ignore_broken_pipe_signal() {
    // Idempotent: setting the same disposition again changes nothing.
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

void mask_stop_signals(int how) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(how, &stop, nullptr);
}

}  // namespace

void hold_stop_signals() { mask_stop_signals(SIG_BLOCK); }

// One that came meanwhile is delivered now, to the handler in place.
void release_stop_signals() { mask_stop_signals(SIG_UNBLOCK); }

}  // namespace kestd

#include "common/process_signals.hpp"

namespace kestd {

// Windows has no such signal: the write fails by itself.
void ignore_broken_pipe_signal() {}

// Ctrl-C reaches a console program on a thread of its own; nothing to hold back.
void hold_stop_signals() {}
void release_stop_signals() {}

}  // namespace kestd

#pragma once

namespace kestd {

// Makes a write into a pipe or socket without a reader fail with broken_pipe rather than end
// the process. Process-wide and idempotent.
void ignore_broken_pipe_signal();

// Holds SIGINT and SIGTERM back from the calling thread and every thread it starts later, so
// that one arriving before the loop that handles them exists is neither lost nor deadly. Call
// first thing in main; release_stop_signals() once the handler waits for them.
void hold_stop_signals();
void release_stop_signals();

}  // namespace kestd

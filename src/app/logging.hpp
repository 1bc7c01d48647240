#pragma once

#include "common/logger.hpp"

namespace kestd {

// Sets up the one sink that writes to standard error and to the optional file (from
// config::log_file), the severity filter, and the limit on repeated messages (see
// log_limiter). Call once, before the first record.
void init_logging(severity level);

// Writes the summaries of repeats still held back. Call once the server has stopped; records
// after it are still written, and their repeats summarised only at exit.
void end_logging();

}  // namespace kestd

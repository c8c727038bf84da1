#pragma once

#include <iosfwd>

namespace kiv::kivcam {

// The kivcam command line: `check`, `graph`, `run` and `test`. Writes results to `out` and
// problems to `err`; returns the process exit status (0, 1, 2 or 130). `progress` lets `run`
// draw a progress line on `err` (a terminal that understands escape codes).
int kivcamMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
               bool progress);

}  // namespace kiv::kivcam

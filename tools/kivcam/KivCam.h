#pragma once

#include <iosfwd>

namespace kiv::kivcam {

// The kivcam command line: `check`, `graph` and `run`. Writes results to `out` and problems to
// `err`; returns the process exit status. `terminal` says whether `out` is a terminal (for the
// progress line of `run`).
int kivcamMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
               bool terminal);

}  // namespace kiv::kivcam

#pragma once

namespace kiv::kivcam {

// kivcam's exit statuses, and no others.
constexpr int kExitOk = 0;
// Findings of `check`, lost buffers of `run`, failed scenarios of `test`.
constexpr int kExitFindings = 1;
// Usage and setup errors.
constexpr int kExitUsage = 2;
// After SIGINT; 128 + the signal in general (143 after SIGTERM).
constexpr int kExitInterrupted = 130;

}  // namespace kiv::kivcam

#pragma once

namespace kiv::kivcam {

// The "schema_version" that every JSON object kivcam prints carries first. Raised when a field
// changes its name or meaning; new fields do not raise it.
constexpr int kJsonSchemaVersion = 1;

}  // namespace kiv::kivcam

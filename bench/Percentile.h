#pragma once

// The value below which `fraction` of `values` lie, for the latency lines of the bench programs
// (ours and the peer's, so that both sides are read the same way).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

inline int64_t percentile(std::vector<int64_t> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(index), values.end());
    return values[index];
}

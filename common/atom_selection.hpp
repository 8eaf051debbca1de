// The atoms a call works on: a contiguous range or an explicit index list.
// Plain C++; kernels walk it without touching Python.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

struct AtomSelection {
    std::int64_t start = 0;
    std::int64_t count = 0;  // n_sel, >= 1 in a resolved record
    bool use_indices = false;
    std::vector<std::int64_t> indices;  // caller's order, duplicates kept

    // Atom at position i of the selection order.
    std::int64_t atom(std::int64_t i) const {
        return use_indices ? indices[static_cast<std::size_t>(i)] : start + i;
    }
};

}  // namespace velmora

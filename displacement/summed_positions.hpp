// Per-frame sums of the selected atoms' positions. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/atom_selection.hpp"

namespace velmora {

// out[t] = sum over the selection, in selection order, of pos[t][a] (widened to
// double) for the (T, N, 3) positions; one running sum per frame and axis. The
// frames are shared out among at most `threads` threads (each row is one
// thread's alone, so the values do not depend on the count).
template <class F>
void sum_selected_positions(const F *pos, std::int64_t T, std::int64_t N, const AtomSelection &sel, double *out,
                            std::size_t threads = 1);

extern template void sum_selected_positions<float>(const float *, std::int64_t, std::int64_t,
                                                   const AtomSelection &, double *, std::size_t);
extern template void sum_selected_positions<double>(const double *, std::int64_t, std::int64_t,
                                                    const AtomSelection &, double *, std::size_t);

}  // namespace velmora

// The wave vectors a shell-resolved k-space function reads (kdecay, tetrad.s4):
// for a static cell the 2*pi-scaled table of the triples and the caller's
// shells, for a changing cell the integer triples, the cells and the shell
// window of select_q_for_frame (kspace/q_select.hpp). Read-only while workers run.
#pragma once

#include <cstdint>

#include "common/k_vectors.hpp"

namespace velmora {

struct WaveVectorInputs {
    std::int32_t nbins = 0;
    std::int64_t NQ = 0;
    // static cell
    const double *inv0 = nullptr;              // inverse of cell[0], row-major
    const KVectors *kv = nullptr;              // all NQ triples
    const std::int32_t *shell_id = nullptr;    // NQ shells in [0, nbins)
    const std::int64_t *shell_size = nullptr;  // nbins: triples per shell
    // changing cell
    const double *cell = nullptr;         // (T, 3, 3)
    const std::int32_t *q_int = nullptr;  // (NQ, 3)
    double q_min = 0.0, q_max = 0.0, dq_shell = 0.0;
};

}  // namespace velmora

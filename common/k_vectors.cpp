/*
 * Builds the wave-vector table one column per axis from packed int32 triples, scaling each integer
 * by kTwoPi.
 */
#include "common/k_vectors.hpp"

#include <cstdint>
#include <cstring>

#include "common/errors.hpp"

namespace velmora {

KVectors build_k_vectors(const void *triples, std::size_t nq) {
    KVectors k;
    // All three columns are sized to nq before the loop, so a failed allocation raises
    // AllocationError before any triple is read.
    assign_zeroed(k.kx, nq, "wave-vector table");
    assign_zeroed(k.ky, nq, "wave-vector table");
    assign_zeroed(k.kz, nq, "wave-vector table");
    const auto *bytes = static_cast<const unsigned char *>(triples);
    for (std::size_t i = 0; i < nq; ++i) {
        std::int32_t n[3];
        std::memcpy(n, bytes + i * sizeof n, sizeof n);
        k.kx[i] = kTwoPi * static_cast<double>(n[0]);
        k.ky[i] = kTwoPi * static_cast<double>(n[1]);
        k.kz[i] = kTwoPi * static_cast<double>(n[2]);
    }
    return k;
}

}  // namespace velmora

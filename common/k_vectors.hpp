// The wave-vector table: integer triples scaled by 2*pi, one column per axis.
// Plain C++; built on the calling thread and read-only while kernels run.
#pragma once

#include <cstddef>
#include <vector>

namespace velmora {

// 2*pi rounded to the nearest double.
inline constexpr double kTwoPi = 6.283185307179586;

// Entry i of each column belongs to row i of the integer triples:
// kx[i] = kTwoPi * double(n_i[0]), and likewise ky, kz (one rounding each).
struct KVectors {
    std::vector<double> kx;
    std::vector<double> ky;
    std::vector<double> kz;
};

// triples: nq rows of three int32 values, row-major. The bytes are read
// without any alignment requirement (an array with an odd byte offset is fine).
// No value is checked; nq = 0 gives three empty columns.
KVectors build_k_vectors(const void *triples, std::size_t nq);

}  // namespace velmora

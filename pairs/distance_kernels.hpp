// The distance kernels of the pair search (pairs/pair_search.cpp): a run of B atoms
// against each A atom of a tile, the squared distance of every pair by the forms of
// the frame (plain minimum image, or the image search over the candidate shifts with
// the Full or Upper form, as pairs/pair_search.hpp writes them), the counted pairs
// compacted into a hit buffer. Compiled once per instruction-set level
// (common/simd.hpp) and chosen once for the processor; every level gives the same
// values. The compaction of each level packs whole registers of that level.
// Plain C++, no Python.
#pragma once

#include <cstdint>

#include "common/simd.hpp"

namespace velmora::distance_kernels {

inline constexpr std::int32_t kBlock = 512;  // B atoms per distance block

// What the distance kernels read of a frame.
struct Forms {
    double g00, g11, g22, g01, g02, g12;  // upper triangle (minimum image, Upper form)
    double G[3][3];                       // all nine entries (Full form)
    double reach[3];                      // the box |n_k| <= reach_k of the image search
    double U[3][3];                       // reduced basis vectors (columns), original coefficients
    std::int32_t mmax[3];                 // candidate reduced shifts |m_k| <= mmax[k]
    bool single;                          // mmax all zero: the one candidate m = 0
    bool box;                             // a candidate outside the reach box can come below r^2
    double start;                         // value before any shift: +inf (Full) or 1e300 (Upper)
};

// Scratch of the image search, one per thread.
struct SearchScratch {
    double d[3][kBlock];
    double base[3][kBlock];
};

// The positions t < n with 0 <= d2[t] < lim and, by the mask, id[t] != ai (1) or
// id[t] > ai (2), in increasing order: their values written to vals and, unless
// kept_id is null, their ids id[t] to kept_id (both with room for n + 16); returns
// their number.
using CompactFn = std::int32_t (*)(const double *, std::int32_t, double, const std::int32_t *, std::int32_t,
                                   std::int32_t *, double *);

// A run of B atoms gathered for the atoms of one A cell (contiguous arrays), and the
// A atoms that meet it. With own_first the A atoms are the run's first na atoms and
// atom k meets only the run positions after k (each unordered pair once).
struct Tile {
    const double *bx[3], *by[3];
    const std::int32_t *bid;
    std::int32_t nb;
    const double *ax[3], *ay[3];
    const std::int32_t *aid;
    std::int32_t na;
    bool own_first;
};

// Counted pairs (A index, B index, squared distance), handed to flush(ctx) when the
// buffer could overflow with another block, and at the end. Without i (and j) only the
// squared distances are kept. j and d2 have room for kHitCapacity + 16 (the
// compaction stores whole registers).
inline constexpr std::int32_t kHitCapacity = 2 * kBlock;
struct HitBuffer {
    std::int32_t *i, *j;
    double *d2;
    std::int32_t m;
    void (*flush)(HitBuffer &h);
    void *ctx;
};

// Every pair of the tile (B atoms in slices that stay in cache, each A atom against
// a slice in blocks of kBlock), the counted ones (d2 < lim, compacted by compact)
// appended to the hit buffer, flushed when another block could overflow it.
using TileFn = void (*)(const Forms &, const Tile &, double, CompactFn, HitBuffer &, SearchScratch &);

// Atoms [i0, i1) of rows of three coordinates: out[k][i - i0] = the wrapped
// coordinate axis[k] of atom i, k < dims.
template <class F>
using LoadFn = void (*)(const F *, const std::int32_t *, int, std::int64_t, std::int64_t, double *const *);

// The kernels compiled for one instruction set.
struct KernelSet {
    TileFn tile[3][4][2][3];  // [dims - 1][kind][reduced][mask], reduced only for kinds 2 and 3
    CompactFn compact[3];     // [mask]
    LoadFn<float> load_f32;
    LoadFn<double> load_f64;
};

// The kernels compiled for one level (the processor must have it): a pair search
// takes those of the processor's level, the C++ tests and benchmarks every level the
// processor runs.
const KernelSet &kernels_at(SimdLevel level);

// The compaction as a plain loop of one position at a time: the tail of every
// level's compaction, all of it where there is no vector code (benchmarks compare
// the levels' against it).
CompactFn plain_compact(int mask);

}  // namespace velmora::distance_kernels

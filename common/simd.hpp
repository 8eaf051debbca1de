// Vector code of the kernels: the instruction sets they are compiled for, the
// one the processor runs, and the lane vectors they compute with.
//
// A kernel is written once, as a plain always_inline body, and compiled once per
// level: VELMORA_SIMD_LEVELS(DEFINE) expands DEFINE(ns, attribute, level) for every
// level there is code for (ns a namespace holding that level's variants), and
// VELMORA_SIMD_PICK(name) is the variant `name` of the processor's level.
// VELMORA_SIMD_KERNEL(name, body) does both for one function. Code written for
// one level alone (intrinsics) carries that level's attribute and runs when
// simd_level() says so.
//
// Each level computes in its own register width (register_bytes): a body whose
// lane vectors would be wider than the narrowest registers takes the level as a
// template argument (VELMORA_SIMD_LEVEL_KERNEL, or the LEVEL that VELMORA_SIMD_LEVELS
// hands each definition) and sizes them by kRegisterLanes,
// so that a vector GCC cannot hold in registers never goes through the stack.
//
// Lanes are independent; every variant evaluates the same IEEE operations in the
// same order (the build neither contracts nor reassociates: -ffp-contract=off, no
// fast-math), so the level never changes a value.
#pragma once

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#define VELMORA_SIMD_X86 1
#endif

namespace velmora {

enum class SimdLevel { Baseline, Avx2, Avx512 };

// The attributes of the two wider levels. AVX-512 is the four features named
// here, the ones simd_level() tests.
#define VELMORA_TARGET_AVX2 __attribute__((target("avx2")))
#define VELMORA_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw")))

// The widest level the processor has, found once per process; in a build
// configured with VELMORA_SIMD_CAP (a benchmark option) at most that level.
inline SimdLevel simd_level() {
#ifdef VELMORA_SIMD_X86
    static const SimdLevel level = [] {
        SimdLevel l = SimdLevel::Baseline;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw"))
            l = SimdLevel::Avx512;
        else if (__builtin_cpu_supports("avx2"))
            l = SimdLevel::Avx2;
#ifdef VELMORA_SIMD_CAP
        l = std::min(l, static_cast<SimdLevel>(VELMORA_SIMD_CAP));
#endif
        return l;
    }();
    return level;
#else
    return SimdLevel::Baseline;
#endif
}

// The levels the processor runs, the baseline first: the C++ tests and benchmarks
// hold each level's variants against the baseline's.
inline std::vector<SimdLevel> simd_levels_run() {
    std::vector<SimdLevel> out{SimdLevel::Baseline};
    if (simd_level() >= SimdLevel::Avx2) out.push_back(SimdLevel::Avx2);
    if (simd_level() >= SimdLevel::Avx512) out.push_back(SimdLevel::Avx512);
    return out;
}

// A level's name, as the benchmarks print it.
constexpr const char *simd_level_name(SimdLevel level) {
    return level == SimdLevel::Avx512 ? "AVX-512" : level == SimdLevel::Avx2 ? "AVX2" : "baseline";
}

// Bytes of a vector register at each level: 16 at the baseline (SSE2, or
// NEON off x86), 32 with AVX2, 64 with AVX-512. A lane vector of a level's code
// is never wider, so that it stays in registers.
constexpr int register_bytes(SimdLevel level) {
    return level == SimdLevel::Avx512 ? 64 : level == SimdLevel::Avx2 ? 32 : 16;
}

// Lanes of T that fill one register of the level.
template <SimdLevel L, class T>
inline constexpr int kRegisterLanes = register_bytes(L) / static_cast<int>(sizeof(T));

// The one of the three for the processor's level.
template <class T>
T by_simd_level(T baseline, T avx2, T avx512) {
    switch (simd_level()) {
        case SimdLevel::Avx512: return avx512;
        case SimdLevel::Avx2: return avx2;
        default: return baseline;
    }
}

// Arguments after DEFINE are passed on after the level.
#ifdef VELMORA_SIMD_X86
#define VELMORA_SIMD_LEVELS(DEFINE, ...)                                                           \
    DEFINE(simd_baseline, , ::velmora::SimdLevel::Baseline __VA_OPT__(, ) __VA_ARGS__)             \
    DEFINE(simd_avx2, VELMORA_TARGET_AVX2, ::velmora::SimdLevel::Avx2 __VA_OPT__(, ) __VA_ARGS__) \
    DEFINE(simd_avx512, VELMORA_TARGET_AVX512, ::velmora::SimdLevel::Avx512 __VA_OPT__(, ) __VA_ARGS__)
#define VELMORA_SIMD_PICK(...) \
    ::velmora::by_simd_level(&simd_baseline::__VA_ARGS__, &simd_avx2::__VA_ARGS__, &simd_avx512::__VA_ARGS__)
#else
#define VELMORA_SIMD_LEVELS(DEFINE, ...) \
    DEFINE(simd_baseline, , ::velmora::SimdLevel::Baseline __VA_OPT__(, ) __VA_ARGS__)
#define VELMORA_SIMD_PICK(...) (&simd_baseline::__VA_ARGS__)
#endif

// name(args...): body(args...) in the variant of the processor's level. The
// arguments pass by value (pointers and sizes).
#define VELMORA_SIMD_VARIANT(NS, ATTR, LEVEL, name, body) \
    namespace NS {                                        \
    template <class... A>                                 \
    ATTR auto name(A... a) {                              \
        return body(a...);                                \
    }                                                     \
    }
#define VELMORA_SIMD_KERNEL(name, body)                   \
    VELMORA_SIMD_LEVELS(VELMORA_SIMD_VARIANT, name, body) \
    template <class... A>                                 \
    inline auto name(A... a) {                            \
        return VELMORA_SIMD_PICK(name<A...>)(a...);       \
    }

// The same for a body that takes the level as its first template argument
// (body<LEVEL>(args...)), to size its lane vectors by kRegisterLanes.
#define VELMORA_SIMD_LEVEL_VARIANT(NS, ATTR, LEVEL, name, body) \
    namespace NS {                                              \
    template <class... A>                                       \
    ATTR auto name(A... a) {                                    \
        return body<LEVEL>(a...);                               \
    }                                                           \
    }
#define VELMORA_SIMD_LEVEL_KERNEL(name, body)                   \
    VELMORA_SIMD_LEVELS(VELMORA_SIMD_LEVEL_VARIANT, name, body) \
    template <class... A>                                       \
    inline auto name(A... a) {                                  \
        return VELMORA_SIMD_PICK(name<A...>)(a...);             \
    }

// N lanes of T, a value in registers.
template <class T, int N>
struct LaneVector {
    typedef T type __attribute__((vector_size(N * sizeof(T))));
};
template <class T, int N>
using Lanes = typename LaneVector<T, N>::type;

// The N values of T at p (any address).
template <int N, class T>
inline Lanes<T, N> load_lanes(const T *p) {
    Lanes<T, N> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The lanes of v written to p (any address).
template <class T, class V>
inline void store_lanes(T *p, V v) {
    static_assert(std::is_same_v<std::remove_cvref_t<decltype(v[0])>, T>, "lanes of another type");
    std::memcpy(p, &v, sizeof v);
}

}  // namespace velmora

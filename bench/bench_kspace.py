"""Benchmark of the reciprocal-space functions against the cost of the platform sine/cosine.

Every k-space kernel makes one C library sincos (or cos) call per (atom, wave
vector, frame) phase, and the rest of its work is meant to cost little beside
it. So the benchmark first measures, on this machine and one core, the time of
one sincos call on phases drawn from the workload itself (a small C loop built
with the package's floating-point flags and called through ctypes), and then
reports each function's time as a ratio to that bound:

    ratio = time / (sincos calls of the call x cost of one call / threads)

with threads = 1 and all cores, and the speed-up of all cores over one thread.

Workload: N = 10^4 atoms, uniformly random in a cubic box at liquid density,
1000 wave vectors (the 1000 shortest non-zero integer triples), 20 frames.
kshells: ssf_shell_static with one group (same=True: N sincos per wave vector
and frame) and with two groups of N/2 atoms (same=False, the same call count),
ssf_shell_varcell with one group and a slightly breathing cubic cell whose
shell window holds every wave vector.

In the same run, freud's StaticStructureFactorDirect (pip package
freud-analysis) on the same frames as Cartesian float32 points, with every
reciprocal-grid vector up to the workload's largest |k| (a few more than 1000:
the last shell is complete), as time per (atom x wave vector x frame).

    python bench/bench_kspace.py [--quick] [--no-freud]

--quick uses 5 frames. Other k-space functions are added as Case entries in
cases(): a name, a callable of the thread count, and its sincos call count.
"""
import argparse
import ctypes
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from typing import Callable

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads must not spin beside the workers

import numpy as np  # noqa: E402
from timing import best_of  # noqa: E402

from velmora import kshells  # noqa: E402

N_ATOMS = 10_000
N_K = 1000
DENSITY = 0.85
TWO_PI = 6.283185307179586

LOOP_SOURCE = r"""
#define _GNU_SOURCE
#include <math.h>
#include <stddef.h>
double sincos_loop(const double *ph, size_t n, size_t reps) {
    double sum_s = 0.0, sum_c = 0.0;
    for (size_t r = 0; r < reps; ++r)
        for (size_t i = 0; i < n; ++i) {
            double s, c;
            sincos(ph[i], &s, &c);
            sum_s += s;
            sum_c += c;
        }
    return sum_s + sum_c;
}
double cos_loop(const double *ph, size_t n, size_t reps) {
    double sum_c = 0.0;
    for (size_t r = 0; r < reps; ++r)
        for (size_t i = 0; i < n; ++i) sum_c += cos(ph[i]);
    return sum_c;
}
"""


def build_loop(tmp):
    """The C loop, built with the package's flags (no fast-math, no contraction)."""
    src = os.path.join(tmp, "loop.c")
    lib = os.path.join(tmp, "loop.so")
    with open(src, "w") as fh:
        fh.write(LOOP_SOURCE)
    cc = os.environ.get("CC", "cc")
    subprocess.run([cc, "-O3", "-ffp-contract=off", "-fno-fast-math", "-shared", "-fPIC", "-o", lib, src, "-lm"],
                   check=True)
    dll = ctypes.CDLL(lib)
    for name in ("sincos_loop", "cos_loop"):
        fn = getattr(dll, name)
        fn.restype = ctypes.c_double
        fn.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t]
    return dll


def call_cost(fn, phases, reps=20):
    """Seconds per call of the library routine over these phases, one core."""
    ph = np.ascontiguousarray(phases, dtype=np.float64)
    t, _ = best_of(lambda: fn(ph.ctypes.data, ph.size, reps), 3)
    return t / (ph.size * reps)


def shortest_triples(n):
    r = int(np.ceil((3 * n / (4 * np.pi)) ** (1 / 3))) + 2
    g = np.arange(-r, r + 1)
    m = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    m2 = (m * m).sum(1)
    order = np.lexsort((m[:, 2], m[:, 1], m[:, 0], m2))
    m = m[order][m2[order] > 0]
    return np.ascontiguousarray(m[:n], dtype=np.int32)


@dataclass
class Workload:
    frac: np.ndarray  # (T, N, 3) fractional, float64
    L: float
    k_int: np.ndarray  # (NK, 3) int32
    cells: np.ndarray  # (T, 3, 3) breathing cubic cell

    @property
    def frames(self):
        return self.frac.shape[0]

    def sample_phases(self, n_atoms=500):
        """Phases 2 pi (m . s) of the first atoms of frame 0 for every wave vector."""
        kv = TWO_PI * self.k_int.astype(np.float64)
        p = self.frac[0, :n_atoms]
        return (p[:, 0:1] * kv[:, 0] + p[:, 1:2] * kv[:, 1]) + p[:, 2:3] * kv[:, 2]


def workload(frames, seed=0):
    rng = np.random.default_rng(seed)
    L = (N_ATOMS / DENSITY) ** (1.0 / 3.0)
    frac = rng.random((frames, N_ATOMS, 3))
    scale = 1.0 + 0.002 * np.sin(np.arange(frames))
    cells = np.eye(3)[None] * (L * scale)[:, None, None]
    return Workload(frac, L, shortest_triples(N_K), cells)


@dataclass
class Case:
    name: str
    run: Callable[[int], object]  # run(n_threads)
    calls: int  # sincos (or cos) calls of one run


def cases(w):
    T, N = w.frames, N_ATOMS
    k = w.k_int
    nk = len(k)
    norms = np.sqrt((k.astype(float) ** 2).sum(1))
    nbins = 32
    shell_id = np.minimum((norms / norms.max() * (nbins - 1)).astype(np.int32), nbins - 1)
    half = N // 2
    A, B = np.ascontiguousarray(w.frac[:, :half]), np.ascontiguousarray(w.frac[:, half:])
    k_top = TWO_PI * norms.max() / (w.L * 0.99)
    return [
        Case("kshells.ssf_shell_static same", lambda p: kshells.ssf_shell_static(
            w.frac, w.frac, k, shell_id, True, 0, T, nbins, p), N * nk * T),
        Case("kshells.ssf_shell_static A,B", lambda p: kshells.ssf_shell_static(
            A, B, k, shell_id, False, 0, T, nbins, p), N * nk * T),
        Case("kshells.ssf_shell_varcell same", lambda p: kshells.ssf_shell_varcell(
            w.frac, w.frac, w.cells, k, 0.0, k_top, k_top / nbins, True, 0, T, nbins, p), N * nk * T),
    ]


def run_freud(w, threads):
    """freud on every reciprocal-grid vector up to the workload's largest |k|
    (num_sampled_k_points=0); returns the time and that vector count."""
    import freud
    freud.parallel.set_num_threads(threads)
    box = freud.box.Box.cube(w.L)
    m2_max = int((w.k_int.astype(np.int64) ** 2).sum(1).max())
    # Between two grid shells, so the vector count is exact: 0 < |m|^2 <= m2_max.
    k_max = TWO_PI * np.sqrt(m2_max + 0.5) / w.L
    r = int(np.sqrt(m2_max)) + 1
    g = np.arange(-r, r + 1)
    m2 = (g[:, None, None] ** 2 + g[None, :, None] ** 2 + g[None, None, :] ** 2).ravel()
    nk = int(((m2 > 0) & (m2 <= m2_max)).sum())
    sf = freud.diffraction.StaticStructureFactorDirect(bins=32, k_max=k_max, num_sampled_k_points=0)
    points = ((w.frac - 0.5) * w.L).astype(np.float32)

    def go():
        for f in range(w.frames):
            sf.compute(system=(box, points[f]), reset=(f == 0))

    t, _ = best_of(go, 1)
    return t, nk


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--no-freud", action="store_true")
    args = ap.parse_args()
    cores = os.cpu_count() or 1
    w = workload(5 if args.quick else 20)
    with tempfile.TemporaryDirectory() as tmp:
        loop = build_loop(tmp)
        phases = w.sample_phases()
        t_sincos = call_cost(loop.sincos_loop, phases)
        t_cos = call_cost(loop.cos_loop, phases)
    print(f"platform sincos: {t_sincos * 1e9:.2f} ns per call, cos: {t_cos * 1e9:.2f} ns per call "
          f"(one core, phases of the workload)")
    print(f"workload: N = {N_ATOMS}, {len(w.k_int)} wave vectors, {w.frames} frames; {cores} cores")
    print(f"{'function':<34} {'threads':>7} {'seconds':>8} {'ns/call':>8} {'ratio':>6} {'speed-up':>8}")
    for case in cases(w):
        t1 = None
        for p in sorted({1, cores}):
            t, _ = best_of(lambda: case.run(p), 1)
            t1 = t if p == 1 else t1
            bound = case.calls * t_sincos / p
            speed = f"{t1 / t:8.2f}" if p > 1 else f"{'':>8}"
            print(f"{case.name:<34} {p:>7} {t:>8.3f} {t * p / case.calls * 1e9:>8.2f} {t / bound:>6.2f} {speed}")
    if not args.no_freud:
        for p in sorted({1, cores}):
            try:
                t, nk = run_freud(w, p)
            except ImportError:
                print("freud not installed (pip install freud-analysis)")
                break
            per = t * p / (N_ATOMS * nk * w.frames)
            print(f"{'freud StaticStructureFactorDirect':<34} {p:>7} {t:>8.3f} {per * 1e9:>8.2f} "
                  f"{t / (N_ATOMS * nk * w.frames * t_sincos / p):>6.2f} ({nk} k points)")
    print("ns/call: core-seconds per (atom x wave vector x frame); ratio: time / (calls x sincos cost / threads)")


if __name__ == "__main__":
    sys.exit(main())

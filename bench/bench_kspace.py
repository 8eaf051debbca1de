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

kdecay (intermediate scattering functions) on its own workload: N = 4000
walkers at liquid density, T = 500 frames, 16 lags from 0 to 435, the 200
shortest non-zero triples in shells of equal |n|^2, a static cubic cell and a
slightly breathing one (every wave vector inside the shell window). The rows of
later frames t1 are the last 64 frames in 16 rows of 4 (so every lag applies to
every t1, and there are at least as many rows as cores): isf_self (one cos
per atom, wave vector and (t1, lag) pair), isf_distinct with one group
(same=True: the self term adds that many cos calls) and with two groups of N/2,
static and changing cell. The static distinct function forms the A sums of an
origin frame once per call, so its sincos count is that of the distinct frames
it meets; the changing cell needs them per (t1, lag) pair.

In the same run, dynasor's F(q, t) (pip package dynasor; coherent and
incoherent parts) on the same frames and wave vectors, read from an ASE
trajectory file written beforehand, with a window of the largest lag: it
evaluates every lag up to that one for each origin with window_step 1, as time
per (atom x wave vector x (origin, lag) pair).

tetrad.s4 on the four-point benchmark's workload: N = 4000 atoms at unit
density in a cubic box, a random walk of T = 200 frames, 16 lags from 1 to 150,
t1_slices cut into 8 rows of 25 frames, a = 0.6, the 200 shortest non-zero
triples. Static cell, shells by |n|: the phases of an origin frame serve all its
lags, so the calls made are origins x N x NQ (the per-sample count, samples x N
x NQ, is printed beside it). Changing cell: the breathing cubic cell with a
window that holds every wave vector in every frame, samples x N x NQ calls. In
the same run, a vectorised NumPy evaluation of the static case (the complex
phase factors of each origin once, the masked sums of its lags as one matrix
product), as a ratio to tetrad.s4 on all cores.

    python bench/bench_kspace.py [--quick] [--no-freud] [--no-dynasor] [--no-numpy]
                                 [--only kshells|kdecay|tetrad]

    python bench/bench_kspace.py --baseline DIR [--rounds R] [--threads 1,8] ...

With --baseline DIR (a directory holding another build's `velmora` package,
such as the build tree of an earlier commit), that build is imported beside
this one and every case is timed on both, the builds taking turns call by call
(the other one first in every other round), the best of R rounds kept: the
table gives both times, their ratio, both speed-ups and both cpu/wall columns.
--threads picks the thread counts (default 1 and all cores).

--quick uses 5 frames for kshells, 16 later frames for kdecay and N = 1000,
T = 60 for s4, without dynasor (which runs on all cores only: one thread takes
minutes). Other
k-space functions are added as Case entries: a name, a callable of the thread
count, and its sincos and cos call counts.
"""
import argparse
import contextlib
import ctypes
import importlib
import io
import os
import resource
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from typing import Callable, Optional

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads must not spin beside the workers

import numpy as np  # noqa: E402
from timing import best_of, import_baseline, simd_header  # noqa: E402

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
    calls: int  # sincos calls of one run
    cos_calls: int = 0  # cos-only calls of one run
    cos_phases: Optional[np.ndarray] = None  # phases of its cos calls, where they differ from the workload's

    def bound(self, t_sincos, t_cos, threads):
        return (self.calls * t_sincos + self.cos_calls * t_cos) / threads


def cases(w, pkg="velmora"):
    kshells = importlib.import_module(f"{pkg}.kshells")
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


KDECAY_N, KDECAY_T, KDECAY_NQ = 4000, 500, 200
KDECAY_LAGS = np.array([0, 1, 2, 3, 5, 8, 12, 18, 27, 40, 60, 90, 135, 200, 300, 435], np.int32)


@dataclass
class IsfWorkload:
    unwrap: np.ndarray  # (T, N, 3) Cartesian, unwrapped
    frac: np.ndarray  # (T, N, 3) fractional, wrapped
    L: float
    q_int: np.ndarray
    shell_id: np.ndarray
    cells: np.ndarray  # (T, 3, 3) breathing cubic cell
    rows: np.ndarray  # (S, 2) rows of later frames


def isf_workload(later_frames, seed=1):
    rng = np.random.default_rng(seed)
    T, N = KDECAY_T, KDECAY_N
    L = (N / DENSITY) ** (1.0 / 3.0)
    steps = rng.normal(scale=0.05, size=(T - 1, N, 3))
    unwrap = np.concatenate([rng.uniform(0, L, (1, N, 3)), steps]).cumsum(axis=0)
    frac = np.ascontiguousarray((unwrap / L) % 1.0)
    q = shortest_triples(KDECAY_NQ)
    n2 = (q.astype(np.int64) ** 2).sum(1)
    shell_id = np.searchsorted(np.unique(n2), n2).astype(np.int32)
    cells = np.eye(3)[None] * (L * (1.0 + 0.002 * np.sin(np.arange(T))))[:, None, None]
    per_row = max(1, later_frames // 16)
    rows = np.array([[b, b + per_row] for b in range(T - later_frames, T, per_row)], np.int32)
    return IsfWorkload(unwrap, frac, L, q, shell_id, cells, rows)


def isf_frame_counts(w):
    """(t1, lag) pairs, later frames, and the origin frames that the rows meet."""
    later, origins, pairs = set(), set(), 0
    for b, e in w.rows:
        for t1 in range(max(b, 0), min(e, KDECAY_T)):
            lags = KDECAY_LAGS[KDECAY_LAGS <= t1]
            pairs += len(lags)
            later.add(t1)
            origins.update((t1 - lags).tolist())
    return pairs, later, origins


def kdecay_cases(w, pkg="velmora"):
    kdecay = importlib.import_module(f"{pkg}.kdecay")

    N, NQ = KDECAY_N, len(w.q_int)
    pairs, later, origins = isf_frame_counts(w)
    nbins = int(w.shell_id.max()) + 1
    n_max = np.sqrt((w.q_int.astype(float) ** 2).sum(1)).max()
    q_top = TWO_PI * n_max / (w.L * 0.99)  # every wave vector inside the window in every frame
    cell0 = w.cells[:1].copy()
    half = N // 2
    A, B = np.ascontiguousarray(w.frac[:, :half]), np.ascontiguousarray(w.frac[:, half:])
    common = dict(q_int=w.q_int, lags=KDECAY_LAGS, t1_slices=w.rows)

    def static(p):
        return dict(common, cell=cell0, shell_id=w.shell_id, q_min=0.0, q_max=1.0, dq_shell=1.0, nbins=nbins,
                    n_threads=p, cell_static=True)

    def varcell(p):
        return dict(common, cell=w.cells, shell_id=None, q_min=0.0, q_max=q_top, dq_shell=q_top / 16, nbins=16,
                    n_threads=p, cell_static=False)

    per_pair = pairs * N * NQ
    # The self terms take the cosine of q . (r(t1) - r(t0)): small phases, cheaper calls.
    t1 = KDECAY_T - 1
    d = np.concatenate([w.unwrap[t1, :100] - w.unwrap[t1 - lag, :100] for lag in KDECAY_LAGS]) / w.L
    self_phases = TWO_PI * (d @ w.q_int.T.astype(np.float64))
    return [
        Case("kdecay.isf_self static", lambda p: kdecay.isf_self(w.unwrap, **static(p)), 0, per_pair, self_phases),
        Case("kdecay.isf_self varcell", lambda p: kdecay.isf_self(w.unwrap, **varcell(p)), 0, per_pair, self_phases),
        Case("kdecay.isf_distinct static same", lambda p: kdecay.isf_distinct(
            w.frac, w.frac, w.unwrap, same=True, **static(p)), len(later | origins) * N * NQ, per_pair, self_phases),
        Case("kdecay.isf_distinct static A,B", lambda p: kdecay.isf_distinct(
            A, B, same=False, **static(p)), (len(origins) + len(later)) * half * NQ),
        Case("kdecay.isf_distinct varcell same", lambda p: kdecay.isf_distinct(
            w.frac, w.frac, w.unwrap, same=True, **varcell(p)), len(later) * N * NQ + per_pair, per_pair,
            self_phases),
    ]


@dataclass
class S4Workload:
    pu: np.ndarray  # (T, N, 3) unwrapped Cartesian random walk
    frac: np.ndarray  # (T, N, 3) fractional in the static cube, wrapped
    frac_varcell: np.ndarray  # (T, N, 3) fractional in each frame's breathing cube, wrapped
    L: float
    cells: np.ndarray  # (T, 3, 3)
    q_int: np.ndarray
    shell_id: np.ndarray
    nbins: int
    lags: np.ndarray
    rows: np.ndarray
    a: float = 0.6

    def samples(self):
        """The (t1, lag index) samples of the rows, and their origin frames."""
        T = self.pu.shape[0]
        s = {(t1, j) for b, e in self.rows for t1 in range(max(b, 0), min(e, T))
             for j, lag in enumerate(self.lags) if lag <= t1}
        return s, {t1 - int(self.lags[j]) for t1, j in s}


def s4_workload(quick):
    from bench_tetrad import four_point_workload

    pu, L, lags, rows = four_point_workload(quick)
    T = pu.shape[0]
    scale = 1.0 + 0.002 * np.sin(np.arange(T))
    cells = np.eye(3)[None] * (L * scale)[:, None, None]
    wrap = lambda f: np.ascontiguousarray(f - np.floor(f))
    q = shortest_triples(200)
    norms = np.sqrt((q.astype(float) ** 2).sum(1))
    nbins = 16
    return S4Workload(pu, wrap(pu / L), wrap(pu / (L * scale)[:, None, None]), L, cells, q,
                      np.minimum((norms / norms.max() * nbins).astype(np.int32), nbins - 1), nbins, lags, rows)


def s4_static(w, p, pkg="velmora"):
    tetrad = importlib.import_module(f"{pkg}.tetrad")

    return tetrad.s4(w.frac, w.pu, w.cells[:1], w.q_int, w.shell_id, 0.0, 1.0, 1.0, w.nbins, w.a, w.lags, p,
                     w.rows, True)


def s4_varcell(w, p, pkg="velmora"):
    tetrad = importlib.import_module(f"{pkg}.tetrad")

    q_top = TWO_PI * np.sqrt((w.q_int.astype(float) ** 2).sum(1)).max() / (w.L * 0.99)
    return tetrad.s4(w.frac_varcell, w.pu, w.cells, w.q_int, None, 0.0, q_top, q_top / w.nbins, w.nbins, w.a,
                     w.lags, p, w.rows, False)


def s4_numpy(w):
    """Static-cell S4 in NumPy: exp(i q . r) of each origin once, the masked sums of
    its lags as one matrix product, the normalisation of tetrad.s4."""
    T, N = w.pu.shape[:2]
    K, nb = len(w.lags), w.nbins
    samples, _ = w.samples()
    kv = TWO_PI * w.q_int.astype(np.float64)
    X, Y, Z = np.zeros((K, nb)), np.zeros((K, nb)), np.zeros((K, nb))
    count, mobile = np.zeros(K, np.int64), np.zeros(K, np.int64)
    for t0 in range(T):
        js = [j for j, lag in enumerate(w.lags) if (t0 + int(lag), j) in samples]
        if not js:
            continue
        E = np.exp(1j * (w.frac[t0] @ kv.T))  # (N, NQ)
        tot = E.sum(axis=0)
        m = np.stack([((w.pu[t0 + w.lags[j]] - w.pu[t0]) ** 2).sum(1) >= w.a * w.a for j in js]).astype(float)
        mob = m @ E  # (lags, NQ)
        for r, j in enumerate(js):
            X[j] += np.bincount(w.shell_id, weights=np.abs(mob[r]) ** 2, minlength=nb)
            Y[j] += np.bincount(w.shell_id, weights=(mob[r] * tot.conj()).real, minlength=nb)
            Z[j] += np.bincount(w.shell_id, weights=np.abs(tot) ** 2, minlength=nb)
            count[j] += 1
            mobile[j] += int(m[r].sum())
    phi = mobile / (count * float(N))
    c = np.outer(count, np.bincount(w.shell_id, minlength=nb))
    with np.errstate(invalid="ignore", divide="ignore"):
        return (X - 2 * phi[:, None] * Y + (phi * phi)[:, None] * Z) / (c * float(N)), c, count, phi


def s4_cases(w, pkg="velmora"):
    N, NQ = w.pu.shape[1], len(w.q_int)
    samples, origins = w.samples()
    return [
        Case("tetrad.s4 static", lambda p: s4_static(w, p, pkg), len(origins) * N * NQ),
        Case("tetrad.s4 changing", lambda p: s4_varcell(w, p, pkg), len(samples) * N * NQ),
    ]


def run_dynasor(w, threads, tmp):
    """dynasor's coherent and incoherent F(q, t) on the same frames and wave vectors
    with a window of the largest lag; returns the time and its (origin, lag) pairs."""
    import ase
    import ase.io
    import dynasor
    import numba

    path = os.path.join(tmp, "walkers.traj")
    if not os.path.exists(path):
        cell = np.eye(3) * w.L
        ase.io.write(path, [ase.Atoms(numbers=np.full(KDECAY_N, 18), positions=w.unwrap[t], cell=cell, pbc=True)
                            for t in range(KDECAY_T)])
    from dynasor.logging_tools import set_logging_level

    set_logging_level("WARNING")
    numba.set_num_threads(threads)
    q_cart = TWO_PI * w.q_int.astype(np.float64) / w.L
    window = int(KDECAY_LAGS[-1])
    traj = dynasor.Trajectory(path, trajectory_format="ase")
    with contextlib.redirect_stdout(io.StringIO()):
        t, _ = best_of(lambda: dynasor.compute_dynamic_structure_factors(
            traj, q_cart, dt=1.0, window_size=window, window_step=1, calculate_incoherent=True,
            logging_interval=0), 1)
    return t, (KDECAY_T - window) * (window + 1)


def report(case, counts, t_sincos, t_cos, loop):
    if case.cos_phases is not None:
        t_cos = call_cost(loop.cos_loop, case.cos_phases)
    t1 = None
    for p in counts:
        t, busy = timed(lambda: case.run(p))
        t1 = t if p == 1 else t1
        calls = case.calls + case.cos_calls
        speed = f"{t1 / t:8.2f}" if p > 1 and t1 is not None else f"{'':>8}"
        print(f"{case.name:<34} {p:>7} {t:>8.3f} {t * p / calls * 1e9:>8.2f} "
              f"{t / case.bound(t_sincos, t_cos, p):>6.2f} {speed} {busy:>8.2f}")


def timed(fn):
    """Wall seconds of one call and the cores it kept busy (CPU seconds / wall)."""
    cpu0 = process_cpu_seconds()
    t, _ = best_of(fn, 1)
    return t, (process_cpu_seconds() - cpu0) / t


def compare(case, base, counts, rounds):
    """This build against the baseline build on one case: the builds take turns
    at every call (each round the other one first); the best of the rounds."""
    best = {}
    for p in counts:
        for r in range(rounds):
            order = [("this", case), ("base", base)]
            for b, c in order if r % 2 == 0 else order[::-1]:
                t, busy = timed(lambda: c.run(p))
                if (b, p) not in best or t < best[b, p][0]:
                    best[b, p] = (t, busy)
    for p in counts:
        (t, busy), (tb, busy_b) = best["this", p], best["base", p]
        speed = (f"{best['this', 1][0] / t:>8.2f} {best['base', 1][0] / tb:>8.2f}" if p > 1 and 1 in counts
                 else f"{'':>8} {'':>8}")
        print(f"{case.name:<34} {p:>7} {t:>8.3f} {tb:>8.3f} {tb / t:>9.3f} {speed} {busy:>8.2f} {busy_b:>8.2f}")


COMPARE_HEADER = (f"{'function':<34} {'threads':>7} {'this s':>8} {'base s':>8} {'base/this':>9} {'speed-up':>8} "
                  f"{'base':>8} {'cpu/wall':>8} {'base':>8}")


def process_cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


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
    ap.add_argument("--no-dynasor", action="store_true")
    ap.add_argument("--no-numpy", action="store_true")
    ap.add_argument("--only", choices=["kshells", "kdecay", "tetrad"])
    ap.add_argument("--baseline", help="directory holding another build's velmora package, timed alternately")
    ap.add_argument("--rounds", type=int, default=1, help="rounds of the --baseline comparison (best kept)")
    ap.add_argument("--threads", help="thread counts to time, comma-separated (default: 1 and all cores)")
    args = ap.parse_args()
    scratch = tempfile.TemporaryDirectory()
    base = None
    if args.baseline:  # another build, imported under another name beside this one
        base = import_baseline(os.path.abspath(args.baseline), scratch.name)
    print(simd_header(base and {"this": importlib.import_module("velmora"), "baseline": importlib.import_module(base)}))
    if base:
        print(f"baseline: {os.path.abspath(args.baseline)}; load average {os.getloadavg()[0]:.1f}")

    def run_cases(make, header):
        if base is None:
            print(header)
            for case in make("velmora"):
                report(case, counts, t_sincos, t_cos, loop)
            return
        print(COMPARE_HEADER)
        for case, other in zip(make("velmora"), make(base)):
            compare(case, other, counts, args.rounds)
        print(f"load average {os.getloadavg()[0]:.1f}")

    cores = os.cpu_count() or 1
    counts = sorted({int(x) for x in args.threads.split(",")}) if args.threads else sorted({1, cores})
    w = workload(5 if args.quick else 20)
    with tempfile.TemporaryDirectory() as tmp:
        loop = build_loop(tmp)  # stays loaded after its directory is gone
    phases = w.sample_phases()
    t_sincos = call_cost(loop.sincos_loop, phases)
    t_cos = call_cost(loop.cos_loop, phases)
    print(f"platform sincos: {t_sincos * 1e9:.2f} ns per call, cos: {t_cos * 1e9:.2f} ns per call "
          f"(one core, phases of the workload)")
    header = (f"{'function':<34} {'threads':>7} {'seconds':>8} {'ns/call':>8} {'ratio':>6} {'speed-up':>8} "
              f"{'cpu/wall':>8}")
    if args.only in (None, "kshells"):
        print(f"workload: N = {N_ATOMS}, {len(w.k_int)} wave vectors, {w.frames} frames; {cores} cores")
        run_cases(lambda pkg: cases(w, pkg), header)
    if args.only in (None, "kshells") and not args.no_freud:
        for p in sorted({1, cores}):
            try:
                t, nk = run_freud(w, p)
            except ImportError:
                print("freud not installed (pip install freud-analysis)")
                break
            per = t * p / (N_ATOMS * nk * w.frames)
            print(f"{'freud StaticStructureFactorDirect':<34} {p:>7} {t:>8.3f} {per * 1e9:>8.2f} "
                  f"{t / (N_ATOMS * nk * w.frames * t_sincos / p):>6.2f} ({nk} k points)")
    if args.only in (None, "kdecay"):
        iw = isf_workload(16 if args.quick else 64)
        pairs, later, origins = isf_frame_counts(iw)
        print(f"workload: N = {KDECAY_N}, T = {KDECAY_T}, {len(KDECAY_LAGS)} lags up to {KDECAY_LAGS[-1]}, "
              f"{len(iw.q_int)} wave vectors; {len(iw.rows)} rows over {len(later)} later frames: "
              f"{pairs} (t1, lag) pairs, {len(origins)} origin frames")
        run_cases(lambda pkg: kdecay_cases(iw, pkg), header)
        if not args.no_dynasor and not args.quick:
            with tempfile.TemporaryDirectory() as tmp:
                for p in [cores]:  # one thread would take minutes
                    try:
                        t, dyn_pairs = run_dynasor(iw, p, tmp)
                    except ImportError:
                        print("dynasor not installed (pip install dynasor)")
                        break
                    per = t * p / (KDECAY_N * len(iw.q_int) * dyn_pairs)
                    print(f"{'dynasor F(q,t) coh+incoh':<34} {p:>7} {t:>8.3f} {per * 1e9:>8.2f} "
                          f"{'':>6} ({dyn_pairs} (origin, lag) pairs, every lag up to {KDECAY_LAGS[-1]})")
    if args.only in (None, "tetrad"):
        sw = s4_workload(args.quick)
        samples, origins = sw.samples()
        N, NQ = sw.pu.shape[1], len(sw.q_int)
        print(f"workload: N = {N}, T = {sw.pu.shape[0]}, {len(sw.lags)} lags up to {sw.lags[-1]}, {NQ} wave "
              f"vectors, {len(sw.rows)} rows: {len(samples)} (t1, lag) samples over {len(origins)} origin frames "
              f"(per-sample sincos calls {len(samples) * N * NQ:.3g})")
        run_cases(lambda pkg: s4_cases(sw, pkg), header)
        if not args.no_numpy:
            t_np, want = best_of(lambda: s4_numpy(sw), 1)
            t_s4, got = best_of(lambda: s4_static(sw, cores), 1)
            np.testing.assert_allclose(got[0], want[0], rtol=1e-8, atol=1e-10)
            np.testing.assert_array_equal(got[1], want[1])
            print(f"{'numpy s4 static (origin reuse)':<34} {1:>7} {t_np:>8.3f}   {t_np / t_s4:.1f} x the time of "
                  f"tetrad.s4 on {cores} threads")
    print("ns/call: core-seconds per library call the function makes (dynasor: per atom x wave vector x pair); "
          "ratio: time / ((sincos calls x sincos cost + cos calls x cos cost) / threads), kdecay's self terms "
          "with the cos cost of their own (small) phases; cpu/wall: cores the process kept busy (below the "
          "thread count when the machine is shared)")


if __name__ == "__main__":
    sys.exit(main())

"""Benchmark: pairhist.rdf against freud's RDF and MDAnalysis' InterRDF, in one run.

Workloads: N = 10^4 and 10^5 atoms, uniformly random in a cubic box at liquid
density (0.85 atoms per unit volume), 10 frames, 200 bins, r_max = L/4 and
r_max = 0.499 L (just under half the edge L), one thread and all cores. All three
see the same frames, cut-off and bins: rdf takes fractional coordinates in float64
(same=True, every unordered pair once), freud takes the Cartesian points in float32
(every ordered pair i != j, its own float32 arithmetic), InterRDF the same points
through an in-memory Universe (ordered pairs, self pairs excluded; single-threaded,
so it is timed on one thread only).

A peer whose run would be far too long or too large is timed on fewer frames and
compared per frame (the printed "frames" column): freud on the 10^5-atom workloads,
InterRDF not at all where the pair list it materialises for a frame would exceed
about 4 GB. The ratio column is peer time per frame / rdf time per frame.

Sheared cells (the image search): 2000 atoms, one frame, r_max = 4 (nbins 100),
same=True, one thread, in a cell with a = (10, 0, 0), b = (10 s, 10, 0),
c = (0, 0, 10) for s = 0, 1, 10, 100: every s describes the lattice of the cube of
edge 10, so the time should stay that of the cube (the ratio column is time / time
at s = 0); s = 0 takes the plain minimum image, s >= 1 the image search. Then 20
atoms in a unit cell with b = (5e7, 1, 0), r_max = 0.45. No peer handles these
cells (freud refuses a cut-off beyond half its nearest plane distance).

    python bench/bench_pairhist.py [--quick] [--no-mdanalysis] [--no-freud] [--no-shear]

--quick runs only the 10^4-atom workloads.
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads must not spin beside the workers

import numpy as np  # noqa: E402
from timing import best_of, simd_header  # noqa: E402

from velmora import pairhist  # noqa: E402

DENSITY = 0.85
FRAMES = 10
NBINS = 200
MDA_PAIR_LIMIT = 4e9 / 24  # pairs (two int64 indices and a float64 distance each) per frame


def timed(fn):
    return best_of(fn, 1)[0]


def workload(n_atoms, seed=0):
    rng = np.random.default_rng(seed)
    L = (n_atoms / DENSITY) ** (1.0 / 3.0)
    frac = rng.random((FRAMES, n_atoms, 3))
    return L, frac


def run_rdf(frac, L, r_max, threads):
    cell = (np.eye(3) * L)[None]
    dr = r_max / NBINS
    return timed(lambda: pairhist.rdf(frac, frac, cell, True, True, 0, len(frac), r_max, dr, NBINS, 1,
                                      n_threads=threads))


def run_freud(points, L, r_max, threads, frames):
    import freud
    freud.parallel.set_num_threads(threads)
    box = freud.box.Box.cube(L)
    rdf = freud.density.RDF(bins=NBINS, r_max=r_max)

    def go():
        for f in range(frames):
            rdf.compute(system=(box, points[f]), reset=False)

    return timed(go)


def run_mdanalysis(points, L, r_max, frames):
    import MDAnalysis as mda
    from MDAnalysis.analysis.rdf import InterRDF
    from MDAnalysis.coordinates.memory import MemoryReader

    u = mda.Universe.empty(points.shape[1], trajectory=True)
    u.load_new(points[:frames] + np.float32(L / 2), format=MemoryReader, order="fac",
               dimensions=np.array([L, L, L, 90.0, 90.0, 90.0], np.float32))
    rdf = InterRDF(u.atoms, u.atoms, nbins=NBINS, range=(0.0, r_max), exclusion_block=(1, 1))
    return timed(lambda: rdf.run())


def sheared_cells():
    rng = np.random.default_rng(1)
    frac = rng.random((1, 2000, 3))
    print(f"{'cell':>22} {'regime':>12} {'rdf s':>9} {'ratio':>6}")
    base = None
    for s in (0, 1, 10, 100):
        cell = np.array([[[10.0, 0, 0], [10.0 * s, 10, 0], [0, 0, 10]]])
        t, (counts, _) = best_of(lambda: pairhist.rdf(frac, frac, cell, True, True, 0, 1, 4.0, 0.04, 100, 1), 5)
        base = base or t
        regime = "min. image" if s == 0 else "image search"
        print(f"{'b = (' + str(10 * s) + ', 10, 0)':>22} {regime:>12} {t:>9.5f} {t / base:>6.2f}")
    frac20 = rng.random((1, 20, 3))
    cell = np.array([[[1.0, 0, 0], [5e7, 1, 0], [0, 0, 1]]])
    t, _ = best_of(lambda: pairhist.rdf(frac20, frac20, cell, True, True, 0, 1, 0.45, 0.045, 10, 1), 5)
    print(f"{'20 atoms, b = (5e7, 1, 0)':>22} {'image search':>12} {t:>9.5f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--no-mdanalysis", action="store_true")
    ap.add_argument("--no-freud", action="store_true")
    ap.add_argument("--no-shear", action="store_true")
    args = ap.parse_args()
    print(simd_header())
    if not args.no_shear:
        sheared_cells()
    cores = os.cpu_count() or 1
    sizes = [10_000] if args.quick else [10_000, 100_000]
    print(f"{'N':>7} {'r_max/L':>7} {'threads':>7} {'peer':>11} {'frames':>6} {'peer s/frame':>12} "
          f"{'rdf s/frame':>11} {'ratio':>7}")
    for n in sizes:
        L, frac = workload(n)
        points = ((frac - 0.5) * L).astype(np.float32)
        for fraction in (0.25, 0.499):
            r_max = fraction * L
            pairs_per_frame = n * n * (4.0 / 3.0) * np.pi * fraction ** 3
            for threads in sorted({1, cores}):
                t_rdf = run_rdf(frac, L, r_max, threads) / FRAMES
                peers = []
                if not args.no_freud:
                    frames = FRAMES if n <= 10_000 else (2 if fraction < 0.3 else 1)
                    peers.append(("freud", frames, run_freud(points, L, r_max, threads, frames) / frames))
                if not args.no_mdanalysis and threads == 1:
                    if pairs_per_frame <= MDA_PAIR_LIMIT:
                        frames = FRAMES if n <= 10_000 else 1
                        peers.append(("MDAnalysis", frames, run_mdanalysis(points, L, r_max, frames) / frames))
                    else:
                        peers.append(("MDAnalysis", 0, float("nan")))
                if not peers:
                    print(f"{n:>7} {fraction:>7} {threads:>7} {'-':>11} {'-':>6} {'-':>12} {t_rdf:>11.4f} {'-':>7}")
                for name, frames, t_peer in peers:
                    if frames == 0:
                        print(f"{n:>7} {fraction:>7} {threads:>7} {name:>11} {'skip':>6} {'(memory)':>12} "
                              f"{t_rdf:>11.4f} {'-':>7}")
                    else:
                        print(f"{n:>7} {fraction:>7} {threads:>7} {name:>11} {frames:>6} {t_peer:>12.4f} "
                              f"{t_rdf:>11.4f} {t_peer / t_rdf:>7.1f}")


if __name__ == "__main__":
    main()

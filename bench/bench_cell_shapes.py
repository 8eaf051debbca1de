"""Benchmark: rdf, vhf_distinct and g4 on one lattice given in far-from-reduced bases.

Workload: N = 4000 atoms at uniformly random points (on a 2^-20 grid) of a cube of edge
L = 16 (density 0.98), r_max = 4, 40 bins, one frame (vhf_distinct: two frames, lags 0
and 1; g4: two frames, lag 1), one thread, same=True. The cells are the cube itself and
the same lattice in other bases H = T L I: shears b = (k L, L, 0) for k = 10, 10^3, 10^6
and 3.1e7 (b_x = 5e8), and a unimodular T with entries up to 2^11. The fractional
coordinates are the cube's mapped exactly through T^-1, so every cell holds the same
atoms at the same distances; the pairs column shows the counted pairs (up to distances
within the rounding of the distance formula in doubles, which grows with the shear:
about 16 eps |G| |n|^2 for image shifts n of the given basis). The ratio column is the
time over the cube's time (goal: within 2x).

    python bench/bench_cell_shapes.py [--baseline DIR] [--repeat 3]

--baseline DIR times another build's velmora package (DIR holds its velmora directory)
beside this one, in its own column.
"""
import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from timing import best_of, simd_header, velmora_builds  # noqa: E402

L = 16.0
N = 4000
R = 4.0
NBINS = 40

CELLS = {
    "cube": np.eye(3, dtype=np.int64),
    "shear k=10": np.array([[1, 0, 0], [10, 1, 0], [0, 0, 1]]),
    "shear k=1e3": np.array([[1, 0, 0], [1000, 1, 0], [0, 0, 1]]),
    "shear k=1e6": np.array([[1, 0, 0], [10**6, 1, 0], [0, 0, 1]]),
    "shear b_x=5e8": np.array([[1, 0, 0], [31_250_000, 1, 0], [0, 0, 1]]),
    "unimodular 2^11": np.array([[1, 0, 0], [2**8, 1, 0], [2**6, 2**3, 1]]) @ np.array([[1, 8, 0], [0, 1, 0], [0, 0, 1]]),
}


def frames(T, f_cube):
    Ti = np.round(np.linalg.inv(T)).astype(np.int64)
    assert (Ti @ T == np.eye(3, dtype=np.int64)).all()
    return f_cube @ Ti.astype(np.float64), (T.astype(np.float64) * L)


def calls(vm):
    pairhist, pairtrace, tetrad = vm.pairhist, vm.pairtrace, vm.tetrad
    i32 = np.int32
    return {
        "rdf": lambda p, H: pairhist.rdf(p[:1], p[:1], H[None], True, True, 0, 1, 1.0, R / NBINS, NBINS, 1)[0].sum(),
        "vhf_distinct": lambda p, H: pairtrace.vhf_distinct(p, p, H[None], True, True, R, R / NBINS, NBINS, 1, 1,
                                                            i32([0, 1]), i32([[0, 2]]), False)[0].sum(),
        "g4": lambda p, H: tetrad.g4(p, p, H[None], 0.5, R, R / NBINS, NBINS, i32([1]), 1, i32([[0, 2]]),
                                     True)[2].sum(),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    builds = velmora_builds(args.baseline, ["pairhist", "pairtrace", "tetrad"])
    rng = np.random.default_rng(0)
    f_cube = rng.integers(0, 2**20, size=(2, N, 3)) / 2.0**20
    print(simd_header(builds))
    print(f"{'function':<13} {'cell':<16} " + " ".join(f"{b + ' s':>11} {'pairs':>9} {'ratio':>6}" for b in builds))
    for fn in ("rdf", "vhf_distinct", "g4"):
        cube_time = {}
        for cell, T in CELLS.items():
            p, H = frames(T, f_cube)
            row = f"{fn:<13} {cell:<16} "
            for b, vm in builds.items():
                try:
                    t, pairs = best_of(lambda: calls(vm)[fn](p, H), args.repeat)
                    cube_time.setdefault(b, t)
                    row += f"{t:>11.4f} {pairs:>9.4g} {t / cube_time[b]:>6.2f}"
                except Exception as e:  # a refusal is part of the result
                    row += f" {type(e).__name__}: {str(e)[:40]}"
            print(row, flush=True)


if __name__ == "__main__":
    main()

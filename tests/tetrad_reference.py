"""Brute-force NumPy evaluations of the four-point functions of velmora.tetrad.

Every sum runs over the samples (t1, lag) of the t1 rows in the order the module
documents (rows in order, t1 increasing, lags increasing), so that results that
are fixed bit for bit can be compared exactly.
"""
import numpy as np


def selected(n_all, atom_start=0, atom_count=-1, atom_indices=None):
    if atom_indices is not None:
        return np.asarray(atom_indices, dtype=np.int64)
    count = n_all - atom_start if atom_count < 0 else atom_count
    return np.arange(atom_start, atom_start + count)


def samples(T, lags, slices):
    """(row, t1, lag index, t0) of every sample, in accumulation order."""
    for s, (b, e) in enumerate(slices):
        for t1 in range(max(b, 0), min(e, T)):
            for j, lag in enumerate(lags):
                if lag <= t1:
                    yield s, t1, j, t1 - lag


def mobility(pos_unwrap, atoms, a, t0, t1):
    d = pos_unwrap[t1, atoms].astype(np.float64) - pos_unwrap[t0, atoms].astype(np.float64)
    d2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
    return (d2 >= a * a).astype(np.int64)


def chi4(pos_unwrap, a, lags, slices, **selection):
    T, n_all = pos_unwrap.shape[:2]
    atoms = selected(n_all, **selection)
    n = len(atoms)
    K = len(lags)
    rows = {}
    for s, t1, j, t0 in samples(T, lags, slices):
        acc = rows.setdefault(s, [[0.0] * K, [0.0] * K, [0] * K])
        q = float(mobility(pos_unwrap, atoms, a, t0, t1).sum()) / n
        acc[0][j] += q
        acc[1][j] += q * q
        acc[2][j] += 1
    sq, sq2, c = [0.0] * K, [0.0] * K, np.zeros(K, np.int64)
    for s in sorted(rows):
        for j in range(K):
            sq[j] += rows[s][0][j]
            sq2[j] += rows[s][1][j]
            c[j] += rows[s][2][j]
    chi = np.full(K, np.nan)
    mean = np.full(K, np.nan)
    for j in range(K):
        if c[j] > 0:
            mean[j] = sq[j] / float(c[j])
            chi[j] = (sq2[j] / float(c[j]) - mean[j] * mean[j]) * float(n)
    return chi, mean, c

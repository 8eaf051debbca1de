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


def wrap(f):
    w = f - np.floor(f)
    return np.where(w >= 1.0, np.nextafter(1.0, 0.0), w)


def cell_volume(H):
    """|det H| by the cofactor expansion along the first row, as the module forms it."""
    V = (H[0, 0] * (H[1, 1] * H[2, 2] - H[2, 1] * H[1, 2]) - H[0, 1] * (H[1, 0] * H[2, 2] - H[1, 2] * H[2, 0])) + H[
        0, 2
    ] * (H[1, 0] * H[2, 1] - H[2, 0] * H[1, 1])
    return abs(V)


def pair_density(H, n):
    V = cell_volume(H)
    return (float(n - 1 if n >= 2 else 0) * float(n)) / (V + V)


def shells(dr, nbins):
    r = np.arange(nbins) * dr
    return ((r + dr) * (r + dr) * (r + dr) - r * r * r) * ((np.pi * 4) / 3)


def close_pairs(frac, H, r_max, dr, nbins):
    """(p, q, bin) of every pair p < q closer than r_max: all images within a generous reach."""
    G = H @ H.T
    reach = np.ceil(r_max * np.sqrt(np.diag(np.linalg.inv(G)))).astype(int) + 1
    axes = [np.arange(-r, r + 1) for r in reach]
    shifts = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3).astype(float)
    f = wrap(frac.astype(np.float64))
    p, q = np.triu_indices(len(f), 1)
    d = (f[q] - f[p])[:, None, :] + shifts[None, :, :]
    d2 = np.einsum("psk,kl,psl->ps", d, G, d).min(axis=1)
    keep = d2 < r_max * r_max
    b = np.trunc(np.sqrt(d2[keep]) * (1.0 / dr))
    ok = b < nbins
    return p[keep][ok], q[keep][ok], b[ok].astype(np.int64)


def g4(pos, pos_unwrap, cell, a, r_max, dr, nbins, lags, slices, cell_static, **selection):
    T, n_all = pos_unwrap.shape[:2]
    atoms = selected(n_all, **selection)
    n = len(atoms)
    K = len(lags)
    V = shells(dr, nbins)
    mm, ms = np.zeros((K, nbins), np.int64), np.zeros((K, nbins), np.int64)
    P = np.zeros((K, nbins), np.int64)
    B = np.zeros((K, nbins))
    count, mobile = np.zeros(K, np.int64), np.zeros(K, np.int64)
    pairs = {}
    for _, t1, j, t0 in samples(T, lags, slices):
        m = mobility(pos_unwrap, atoms, a, t0, t1)
        count[j] += 1
        mobile[j] += m.sum()
        H = cell[0] if cell_static else cell[t0]
        if t0 not in pairs:
            pairs[t0] = close_pairs(pos[t0], H, r_max, dr, nbins)
        if not cell_static:
            B[j] += pair_density(H, n) * V
        p, q, b = pairs[t0]
        np.add.at(mm[j], b, m[p] * m[q])
        np.add.at(ms[j], b, m[p] + m[q])
        np.add.at(P[j], b, 1)
    A = mm.astype(np.float64)
    phi = np.full(K, np.nan)
    phi_var = np.full(K, np.nan)
    for k in range(K):
        if count[k] <= 0:
            continue
        c = float(count[k])
        f = float(mobile[k]) / (float(n) * c)
        phi[k], phi_var[k] = f, (1.0 - f) * f
        A[k] = P[k].astype(np.float64) * (f * f) + (ms[k].astype(np.float64) * (-f) + A[k])
        if cell_static:
            B[k] = (pair_density(cell[0], n) * c) * V
    return A, B, P, count, phi, phi_var

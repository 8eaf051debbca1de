"""Brute-force NumPy evaluations of the four-point functions of velmora.tetrad.

Every sum runs over the samples (t1, lag) of the t1 rows in the order the module
documents (rows in order, t1 increasing, lags increasing), so that results that
are fixed bit for bit can be compared exactly.
"""
import numpy as np

import kspace_reference as ks
import pairs_reference as pr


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


def pair_density(H, n):
    V = abs(ks.first_row_det(H))  # the cell volume, det expanded along the first row as the module forms it
    return (float(n - 1 if n >= 2 else 0) * float(n)) / (V + V)


def close_pairs(frac, H, r_max, dr, nbins):
    """(p, q, bin) of every pair p < q closer than r_max: every image that can be (pr.nearest_form)."""
    f = pr.wrap(frac.astype(np.float64))
    p, q = np.triu_indices(len(f), 1)
    d2 = pr.nearest_form(H @ H.T, f[q] - f[p], r_max)
    keep = d2 < r_max * r_max
    b = np.trunc(np.sqrt(d2[keep]) * (1.0 / dr))
    ok = b < nbins
    return p[keep][ok], q[keep][ok], b[ok].astype(np.int64)


def g4(pos, pos_unwrap, cell, a, r_max, dr, nbins, lags, slices, cell_static, **selection):
    T, n_all = pos_unwrap.shape[:2]
    atoms = selected(n_all, **selection)
    n = len(atoms)
    K = len(lags)
    V = pr.shells(3, dr, nbins)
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


# --- four-point structure factor ------------------------------------------------------------------


def s4_powers(xyz, kv, w):
    """(mm, mt, tt) per wave vector: the power sums of one sample, atom sums in order."""
    ph = ks.phases(xyz, kv)
    c, s = ks.libm_cos(ph), ks.libm_sin(ph)
    Am, Bm = ks.ordered_sum(w[:, None] * c), ks.ordered_sum(w[:, None] * s)
    A, B = ks.ordered_sum(c), ks.ordered_sum(s)
    return Am * Am + Bm * Bm, Am * A + Bm * B, A * A + B * B


def s4(pos, pos_unwrap, cell, q_int, shell_id, q_min, q_max, dq_shell, nbins, a, lags, slices, cell_static,
       **selection):
    """tetrad.s4 walked row by row, sample by sample: (S4, count, samples, phi).
    Raises kspace_reference.SingularCell for a singular cell[t1] of a changing cell."""
    T, n_all = pos_unwrap.shape[:2]
    atoms = selected(n_all, **selection)
    n, K = len(atoms), len(lags)
    q_int = np.asarray(q_int)
    X, Y, Z = np.zeros((K, nbins)), np.zeros((K, nbins)), np.zeros((K, nbins))
    count, samples, mobile = np.zeros((K, nbins), np.int64), np.zeros(K, np.int64), np.zeros(K, np.int64)
    for b, e in slices:
        lo, hi = max(b, 0), min(e, T)
        if lo >= hi:
            continue
        mm, mt, tt = np.zeros((K, nbins)), np.zeros((K, nbins)), np.zeros((K, nbins))
        qc, ns, nm = np.zeros((K, nbins), np.int64), np.zeros(K, np.int64), np.zeros(K, np.int64)
        for t1 in range(lo, hi):
            if not cell_static:
                chosen = ks.select_q(q_int, cell[t1], nbins, q_min, q_max, dq_shell)
                if chosen is None:
                    raise ks.SingularCell(t1)
                inv, chosen, counts = chosen
                kv = ks.k_vectors(q_int[[i for i, _ in chosen]].reshape(-1, 3))
                shells = [sh for _, sh in chosen]
            else:
                kv, shells = ks.k_vectors(q_int), [int(sh) for sh in shell_id]
            for j, lag in enumerate(lags):
                if lag > t1:
                    break
                t0 = t1 - lag
                m = mobility(pos_unwrap, atoms, a, t0, t1)
                ns[j] += 1
                nm[j] += m.sum()
                if cell_static:
                    xyz = pos[t0].astype(np.float64)
                else:
                    xyz = ks.fractional(pos[t0].astype(np.float64), ks.frame_change(cell[t0], inv))
                    qc[j] += counts
                p = s4_powers(xyz, kv, m.astype(np.float64))
                for q, sh in enumerate(shells):
                    mm[j, sh] += p[0][q]
                    mt[j, sh] += p[1][q]
                    tt[j, sh] += p[2][q]
        X, Y, Z = X + mm, Y + mt, Z + tt
        count, samples, mobile = count + qc, samples + ns, mobile + nm
    if cell_static:
        count = np.outer(samples, np.bincount(np.asarray(shell_id), minlength=nbins)).astype(np.int64)
    phi = np.full(K, np.nan)
    for k in range(K):
        if samples[k] > 0:
            f = float(mobile[k]) / (float(samples[k]) * float(n))
            phi[k] = f
            X[k] = (X[k] + (f * -2.0) * Y[k]) + (f * f) * Z[k]
    with np.errstate(invalid="ignore", divide="ignore"):
        S4 = np.where(count > 0, X / (count.astype(np.float64) * float(n)), np.nan)
    return S4, count, samples, phi

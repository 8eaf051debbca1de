"""Plain NumPy evaluations of the reciprocal-space sums, used as references by the
k-space tests (kshells, and the scattering and four-point functions that share
the same phase conventions).

Where a test compares bits, the sines and cosines come from Python's math module
(the platform library, as the kernels use), every sum over atoms runs in index
order (np.add.accumulate, never NumPy's pairwise sum), and each phase is grouped
as the kernels group it.
"""
import math

import numpy as np

TWO_PI = 6.283185307179586

_cos = np.frompyfunc(math.cos, 1, 1)
_sin = np.frompyfunc(math.sin, 1, 1)


def libm_cos(a):
    return _cos(np.asarray(a, dtype=np.float64)).astype(np.float64)


def libm_sin(a):
    return _sin(np.asarray(a, dtype=np.float64)).astype(np.float64)


def ordered_sum(a, axis=0):
    """Sum along axis, one element after the other from the first."""
    a = np.asarray(a, dtype=np.float64)
    if a.shape[axis] == 0:
        return np.zeros(np.delete(a.shape, axis))
    return np.add.accumulate(a, axis=axis).take(-1, axis=axis)


def k_vectors(k_int):
    """(NK, 3): 2*pi times each integer component, converted first."""
    return TWO_PI * np.asarray(k_int).astype(np.float64)


def phases(points, kv):
    """(N, NK): (x kx + y ky) + z kz of every point and wave vector."""
    p = np.asarray(points).astype(np.float64)
    x, y, z = p[:, 0:1], p[:, 1:2], p[:, 2:3]
    return (x * kv[:, 0] + y * kv[:, 1]) + z * kv[:, 2]


def phasor_sums(points, kv):
    """(C, S) per wave vector: cosine and sine sums over the points in order."""
    ph = phases(points, kv)
    return ordered_sum(libm_cos(ph)), ordered_sum(libm_sin(ph))


def even_chunks(n, n_threads):
    """The even split of n units into min(n, n_threads) chunks (n, n_threads >= 1)."""
    k = min(n, n_threads)
    q, r = divmod(n, k)
    out, b = [], 0
    for i in range(k):
        e = b + q + (1 if i < r else 0)
        out.append((b, e))
        b = e
    return out


def sampled_frames(T, start, stop, frame_stride):
    return list(range(max(start, 0), min(stop, T), frame_stride))


def chunked_fold(frames, n_threads, nbins, frame_values):
    """Per-chunk sums from zero, folded in chunk order into a zero array.

    frame_values(f) yields (shell, value) pairs in the order the kernel adds them."""
    total = np.zeros(nbins)
    for b, e in even_chunks(len(frames), n_threads):
        acc = np.zeros(nbins)
        for f in frames[b:e]:
            for shell, v in frame_values(f):
                acc[shell] += v
        total = total + acc
    return total


def shell_value(cA, sA, cB, sB, same, NA, NB):
    """The partial structure-factor value of one (frame, wave vector)."""
    if same:
        return (cA * cA + sA * sA) * (1.0 / NA)
    return (cA * cB + sA * sB) * (1.0 / math.sqrt(float(NB) * float(NA)))


def ssf_static(posA, posB, k_int, shell_id, same, start, stop, nbins, n_threads=1, frame_stride=1):
    """kshells.ssf_shell_static: (shell_sum, shell_count)."""
    T, NA, NB = posA.shape[0], posA.shape[1], posB.shape[1]
    kv = k_vectors(k_int)
    frames = sampled_frames(T, start, stop, frame_stride)

    def values(f):
        cA, sA = phasor_sums(posA[f], kv)
        cB, sB = (cA, sA) if same else phasor_sums(posB[f], kv)
        return [(shell_id[i], shell_value(cA[i], sA[i], cB[i], sB[i], same, NA, NB)) for i in range(len(kv))]

    sums = chunked_fold(frames, n_threads, nbins, values)
    counts = len(frames) * np.bincount(np.asarray(shell_id, dtype=np.int64), minlength=nbins)[:nbins]
    return sums, counts.astype(np.int64)


def first_column_det(H):
    return (H[0][0] * (H[1][1] * H[2][2] - H[1][2] * H[2][1]) - H[1][0] * (H[0][1] * H[2][2] - H[0][2] * H[2][1])) + H[
        2
    ][0] * (H[0][1] * H[1][2] - H[0][2] * H[1][1])


def first_row_det(H):
    H = [[float(v) for v in row] for row in H]
    return (H[0][0] * (H[1][1] * H[2][2] - H[2][1] * H[1][2]) - H[0][1] * (H[1][0] * H[2][2] - H[2][0] * H[1][2])) + H[
        0
    ][2] * (H[1][0] * H[2][1] - H[2][0] * H[1][1])


def inverse_cell(H, det):
    """inverse(H) as the adjugate times 1/det, cofactors as written."""
    H = [[float(v) for v in row] for row in H]
    C = [
        [H[1][1] * H[2][2] - H[1][2] * H[2][1], -(H[0][1] * H[2][2] - H[0][2] * H[2][1]), H[0][1] * H[1][2] - H[0][2] * H[1][1]],
        [-(H[1][0] * H[2][2] - H[1][2] * H[2][0]), H[0][0] * H[2][2] - H[0][2] * H[2][0], -(H[0][0] * H[1][2] - H[0][2] * H[1][0])],
        [H[1][0] * H[2][1] - H[1][1] * H[2][0], -(H[0][0] * H[2][1] - H[0][1] * H[2][0]), H[0][0] * H[1][1] - H[0][1] * H[1][0]],
    ]
    r = 1.0 / det
    return [[C[i][j] * r for j in range(3)] for i in range(3)]


def reciprocal_basis(H, det):
    """2*pi * inverse(H), entry by entry."""
    return [[x * TWO_PI for x in row] for row in inverse_cell(H, det)]


def wave_vector_sq(G, m):
    k = [(m[0] * G[c][0] + m[1] * G[c][1]) + m[2] * G[c][2] for c in range(3)]
    return (k[0] * k[0] + k[1] * k[1]) + k[2] * k[2]


def shell_of(k2, k_min, k_max, dk, nbins):
    """Shell of a wave vector of squared length k2 in the window, or None."""
    lo, hi = k_min + 1e-12, k_max + 1e-12
    if not (k2 > lo * lo and k2 <= hi * hi):
        return None
    v = math.sqrt(k2) * (1.0 / dk)
    if not (-2147483649.0 < v < 2147483648.0):
        return None
    b = int(v)
    return b if 0 <= b < nbins else None


class SingularCell(Exception):
    pass


def ssf_varcell(posA, posB, cell, k_int, k_min, k_max, dk_shell, same, start, stop, nbins, n_threads=1, frame_stride=1):
    """kshells.ssf_shell_varcell: (shell_sum, shell_count); raises SingularCell."""
    T, NA, NB = posA.shape[0], posA.shape[1], posB.shape[1]
    frames = sampled_frames(T, start, stop, frame_stride)
    counts = np.zeros(nbins, dtype=np.int64)

    def values(f):
        det = first_column_det(cell[f])
        if abs(det) < 1e-18:
            raise SingularCell(f)
        G = reciprocal_basis(cell[f], det)
        out = []
        for i, m in enumerate(np.asarray(k_int).astype(np.float64)):
            b = shell_of(wave_vector_sq(G, m), k_min, k_max, dk_shell, nbins)
            if b is None:
                continue
            kv = TWO_PI * m[None, :]
            cA, sA = phasor_sums(posA[f], kv)
            cB, sB = (cA, sA) if same else phasor_sums(posB[f], kv)
            out.append((b, shell_value(cA[0], sA[0], cB[0], sB[0], same, NA, NB)))
            counts[b] += 1
        return out

    return chunked_fold(frames, n_threads, nbins, values), counts


# --- intermediate scattering functions (kdecay) ------------------------------------------------


def select_q(q_int, H, nbins, q_min, q_max, dq_shell):
    """Per-frame selection: (inverse, [(row, shell)] in row order, per-shell counts),
    or None for a singular cell (|det| < 1e-18, det expanded along the first row)."""
    det = first_row_det(H)
    if abs(det) < 1e-18:
        return None
    inv = inverse_cell(H, det)
    G = [[x * TWO_PI for x in row] for row in inv]
    chosen, counts = [], np.zeros(nbins, np.int64)
    for i, m in enumerate(np.asarray(q_int).astype(np.float64)):
        b = shell_of(wave_vector_sq(G, m), q_min, q_max, dq_shell, nbins)
        if b is not None:
            chosen.append((i, b))
            counts[b] += 1
    return inv, chosen, counts


def fractional(d, inv):
    """(N, 3): s_c = (inv[0][c] d_x + inv[1][c] d_y) + inv[2][c] d_z."""
    return np.stack([(inv[0][c] * d[:, 0] + inv[1][c] * d[:, 1]) + inv[2][c] * d[:, 2] for c in range(3)], axis=1)


def frame_change(H0, inv):
    """M = H0 . inv(H1) with inv the inverse of H1: M_rc = (H0_r0 I_0c + H0_r1 I_1c) + H0_r2 I_2c."""
    return [[(H0[r][0] * inv[0][c] + H0[r][1] * inv[1][c]) + H0[r][2] * inv[2][c] for c in range(3)] for r in range(3)]


def int_phases(points, m):
    """(N, M): 2*pi * ((n_a x + n_b y) + n_c z) of every point and triple."""
    p = np.asarray(points).astype(np.float64)
    m = np.asarray(m).astype(np.float64).reshape(-1, 3)
    return TWO_PI * ((p[:, 0:1] * m[:, 0] + p[:, 1:2] * m[:, 1]) + p[:, 2:3] * m[:, 2])


def _isf_rows(t1_slices, T):
    for b, e in np.asarray(t1_slices).reshape(-1, 2):
        lo, hi = max(int(b), 0), min(int(e), T)
        if lo < hi:
            yield lo, hi


def _isf_result(F, C, N0, n_atoms):
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(C > 0, F / (C.astype(np.float64) * float(n_atoms)), np.nan), C, N0


def _isf(T, K, lags, nbins, t1_slices, frame, sample, n_atoms, static_table=None):
    """Rows of later frames, lags applying to each, accumulators per row folded in
    row order. frame(t1) -> (context, per-shell counts) or None for a skipped frame;
    sample(context, t1, t0) -> [(shell, value)] in the order the kernel adds them."""
    F, C, N0 = np.zeros((K, nbins)), np.zeros((K, nbins), np.int64), np.zeros(K, np.int64)
    for lo, hi in _isf_rows(t1_slices, T):
        sums, counts, origins = np.zeros((K, nbins)), np.zeros((K, nbins), np.int64), np.zeros(K, np.int64)
        for t1 in range(lo, hi):
            f = frame(t1)
            if f is None:
                continue
            ctx, fcounts = f
            for k, lag in enumerate(int(x) for x in lags):
                if lag > t1:
                    break
                origins[k] += 1
                if fcounts is not None:
                    counts[k] += fcounts
                for b, v in sample(ctx, t1, t1 - lag):
                    sums[k, b] += v
        N0 += origins
        C += counts
        F += sums
    if static_table is not None:
        C = np.outer(N0, static_table).astype(np.int64)
    return _isf_result(F, C, N0, n_atoms)


def isf_self(pos, cell, q_int, shell_id, q_min, q_max, dq_shell, nbins, lags, t1_slices, cell_static, atoms):
    """kdecay.isf_self: (F, C, N0); `atoms` is the selection in its order."""
    pos, cell = np.asarray(pos), np.asarray(cell, np.float64)
    atoms = np.asarray(atoms, np.int64)

    def disp(t1, t0):
        return pos[t1][atoms].astype(np.float64) - pos[t0][atoms].astype(np.float64)

    if cell_static:
        inv0 = inverse_cell(cell[0], first_row_det(cell[0]))
        kv, shells = k_vectors(q_int), [int(b) for b in shell_id]

        def sample(_, t1, t0):
            z = ordered_sum(libm_cos(phases(fractional(disp(t1, t0), inv0), kv)))
            return list(zip(shells, z))

        table = np.bincount(np.asarray(shell_id), minlength=nbins)
        return _isf(len(pos), len(lags), lags, nbins, t1_slices, lambda t1: (None, None), sample, len(atoms), table)

    def frame(t1):
        sel = select_q(q_int, cell[t1], nbins, q_min, q_max, dq_shell)
        return None if sel is None else (sel[:2], sel[2])

    def sample(ctx, t1, t0):
        inv, chosen = ctx
        if not chosen:
            return []
        rows = [i for i, _ in chosen]
        z = ordered_sum(libm_cos(int_phases(fractional(disp(t1, t0), inv), np.asarray(q_int)[rows])))
        return [(b, z[r]) for r, (_, b) in enumerate(chosen)]

    return _isf(len(pos), len(lags), lags, nbins, t1_slices, frame, sample, len(atoms))


def isf_distinct(posA, posB, unwrap, cell, q_int, shell_id, q_min, q_max, dq_shell, nbins, same, lags, t1_slices,
                 cell_static, atoms=None):
    """kdecay.isf_distinct: (F, C, N0); with `same`, `atoms` are the rows of `unwrap`
    that belong to A's atoms."""
    posA, posB, cell = np.asarray(posA), np.asarray(posB), np.asarray(cell, np.float64)
    T, NA = posA.shape[:2]
    atoms = None if atoms is None else np.asarray(atoms, np.int64)

    def self_disp(t1, t0, inv):
        u = np.asarray(unwrap)
        return fractional(u[t1][atoms].astype(np.float64) - u[t0][atoms].astype(np.float64), inv)

    if cell_static:
        inv0 = inverse_cell(cell[0], first_row_det(cell[0]))
        kv, shells = k_vectors(q_int), [int(b) for b in shell_id]

        def frame(t1):
            return phasor_sums(posB[t1], kv), None

        def sample(B, t1, t0):
            CA, SA = phasor_sums(posA[t0], kv)
            v = CA * B[0] + SA * B[1]
            if same:
                v = v - ordered_sum(libm_cos(phases(self_disp(t1, t0, inv0), kv)))
            return list(zip(shells, v))

        table = np.bincount(np.asarray(shell_id), minlength=nbins)
        return _isf(T, len(lags), lags, nbins, t1_slices, frame, sample, NA, table)

    def frame(t1):
        sel = select_q(q_int, cell[t1], nbins, q_min, q_max, dq_shell)
        if sel is None:
            return None
        inv, chosen, counts = sel
        m = np.asarray(q_int)[[i for i, _ in chosen]]
        ph = int_phases(posB[t1], m)
        return (inv, chosen, m, ordered_sum(libm_cos(ph)), ordered_sum(libm_sin(ph))), counts

    def sample(ctx, t1, t0):
        inv, chosen, m, CB, SB = ctx
        if not chosen:
            return []
        a = fractional(posA[t0].astype(np.float64), frame_change(cell[t0], inv))  # s . G: cell[t1] coordinates
        ph = int_phases(a, m)
        v = ordered_sum(libm_cos(ph)) * CB + ordered_sum(libm_sin(ph)) * SB
        if same:
            v = v - ordered_sum(libm_cos(int_phases(self_disp(t1, t0, inv), m)))
        return [(b, v[r]) for r, (_, b) in enumerate(chosen)]

    return _isf(T, len(lags), lags, nbins, t1_slices, frame, sample, NA)

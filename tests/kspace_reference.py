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


def reciprocal_basis(H, det):
    """2*pi * inverse(H) as the adjugate times 1/det, cofactors as written."""
    H = [[float(v) for v in row] for row in H]
    C = [
        [H[1][1] * H[2][2] - H[1][2] * H[2][1], -(H[0][1] * H[2][2] - H[0][2] * H[2][1]), H[0][1] * H[1][2] - H[0][2] * H[1][1]],
        [-(H[1][0] * H[2][2] - H[1][2] * H[2][0]), H[0][0] * H[2][2] - H[0][2] * H[2][0], -(H[0][0] * H[1][2] - H[0][2] * H[1][0])],
        [H[1][0] * H[2][1] - H[1][1] * H[2][0], -(H[0][0] * H[2][1] - H[0][1] * H[2][0]), H[0][0] * H[1][1] - H[0][1] * H[1][0]],
    ]
    r = 1.0 / det
    return [[(C[i][j] * r) * TWO_PI for j in range(3)] for i in range(3)]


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

"""Static structure factor of an ideal gas, from kshells' raw shell sums.

Atoms placed uniformly at random have no correlations, so S(k) = 1 at every
non-zero wave vector, and the partial structure factor of two independent
groups is 0. kshells returns, per shell of |k|, the sum over frames and wave
vectors of |sum_j exp(i k.r_j)|^2 / N (or the cross term of two groups) and the
number of (frame, wave vector) samples; their quotient is S(k). The static
function takes each wave vector's shell from the caller; the variable-cell one
assigns the shells itself in every frame from that frame's cell.
"""
import numpy as np

from velmora import kshells

rng = np.random.default_rng(3)
T, N, L = 20, 2000, 15.0
frac = rng.random((T, N, 3))  # cell-fractional coordinates, uniform: an ideal gas
A, B = np.ascontiguousarray(frac[:, : N // 2]), np.ascontiguousarray(frac[:, N // 2 :])

# Integer wave-vector triples m (k = 2 pi m / L in a cubic box) with 0 < |k| <= k_max.
k_max, dk, nbins = 2.5, 0.25, 10
r = int(k_max * L / (2 * np.pi)) + 1
g = np.arange(-r, r + 1)
m = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
k_len = 2 * np.pi * np.sqrt((m**2).sum(1)) / L
keep = (k_len > 0) & (k_len <= k_max)
m, k_len = np.ascontiguousarray(m[keep], dtype=np.int32), k_len[keep]
shell_id = np.minimum((k_len / dk).astype(np.int32), nbins - 1)

sum_all, count = kshells.ssf_shell_static(frac, frac, m, shell_id, True, 0, T, nbins, n_threads=4)
sum_ab, _ = kshells.ssf_shell_static(A, B, m, shell_id, False, 0, T, nbins, n_threads=4)

# The same gas in a cell that breathes by a few per cent from frame to frame.
cells = np.eye(3)[None] * (L * (1 + 0.03 * np.sin(np.arange(T))))[:, None, None]
sum_var, count_var = kshells.ssf_shell_varcell(frac, frac, cells, m, 0.0, k_max, dk, True, 0, T, nbins,
                                               n_threads=4)

print(f"ideal gas: {N} atoms, {T} frames, box {L}, {len(m)} wave vectors")
print(f"{'k':>6} {'samples':>8} {'S(k)':>7} {'S_AB(k)':>8} {'samples':>8} {'S(k) var':>9}")
with np.errstate(invalid="ignore"):
    S, S_ab, S_var = sum_all / count, sum_ab / count, sum_var / count_var
for b in range(nbins):
    if count[b] or count_var[b]:
        print(f"{(b + 0.5) * dk:6.3f} {count[b]:8d} {S[b]:7.3f} {S_ab[b]:8.3f} {count_var[b]:8d} {S_var[b]:9.3f}")
print("S(k) stays close to 1 and S_AB(k) close to 0 in every shell; the scatter shrinks as a shell gains samples.")

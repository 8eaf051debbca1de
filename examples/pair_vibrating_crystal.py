"""Radial distribution and self van Hove function of a vibrating fcc crystal.

Every atom vibrates about its lattice site on its own: each coordinate is an Ornstein-Uhlenbeck
process with variance sigma^2 and relaxation time tau frames, so the model predicts both results.

pairhist.rdf returns raw sums per distance bin over the sampled frames: counts_sum, the pairs
found in the bin, and denom_sum, the pairs an ideal gas of the same density would put there.
g(r) = counts_sum / denom_sum at the bin centres, and with same=True (each pair counted once)
2 * counts_sum / (frames * atoms) is the number of neighbours per atom in each bin.

pairtrace.vhf_self returns the self van Hove function G_s(r, t) itself: for every lag, the count
of displacements per bin divided by the number of samples (origins * atoms) and the shell volume.
Times the shell volume it is the fraction of displacements per bin; its second moment is the MSD.
"""
import numpy as np

from velmora import pairhist, pairtrace

rng = np.random.default_rng(3)
cells, a, sigma, tau, T = 6, 1.0, 0.015, 20.0, 400

basis = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
grid = np.stack(np.meshgrid(*[np.arange(cells)] * 3, indexing="ij"), axis=-1).reshape(-1, 1, 3)
sites = ((grid + basis) * a).reshape(-1, 3)
N, L = len(sites), cells * a
cell = np.diag([L, L, L]).astype(np.float64)[None]  # (1, 3, 3), lattice vectors as rows

phi = np.exp(-1 / tau)
u = np.empty((T, N, 3))
u[0] = rng.normal(scale=sigma, size=(N, 3))
for t in range(1, T):
    u[t] = phi * u[t - 1] + rng.normal(scale=sigma * np.sqrt(1 - phi**2), size=(N, 3))
pos = sites + u  # (T, N, 3) Cartesian and unwrapped
print(f"fcc crystal: {N} atoms, box {L}, {T} frames, vibration sigma = {sigma}, tau = {tau} frames")

# g(r): cell-fractional coordinates, every 4th frame, bins of 0.01 up to 2.
frac = (pos @ np.linalg.inv(cell[0])) % 1.0
dr, nbins, stride = 0.01, 200, 4
counts_sum, denom_sum = pairhist.rdf(frac, frac, cell, True, True, 0, T, nbins * dr, dr, nbins, 1,
                                     n_threads=8, frame_stride=stride)
r = (np.arange(nbins) + 0.5) * dr
g = counts_sum / denom_sum
neighbours = 2 * counts_sum / (len(range(0, T, stride)) * N)

shell_r = a * np.sqrt(np.arange(1, 8) / 2)
coordination = [12, 6, 24, 12, 24, 8, 48]
# Each shell's window ends halfway to the next one; the eighth shell lies at 2a.
edges = np.concatenate([[0], (shell_r[1:] + shell_r[:-1]) / 2, [(shell_r[-1] + 2 * a) / 2]])
print("\nshell  lattice r  peak of g(r)  g there  neighbours (fcc)")
for n, (lo, hi) in enumerate(zip(edges[:-1], edges[1:])):
    inside = (r >= lo) & (r < hi)
    peak = np.argmax(np.where(inside, g, 0))
    print(f"{n + 1:5d} {shell_r[n]:10.3f} {r[peak]:13.3f} {g[peak]:8.2f} {neighbours[inside].sum():7.2f}"
          f" ({coordination[n]})")

# G_s(r, t) from the unwrapped Cartesian positions, one row of work per lag.
lags = np.array([1, 5, 20, 100], np.int32)
rows = np.stack([np.arange(len(lags)), np.arange(len(lags)) + 1], axis=1).astype(np.int32)
dr_s, nbins_s = 0.002, 100
G_s, origins = pairtrace.vhf_self(pos, cell, nbins_s * dr_s, dr_s, nbins_s, 1, 8, lags, rows, True)
edges_s = np.arange(nbins_s + 1) * dr_s
shell = 4 * np.pi / 3 * (edges_s[1:] ** 3 - edges_s[:-1] ** 3)
r_s = edges_s[:-1] + dr_s / 2

print("\n  lag  origins  sum of G_s * shell   MSD: G_s    model   most likely r: G_s    model")
for k, lag in enumerate(lags):
    s2 = 2 * sigma**2 * (1 - phi**lag)  # variance of one displacement component
    fraction = G_s[k] * shell
    print(f"{lag:5d} {origins[k]:8.0f} {fraction.sum():19.4f} {(fraction * r_s**2).sum():12.6f} {3 * s2:8.6f}"
          f" {r_s[np.argmax(fraction)]:21.4f} {np.sqrt(2 * s2):8.4f}")

"""Dynamic heterogeneity of a generated trajectory: chi4(t) and g4(r) from tetrad.

Atoms fill a periodic cube. Every 10 frames a spherical region is picked at
random, and the atoms inside it take large steps while all others barely move,
so mobility is correlated in space and over a few tens of frames. chi4(t), the
variance of the mobile fraction scaled by the number of atoms, peaks at the lag
of that correlation; g4 at that lag, the mobility-weighted pair correlation
divided by its ideal-gas norm and by phi (1 - phi), is positive at short range
and decays with distance.
"""
import numpy as np

from velmora import tetrad

rng = np.random.default_rng(11)
T, N, L = 120, 1000, 10.0
a, r_max, dr = 0.5, 4.0, 0.25

start = rng.uniform(0, L, size=(N, 3))
steps = np.empty((T - 1, N, 3))
for t0 in range(0, T - 1, 10):
    centre = rng.uniform(0, L, size=3)
    d = start - centre
    d -= L * np.round(d / L)
    fast = np.linalg.norm(d, axis=1) < 2.5
    scale = np.where(fast, 0.25, 0.05)[None, :, None]
    steps[t0 : t0 + 10] = rng.normal(size=(min(10, T - 1 - t0), N, 3)) * scale
pos_unwrap = np.concatenate([start[None], start[None] + np.cumsum(steps, axis=0)])

lags = np.array([1, 2, 4, 6, 8, 10, 14, 20, 30, 45, 70], np.int32)
rows = np.array([[b, b + 15] for b in range(0, T, 15)], np.int32)  # units of work over later frames
chi, mean, count = tetrad.chi4(pos_unwrap, a, lags, 8, rows)

print(f"{N} atoms in a cube of edge {L}, {T} frames, mobile when displaced by at least {a}")
print(f"{'lag':>5} {'samples':>8} {'mobile fraction':>16} {'chi4':>8}")
for lag, c, m, x in zip(lags, count, mean, chi):
    print(f"{lag:5d} {c:8d} {m:16.4f} {x:8.3f}")
peak = int(np.argmax(chi))
print(f"chi4 peaks at lag {lags[peak]}")

cell = np.diag([L, L, L])[None]
frac = np.ascontiguousarray(pos_unwrap / L)  # cell-fractional coordinates
nbins = int(r_max / dr)
A, B, P, samples, phi, phi_var = tetrad.g4(frac, pos_unwrap, cell, a, r_max, dr, nbins, lags, 8, rows, True)
g4 = A[peak] / (B[peak] * phi_var[peak])
gr = P[peak] / B[peak]
print(f"g4(r) at lag {lags[peak]} (phi = {phi[peak]:.3f}), with the pair correlation g(r) of the origins")
print(f"{'r':>6} {'g(r)':>7} {'g4(r)':>8}")
for b in range(0, nbins, 2):
    print(f"{(b + 0.5) * dr:6.2f} {gr[b]:7.3f} {g4[b]:8.3f}")

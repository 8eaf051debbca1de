"""Intermediate scattering functions of random walkers in a periodic box.

Independent walkers take Gaussian steps (variance 2 D dt per axis), so the
self intermediate scattering function decays as F_s(q, t) = exp(-q^2 D t) in
every wave-vector shell; the distinct part stays near zero because the walkers
do not see each other. The wave vectors are integer triples of the box's
reciprocal lattice, grouped into shells of equal |q| by the caller (a static
cell); the time origins are split into rows, one per worker.

F comes back per (lag, shell) as a mean over its C samples (origin, wave
vector) and the atoms; shells are merged here with their sample counts as
weights, and N0 gives the number of time origins behind each lag.
"""
import numpy as np

from velmora import kdecay

rng = np.random.default_rng(11)
T, N, box, dt, D = 300, 400, 12.0, 0.01, 0.5
cell = np.eye(3)[None] * box

steps = rng.normal(scale=np.sqrt(2 * D * dt), size=(T - 1, N, 3))
unwrapped = np.concatenate([rng.uniform(0, box, size=(1, N, 3)), steps]).cumsum(axis=0)
fractional = (unwrapped / box) % 1.0  # wrapped, cell-fractional coordinates of the same frames

# Integer triples up to |n|^2 = 6, shell = |n|^2 (the box is cubic, so |q| = 2 pi |n| / box).
n = np.array([(a, b, c) for a in range(-2, 3) for b in range(-2, 3) for c in range(-2, 3)], np.int32)
n2 = (n.astype(np.int64) ** 2).sum(axis=1)
n, n2 = n[(n2 > 0) & (n2 <= 6)], n2[(n2 > 0) & (n2 <= 6)]
shells = sorted(set(n2.tolist()))
shell_id = np.searchsorted(shells, n2).astype(np.int32)
q = 2 * np.pi * np.sqrt(shells) / box

lags = np.unique(np.geomspace(1, T // 3, 10).astype(np.int32))
rows = np.array([[b, b + T // 8 + 1] for b in range(0, T, T // 8 + 1)], np.int32)
common = dict(cell=cell, q_int=n, shell_id=shell_id, q_min=0.0, q_max=q[-1] + 1.0, dq_shell=1.0,
              nbins=len(shells), lags=lags, n_threads=8, t1_slices=rows, cell_static=True)

F_s, C, N0 = kdecay.isf_self(unwrapped, **common)
F_d, C_d, _ = kdecay.isf_distinct(fractional, fractional, unwrapped, same=True, **common)

print(f"{N} walkers, {T} frames, box {box}, D = {D}; {len(n)} wave vectors in {len(shells)} shells")
print("shell |q|:", " ".join(f"{x:.3f}" for x in q))
print(f"{'lag':>4} {'t':>6} {'N0':>5} " + " ".join(f"{'F_s q' + str(i):>8} {'theory':>7}" for i in (0, 2, 4)))
for k, lag in enumerate(lags):
    t = lag * dt
    cols = " ".join(f"{F_s[k, i]:8.4f} {np.exp(-q[i] ** 2 * D * t):7.4f}" for i in (0, 2, 4))
    print(f"{lag:4d} {t:6.2f} {N0[k]:5d} {cols}")

# Merge the shells with their sample counts as weights: one curve per function.
merged_s = (F_s * C).sum(axis=1) / C.sum(axis=1)
merged_d = (F_d * C_d).sum(axis=1) / C_d.sum(axis=1)
print("all shells, weighted by C: F_s", np.round(merged_s, 4))
print("                           F_d", np.round(merged_d, 4), "(no interactions: near 0)")

# D from the decay of each shell: -ln F_s / (q^2 t), averaged over lags where F_s is well above noise.
D_est = [np.mean([-np.log(F_s[k, i]) / (q[i] ** 2 * lags[k] * dt) for k in range(len(lags)) if F_s[k, i] > 0.2])
         for i in range(len(shells))]
print("diffusion coefficient per shell:", " ".join(f"{d:.3f}" for d in D_est), f"(input {D})")

"""MSD tensor of drifting random walkers in a periodic box.

Random walkers take Gaussian steps (variance 2 D dt per axis) on top of a
constant drift. Their unwrapped trajectory gives the MSD tensor; removing the
drift through the centre of mass leaves 2 D t on each diagonal entry, from
which the diffusion coefficient is read back.
"""
import numpy as np

from velmora import dispsq

rng = np.random.default_rng(7)
T, N, box, dt, D = 400, 500, 20.0, 0.01, 0.25
drift_velocity = np.array([1.5, 0.0, -0.5])

steps = rng.normal(scale=np.sqrt(2 * D * dt), size=(T - 1, N, 3)) + drift_velocity * dt
# Unwrapped coordinates: the walkers start inside the box and are never folded back.
unwrapped = np.concatenate([rng.uniform(0, box, size=(1, N, 3)), steps]).cumsum(axis=0)

lags = np.unique(np.geomspace(1, T // 4, 12).astype(np.int32))
center = unwrapped.mean(axis=1)  # (T, 3) reference point that carries the drift

raw = dispsq.msd_tensor(unwrapped, n_threads=4, lags=lags)
msd = dispsq.msd_tensor(unwrapped, n_threads=4, lags=lags, drift_center=center)

print(f"{N} walkers, {T} frames, box {box}, D = {D}, drift {drift_velocity}")
print(f"{'lag':>5} {'t':>7} {'raw MSD':>10} {'MSD - drift':>12} {'xx':>8} {'yy':>8} {'zz':>8} {'xy':>8}")
for lag, r, m in zip(lags, raw, msd):
    print(f"{lag:5d} {lag * dt:7.3f} {np.trace(r):10.4f} {np.trace(m):12.4f} "
          f"{m[0, 0]:8.4f} {m[1, 1]:8.4f} {m[2, 2]:8.4f} {m[0, 1]:8.4f}")

t = lags * dt
slope = np.polyfit(t, np.trace(msd, axis1=1, axis2=2), 1)[0]
print(f"diffusion coefficient from the MSD slope (slope / 6): {slope / 6:.4f} (input {D})")

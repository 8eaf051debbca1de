"""Plain NumPy evaluations of the displacement statistics, used as references by
the displacement tests, and the argument-error table the single-curve functions
share."""
import numpy as np


def selected(pos, atoms):
    """Selected atoms' positions widened to float64, (T, n_sel, 3)."""
    return np.asarray(pos)[:, atoms].astype(np.float64)


def displacements(pos, atoms, lag, drift=None, origins=None):
    """d[t0, a] = (p[t0 + lag] - p[t0]) - (D[t0 + lag] - D[t0]) for the origins."""
    p = selected(pos, atoms)
    t0 = np.arange(len(p) - lag) if origins is None else np.asarray(origins)
    d = p[t0 + lag] - p[t0]
    if drift is not None:
        d = d - (drift[t0 + lag] - drift[t0])[:, None, :]
    return d


def summed(pos, atoms):
    return selected(pos, atoms).sum(axis=1)


def collective(S, n_sel, lag, drift=None, origins=None):
    t0 = np.arange(len(S) - lag) if origins is None else np.asarray(origins)
    g = S[t0 + lag] - S[t0]
    if drift is not None:
        g = g - n_sel * (drift[t0 + lag] - drift[t0])
    return g


def msd_tensor(pos, atoms, lag, drift=None, origins=None):
    d = displacements(pos, atoms, lag, drift, origins)
    return np.einsum("tai,taj->ij", d, d) / (d.shape[0] * d.shape[1])


def cmsd_tensor(S, n_sel, lag, drift=None, origins=None):
    g = collective(S, n_sel, lag, drift, origins)
    return np.einsum("ti,tj->ij", g, g) / (g.shape[0] * n_sel)


def moments(pos, atoms, lag, drift=None):
    r2 = (displacements(pos, atoms, lag, drift) ** 2).sum(axis=-1)
    m2, m4 = r2.mean(), (r2 * r2).mean()
    return 3 * m4 / (5 * m2 * m2) - 1, m2, m4


def cumulants(pos, atoms, lag, drift=None, S=None):
    """(kappa, mean, covariance); the mean comes from S when it is given."""
    d = displacements(pos, atoms, lag, drift).reshape(-1, 3)
    if S is None:
        mu = d.mean(axis=0)
    else:
        mu = collective(S, 0, lag).mean(axis=0) / len(atoms)
        if drift is not None:
            mu = mu - (drift[lag:] - drift[: len(drift) - lag]).mean(axis=0)
    u = d - mu
    c = u.T @ u / len(u)
    m = np.einsum("ni,nj,nk,nl->ijkl", u, u, u, u) / len(u)
    kappa = m - (
        np.einsum("ij,kl->ijkl", c, c) + np.einsum("ik,jl->ijkl", c, c) + np.einsum("il,jk->ijkl", c, c)
    )
    return kappa, mu, c


SELECTIONS = {
    "all": ({}, None),
    "range": ({"atom_start": 2, "atom_count": 5}, [2, 3, 4, 5, 6]),
    "indices32": ({"atom_indices": np.array([6, 1, 1, 4], np.int32)}, [6, 1, 1, 4]),
    "indices64": ({"atom_indices": np.array([0, 7, 3], np.int64)}, [0, 7, 3]),
}


def selection(name, n_atoms):
    kwargs, atoms = SELECTIONS[name]
    return dict(kwargs), list(range(n_atoms)) if atoms is None else atoms


# Validation shared by msd_tensor, cmsd_tensor, alpha2 and kappa4, in its fixed
# order: (description, pos shape/dtype maker, keyword arguments, error type, message).
def _pos(shape=(5, 8, 3), dtype=np.float64):
    return np.zeros(shape, dtype)


SINGLE_CURVE_ERRORS = [
    ("int64 lags", _pos(), {"lags": np.array([1], np.int64)}, TypeError, None),
    ("lags before dtype", _pos(dtype=np.float16), {"lags": np.array([1], np.int64)}, TypeError, None),
    ("float16 pos", _pos(dtype=np.float16), {}, ValueError, "pos dtype must be float32 or float64"),
    ("big-endian pos", _pos(dtype=">f8"), {}, ValueError, "pos dtype must be float32 or float64"),
    ("2-d pos", _pos((5, 3)), {"lags": [1]}, ValueError, "pos must be a 3D array (T,N,3)"),
    ("0-d pos", np.array(1.0), {}, ValueError, "pos must be a 3D array (T,N,3)"),
    ("last extent", _pos((5, 8, 4)), {}, ValueError, "pos.shape[2] must be 3"),
    ("no frames", _pos((0, 8, 3)), {"lags": [0]}, ValueError, "pos has empty dimensions"),
    ("strided pos", _pos((5, 8, 6))[:, :, :3], {}, ValueError, "pos must be C-contiguous with shape (T,N,3)"),
    ("2-d lags", _pos(), {"lags": np.array([[1]], np.int32)}, ValueError, "lags must be a 1D int32 array"),
    ("0-d lags", _pos(), {"lags": 3}, ValueError, "lags must be a 1D int32 array"),
    ("selection before lags", _pos(), {"lags": [9], "atom_start": 8}, ValueError,
     "atom_start/atom_count out of range"),
    ("bad indices", _pos(), {"atom_indices": np.array([8], np.int64)}, ValueError, "atom_indices out of range"),
    ("list indices", _pos(), {"atom_indices": [0]}, ValueError,
     "atom_indices must be a NumPy ndarray/memmap; implicit array conversion is not allowed."),
    ("empty lags", _pos(), {"lags": np.array([], np.int32)}, ValueError, "lags must be non-empty"),
    ("lag = T", _pos(), {"lags": [1, 5]}, ValueError, "lags must satisfy 0 <= lag < T"),
    ("range before order", _pos(), {"lags": [5, 1]}, ValueError, "lags must satisfy 0 <= lag < T"),
    ("repeated lag", _pos(), {"lags": [0, 0]}, ValueError, "lags must be strictly increasing"),
    ("float32 drift", _pos(), {"drift_center": np.zeros((5, 3), np.float32)}, ValueError,
     "drift_center dtype must be float64"),
    ("1-d drift", _pos(), {"drift_center": np.zeros(15)}, ValueError, "drift_center must be a 2D array (T,3)"),
    ("drift columns", _pos(), {"drift_center": np.zeros((5, 4))}, ValueError, "drift_center.shape[1] must be 3"),
    ("drift strides", _pos(), {"drift_center": np.zeros((5, 6))[:, :3]}, ValueError,
     "drift_center must be C-contiguous with shape (T,3)"),
    ("drift rows", _pos(), {"drift_center": np.zeros((6, 3))}, ValueError,
     "drift_center must have the same leading dimension as pos"),
    ("no threads", _pos(), {"n_threads": 0}, ValueError, "n_threads must be >= 1"),
]

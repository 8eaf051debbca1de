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


# Literal evaluations in the written order of the sums: the compiled functions
# must reproduce them bit for bit, with P the number of chunks of their
# triangular plan (min(n_threads, T) for the tensors, min(n_threads, T - 1) for
# alpha2 and kappa4).
def _disp(p, D, t0, t1, a):
    d = [float(p[t1, a, c]) - float(p[t0, a, c]) for c in range(3)]
    if D is not None:
        d = [d[c] - (D[t1, c] - D[t0, c]) for c in range(3)]
    return d


def triangular_chunks(n, P):
    """The triangular split of frames 0..n-1 into P chunks, in extended precision
    (NumPy's longdouble, a 64-bit significand on x86-64): [(begin, end), ...]."""
    c = max(1, min(n, P))
    if c == 1:
        return [(0, n)]
    ld = np.longdouble
    total = ld(n) * ld(n - 1) * ld(0.5)
    bounds = [0]
    for i in range(1, c):
        x = ((ld(i) * total) / ld(c)) * ld(8) + ld(1)
        f = int(np.floor((np.sqrt(max(x, ld(0))) + ld(1)) * ld(0.5)))
        bounds.append(min(n - c + i, max(bounds[-1] + 1, f)))
    bounds.append(n)
    return [(b, e) for b, e in zip(bounds, bounds[1:]) if b < e]


def ordered_pair_sums(T, lags, pair_sums, width, P=1):
    """Sums per lag of pair_sums(t0, t1, k) (a list of width values): over t1
    ascending into one partial per chunk of the triangular plan of P chunks, and
    the partials added in chunk order."""
    totals = [[0.0] * width for _ in lags]
    for b, e in triangular_chunks(T, P):
        partial = [[0.0] * width for _ in lags]
        for t1 in range(max(b, 1), e):
            for k, lag in enumerate(lags):
                if 0 < lag <= t1:
                    partial[k] = [acc + v for acc, v in zip(partial[k], pair_sums(t1 - lag, t1, k))]
        totals = [[acc + v for acc, v in zip(tk, pk)] for tk, pk in zip(totals, partial)]
    return totals


def ordered_msd(pos, atoms, lags, D=None, P=1):
    def pair(t0, t1, k):
        s = [0.0] * 6
        for a in atoms:
            dx, dy, dz = _disp(pos, D, t0, t1, a)
            s = [s[0] + dx * dx, s[1] + dy * dy, s[2] + dz * dz, s[3] + dx * dy, s[4] + dx * dz, s[5] + dy * dz]
        return s

    T = len(pos)
    out = np.zeros((len(lags), 3, 3))
    for k, s in enumerate(ordered_pair_sums(T, lags, pair, 6, P)):
        if lags[k]:
            inv = 1.0 / (float(T - lags[k]) * float(len(atoms)))
            xx, yy, zz, xy, xz, yz = (v * inv for v in s)
            out[k] = [[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]]
    return out


def ordered_alpha2(pos, atoms, lags, D=None, P=1):
    def pair(t0, t1, k):
        s2 = s4 = 0.0
        for a in atoms:
            dx, dy, dz = _disp(pos, D, t0, t1, a)
            r2 = (dx * dx + dy * dy) + dz * dz
            s2 += r2
            s4 += r2 * r2
        return [s2, s4]

    T = len(pos)
    out = np.zeros((3, len(lags)))
    for k, (s2, s4) in enumerate(ordered_pair_sums(T, lags, pair, 2, P)):
        if lags[k]:
            inv = 1.0 / (float(T - lags[k]) * float(len(atoms)))
            m2, m4 = s2 * inv, s4 * inv
            out[:, k] = [(3.0 * m4) / (m2 * (5.0 * m2)) - 1.0 if m2 > 0 else 0.0, m2, m4]
    return out


def ordered_cmsd(S, n_sel, lags, D=None, P=1):
    def pair(t0, t1, k):
        g = [S[t1, c] - S[t0, c] for c in range(3)]
        if D is not None:
            g = [g[c] - float(n_sel) * (D[t1, c] - D[t0, c]) for c in range(3)]
        gx, gy, gz = g
        return [gx * gx, gy * gy, gz * gz, gx * gy, gx * gz, gy * gz]

    T = len(S)
    out = np.zeros((len(lags), 3, 3))
    for k, s in enumerate(ordered_pair_sums(T, lags, pair, 6, P)):
        if lags[k]:
            inv = 1.0 / (float(T - lags[k]) * float(n_sel))
            xx, yy, zz, xy, xz, yz = (v * inv for v in s)
            out[k] = [[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]]
    return out


def ordered_block_msd(pos, atoms, lags, edges, D=None):
    T, n_block = len(pos), len(edges) - 1
    out = np.zeros((len(lags), n_block, 3, 3))
    block = {t0: b for b in range(n_block) for t0 in range(edges[b], edges[b + 1])}
    for t1 in range(1, T):
        for j, lag in enumerate(lags):
            if lag == 0 or lag > t1 or (t1 - lag) not in block:
                continue
            r = out[j, block[t1 - lag]]
            for a in atoms:
                dx, dy, dz = _disp(pos, D, t1 - lag, t1, a)
                r[0, 0] += dx * dx
                r[0, 1] += dx * dy
                r[0, 2] += dx * dz
                r[1, 1] += dy * dy
                r[1, 2] += dy * dz
                r[2, 2] += dz * dz
    for j, lag in enumerate(lags):
        for b in range(n_block):
            if lag:
                r = out[j, b]
                r[np.triu_indices(3)] *= 1.0 / (float(edges[b + 1] - edges[b]) * float(len(atoms)))
                r[np.tril_indices(3, -1)] = r.T[np.tril_indices(3, -1)]
    return out


def ordered_block_cmsd(S, n_sel, lags, edges, D=None):
    n_block = len(edges) - 1
    out = np.zeros((len(lags), n_block, 3, 3))
    with np.errstate(divide="ignore", invalid="ignore"):
        for j, lag in enumerate(lags):
            for b in range(n_block):
                if lag == 0:
                    continue
                xx = xy = yy = yz = zz = zx = 0.0
                for t0 in range(edges[b], edges[b + 1]):
                    g = [S[t0 + lag, c] - S[t0, c] for c in range(3)]
                    if D is not None:
                        g = [g[c] - float(n_sel) * (D[t0 + lag, c] - D[t0, c]) for c in range(3)]
                    gx, gy, gz = g
                    xx, xy, yy = xx + gx * gx, xy + gx * gy, yy + gy * gy
                    yz, zz, zx = yz + gz * gy, zz + gz * gz, zx + gz * gx
                u = np.float64(1.0) / (np.float64(edges[b + 1] - edges[b]) * np.float64(n_sel))
                out[j, b] = np.array([[xx, xy, zx], [xy, yy, yz], [zx, yz, zz]]) * u
    return out


def _fourth_products(ux, uy, uz):
    return [
        ux * ux, uy * uy, uz * uz, uy * ux, uz * ux, uz * uy,
        (ux * ux) * (ux * ux), uy * (ux * (ux * ux)), uz * (ux * (ux * ux)), (uy * uy) * (ux * ux),
        uz * ((ux * ux) * uy), (uz * uz) * (ux * ux), ux * ((uy * uy) * uy), uz * ((uy * uy) * ux),
        (uy * ux) * (uz * uz), ux * (uz * (uz * uz)), (uy * uy) * (uy * uy), uz * ((uy * uy) * uy),
        (uy * uy) * (uz * uz), uy * (uz * (uz * uz)), (uz * uz) * (uz * uz),
    ]


def ordered_kappa4(pos, atoms, lags, S, D=None, P=1):
    T, n_sel, K = len(pos), len(atoms), len(lags)
    mean = np.zeros((K, 3))
    for k, lag in enumerate(lags):
        if lag == 0:
            continue
        n_o = T - lag
        for c in range(3):
            ss = 0.0
            for t0 in range(n_o):
                ss += S[t0 + lag, c] - S[t0, c]
            mu = ss * (1.0 / (float(n_sel) * float(n_o)))
            if D is not None:
                sd = 0.0
                for t0 in range(n_o):
                    sd += D[t0 + lag, c] - D[t0, c]
                mu = mu - sd * (1.0 / float(n_o))
            mean[k, c] = mu

    def pair(t0, t1, k):
        s = [0.0] * 21
        for a in atoms:
            ux, uy, uz = (v - m for v, m in zip(_disp(pos, D, t0, t1, a), mean[k]))
            s = [acc + v for acc, v in zip(s, _fourth_products(ux, uy, uz))]
        return s

    kappa, cov = np.zeros((K, 3, 3, 3, 3)), np.zeros((K, 3, 3))
    order = [(0, 0, 0, 0), (0, 0, 0, 1), (0, 0, 0, 2), (0, 0, 1, 1), (0, 0, 1, 2), (0, 0, 2, 2), (0, 1, 1, 1),
             (0, 1, 1, 2), (0, 1, 2, 2), (0, 2, 2, 2), (1, 1, 1, 1), (1, 1, 1, 2), (1, 1, 2, 2), (1, 2, 2, 2),
             (2, 2, 2, 2)]
    for k, s in enumerate(ordered_pair_sums(T, lags, pair, 21, P)):
        if lags[k] == 0:
            continue
        inv = 1.0 / (float(T - lags[k]) * float(n_sel))
        xx, yy, zz, xy, xz, yz = (v * inv for v in s[:6])
        m = [v * inv for v in s[6:]]
        cov[k] = [[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]]
        kap = [
            ((-3 * xx) * xx) + m[0], ((-3 * xx) * xy) + m[1], ((-3 * xx) * xz) + m[2],
            ((-2 * xy) * xy) + (m[3] - xx * yy), ((-2 * xy) * xz) + (m[4] - yz * xx),
            ((-2 * xz) * xz) + (m[5] - zz * xx), ((-3 * yy) * xy) + m[6], ((-2 * xy) * yz) + (m[7] - yy * xz),
            ((-2 * xz) * yz) + (m[8] - xy * zz), ((-3 * zz) * xz) + m[9], ((-3 * yy) * yy) + m[10],
            ((-3 * yy) * yz) + m[11], ((-2 * yz) * yz) + (m[12] - yy * zz), ((-3 * zz) * yz) + m[13],
            ((-3 * zz) * zz) + m[14],
        ]
        for q in np.ndindex(3, 3, 3, 3):
            kappa[k][q] = kap[order.index(tuple(sorted(q)))]
    return kappa, mean, cov


# Trajectories on which the thread-count tests compare the compiled functions
# bit for bit with the ordered evaluations above, for every plan: log-spaced
# lags (several units per chunk), and more lags than one unit spans.
PLAN_CASES = {"log-spaced": (200, 5, 24), "all-lags": (130, 2, None)}
PLAN_THREADS = [1, 2, 3, 8]


def plan_case(rng, name):
    """(pos, drift, lags, the lag list) of a PLAN_CASES entry: lags is the
    argument (None for every frame), the lag list the lags it stands for."""
    T, N, n_lags = PLAN_CASES[name]
    pos = rng.normal(size=(T, N, 3)).cumsum(axis=0)
    drift = rng.normal(size=(T, 3)).cumsum(axis=0)
    if n_lags is None:
        return pos, drift, None, list(range(T))
    lags = np.unique(np.round(np.geomspace(1, T - 1, n_lags)).astype(np.int32))
    return pos, drift, lags, list(lags)

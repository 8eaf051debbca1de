"""Plain NumPy pieces of the pair functions' geometry, used as references by the
pair-histogram and four-point tests: the mode table, the fractional wrap, both
shell-measure formulas, the Wigner-Seitz radius, plane spacings, the image reach,
the squared distances of the minimum image and of the search over the reach box
in the written evaluation orders, the nearest image of plain brute-force references,
and exact counts on ill-conditioned cells."""
import bisect
import functools
import itertools
import math
from fractions import Fraction as Fr

import numpy as np

# mode_int -> selected lattice axes
AXES = {1: (0, 1, 2), 2: (0, 1), 3: (0, 2), 4: (1, 2), 5: (0,), 6: (1,), 7: (2,)}


def wrap(f):
    """f - floor(f), kept below 1 (a tiny negative f gives the largest double below 1)."""
    w = np.asarray(f, dtype=np.float64) - np.floor(f)
    return np.where(w >= 1.0, np.nextafter(1.0, 0.0), w)


def shells(dims, dr, nbins):
    """Shell measures with the outer edge r + dr, r = b dr (vhf_self, vhf_distinct, g4)."""
    r = np.arange(nbins) * dr
    if dims == 3:
        return ((r + dr) * (r + dr) * (r + dr) - r * r * r) * ((np.pi * 4) / 3)
    if dims == 2:
        return ((r + dr) * (r + dr) - r * r) * np.pi
    return np.full(nbins, 2 * dr)


def shells_bin_edges(dims, dr, nbins):
    """Shell measures with both edges multiples of dr (rdf)."""
    x0 = np.arange(nbins, dtype=np.float64) * dr
    x1 = np.arange(1, nbins + 1, dtype=np.float64) * dr
    if dims == 3:
        return ((x1 * x1) * x1 - (x0 * x0) * x0) * 4.1887902047863905
    if dims == 2:
        return (x1 * x1 - x0 * x0) * 3.141592653589793
    return np.full(nbins, dr + dr)


def metric(H, axes):
    rows = np.asarray(H, dtype=np.float64)[list(axes)]
    return rows @ rows.T


def rho_ws(H, axes, span=4):
    """Half the shortest lattice vector of the subspace, over small integer combinations."""
    G = metric(H, axes)
    v = np.array([n for n in itertools.product(range(-span, span + 1), repeat=len(axes)) if any(n)], np.float64)
    return 0.5 * np.sqrt(np.einsum("vk,kl,vl->v", v, G, v).min())


def half_spacing(H, axes):
    """Half the smallest spacing of the lattice planes of the subspace."""
    return 0.5 / np.sqrt(np.diag(np.linalg.inv(metric(H, axes)))).max()


def image_reach(H, axes, r_max):
    """ceil(rn_k r_max + 1e-12) per selected axis."""
    rn = np.sqrt(np.diag(np.linalg.inv(metric(H, axes))))
    return np.ceil(rn * r_max + 1e-12).astype(np.int64)


def upper_form(G, e):
    """d^T G d in the minimum-image order: squares first, then the cross terms."""
    if len(G) == 3:
        d0, d1, d2 = e[..., 0], e[..., 1], e[..., 2]
        return (((((G[0][0] * (d0 * d0) + G[1][1] * (d1 * d1)) + G[2][2] * (d2 * d2)) + ((2.0 * d0) * d1) * G[0][1])
                 + ((2.0 * d0) * d2) * G[0][2]) + ((2.0 * d1) * d2) * G[1][2])
    if len(G) == 2:
        d0, d1 = e[..., 0], e[..., 1]
        return (G[0][0] * (d0 * d0) + ((2.0 * d0) * d1) * G[0][1]) + G[1][1] * (d1 * d1)
    d0 = e[..., 0]
    return G[0][0] * (d0 * d0)


def full_form(G, u):
    """The nine-entry form of the image search of vhf_distinct and g4."""
    if len(G) == 3:
        a, b, c = u[..., 0], u[..., 1], u[..., 2]
        return ((a * (G[0][2] * c + (G[0][0] * a + G[0][1] * b)) + b * (G[1][2] * c + (G[1][0] * a + G[1][1] * b)))
                + c * (G[2][2] * c + (G[2][0] * a + G[2][1] * b)))
    if len(G) == 2:
        a, b = u[..., 0], u[..., 1]
        return a * (G[0][0] * a + G[0][1] * b) + b * (G[1][0] * a + G[1][1] * b)
    return (G[0][0] * u[..., 0]) * u[..., 0]


def box_search(G, d, reach, full=True):
    """Minimum over every shift |n_k| <= reach_k of the form of the differences d (..., dims):
    u = n + d in the nine-entry form from +inf (full), or d - n in the minimum-image form
    from 1e300."""
    best = np.full(d.shape[:-1], np.inf if full else 1e300)
    for n in itertools.product(*[range(-int(r), int(r) + 1) for r in reach]):
        n = np.array(n, np.float64)
        best = np.fmin(best, full_form(G, n + d) if full else upper_form(G, d - n))
    return best


def nearest_form(G, d, r_max):
    """For differences d (..., dims) of wrapped fractional coordinates (components in (-1, 1)), the
    smallest form e^T G e over the images e = d + n (n integer) that can lie closer than r_max: such
    an image has |e_k| < r_max rn_k (rn_k the reciprocal norm of axis k), so |n_k| <= ceil(r_max rn_k),
    rn taken 1e-9 larger for its own rounding. Values of r_max^2 or more only bound the distance.
    Each form is summed as np.einsum("...k,kl,...l") sums it, (e_k G_kl) e_l for k, then l; one
    shift at a time, so that the memory is that of d."""
    G = np.asarray(G, np.float64)
    reach = np.ceil(r_max * (np.sqrt(np.diag(np.linalg.inv(G))) * (1 + 1e-9))).astype(np.int64)
    best = np.full(d.shape[:-1], np.inf)
    for n in itertools.product(*[range(-int(r), int(r) + 1) for r in reach]):
        e = d + np.array(n, np.float64)
        q = np.zeros(d.shape[:-1])
        for k in range(len(G)):
            for l in range(len(G)):
                q += (e[..., k] * G[k, l]) * e[..., l]
        np.minimum(best, q, out=best)
    return best


# ------------------------------------------------- exact counts on ill-conditioned cells
#
# Every finite double is an integer over a power of two. The metric the pair functions form in
# doubles is G = Gi / 2^g with an integer matrix Gi, a frame's fractional differences are D / 2^c
# with integer D, so every image and every squared distance below is an integer over a known
# power of two: the reference is exact integer arithmetic, reduced once per cell.


def _dyadic(values):
    """(integers, e) with values[i] == integers[i] / 2^e exactly (finite doubles)."""
    ratios = [float(v).as_integer_ratio() for v in values]
    e = max(d.bit_length() - 1 for _, d in ratios)
    return [n << (e - (d.bit_length() - 1)) for n, d in ratios], e


def _exact_lll(G):
    """LLL (delta 0.99) of the rational Gram matrix G: (U, U^T G U), U's columns the reduced basis."""
    d = len(G)
    U = [[Fr(int(i == j)) for j in range(d)] for i in range(d)]

    def gram_schmidt():
        Gr = [[sum(U[a][i] * G[a][b] * U[b][j] for a in range(d) for b in range(d)) for j in range(d)]
              for i in range(d)]
        mu = [[Fr(0)] * d for _ in range(d)]
        B = [Fr(0)] * d
        for i in range(d):
            for j in range(i):
                mu[i][j] = (Gr[i][j] - sum(mu[j][l] * mu[i][l] * B[l] for l in range(j))) / B[j]
            B[i] = Gr[i][i] - sum(mu[i][l] ** 2 * B[l] for l in range(i))
            assert B[i] > 0, "metric not positive definite"
        return Gr, mu, B

    k = 1
    while k < d:
        for j in range(k - 1, -1, -1):
            q = round(gram_schmidt()[1][k][j])
            for a in range(d):
                U[a][k] -= q * U[a][j]
        _, mu, B = gram_schmidt()
        if B[k] < (Fr(99, 100) - mu[k][k - 1] ** 2) * B[k - 1]:
            for a in range(d):
                U[a][k], U[a][k - 1] = U[a][k - 1], U[a][k]
            k = max(k - 1, 1)
        else:
            k += 1
    return U, gram_schmidt()[0]


def _exact_inverse(M):
    d = len(M)
    A = [[Fr(x) for x in r] + [Fr(int(i == j)) for j in range(d)] for i, r in enumerate(M)]
    for c in range(d):
        p = next(r for r in range(c, d) if A[r][c] != 0)
        A[c], A[p] = A[p], A[c]
        A[c] = [x / A[c][c] for x in A[c]]
        for r in range(d):
            if r != c:
                A[r] = [x - A[r][c] * y for x, y in zip(A[r], A[c])]
    return [r[d:] for r in A]


def _floor_sqrt(x):
    """floor(sqrt(x)) of a non-negative rational."""
    return math.isqrt(math.floor(x))


class ExactLattice:
    """The lattice of the metric G the pair functions form in doubles, taken exactly: G = Gi / 2^g,
    reduced once (Gr = U^T Gi U, U unimodular, so the integer shifts M of reduced coordinates are
    exactly the lattice shifts U M). A squared length is the integer Q = Z^T Gr Z of reduced
    coordinates Z / 2^c, worth Q / 2^(g + 2c)."""

    def __init__(self, H, axes):
        self.axes = tuple(axes)
        rows = np.asarray(H, np.float64)[list(axes)]
        self.Gf = np.array([[(a[0] * b[0] + a[1] * b[1]) + a[2] * b[2] for b in rows] for a in rows])
        self.d = d = len(axes)
        flat, self.g = _dyadic(self.Gf.ravel())
        Gi = [flat[d * i:d * i + d] for i in range(d)]
        U, Gr = _exact_lll(Gi)
        self.U = [[int(x) for x in r] for r in U]
        self.Ui = [[int(x) for x in r] for r in _exact_inverse(self.U)]
        self.Gr = [[int(x) for x in r] for r in Gr]
        # z_k^2 <= (z^T Gr z) (Gr^-1)_kk: the reach of one reduced coordinate at a given length
        self.Gri = [r[k] for k, r in enumerate(_exact_inverse(self.Gr))]

    def images_within(self, Y, c, limit):
        """(Q, Z) of every image Z = Y + 2^c M (integer shifts M) whose reduced coordinates each
        allow Q <= limit (a rational, in the units of Q): a set holding every image with Q <= limit."""
        ranges = []
        for k in range(self.d):
            s = _floor_sqrt(limit * self.Gri[k])  # |Z_k| <= s
            ranges.append(range(-((s + Y[k]) >> c), ((s - Y[k]) >> c) + 1))
        out = []
        for M in itertools.product(*ranges):
            Z = [Y[k] + (M[k] << c) for k in range(self.d)]
            out.append((sum(self.Gr[i][j] * Z[i] * Z[j] for i in range(self.d) for j in range(self.d)), Z))
        return out

    def rho_ws(self):
        """Half the length of a shortest nonzero vector."""
        Q = min(q for q, Z in self.images_within([0] * self.d, 0, min(self.Gr[k][k] for k in range(self.d))) if any(Z))
        return 0.5 * (Q / (1 << self.g)) ** 0.5


def exact_pair_bins(L, frac, R, edges, pairs, full=True):
    """Bins (edges[b] <= d < edges[b + 1], d < R) of the exact nearest-image distances of the given
    (i, j) pairs of one frame of fractional coordinates, in the lattice L (an ExactLattice). Asserts
    that the pair functions' own form in doubles (the nine-entry one with `full`, else the
    minimum-image order) is exact at every counted image and that no distance lies on an edge, so
    that the count is also that of the documented formula."""
    d = L.d
    flat, c = _dyadic(np.asarray(frac, np.float64).ravel())
    F = [flat[3 * i:3 * i + 3] for i in range(len(frac))]
    scale = 1 << (L.g + 2 * c)  # Q / scale is a squared length
    R2 = Fr(R) ** 2 * scale
    e2 = [Fr(float(e)) ** 2 * scale for e in edges]
    hist = np.zeros(len(edges) - 1, np.int64)
    for i, j in pairs:
        D = [F[j][a] - F[i][a] for a in L.axes]
        Y = [sum(L.Ui[k][l] * D[l] for l in range(d)) for k in range(d)]
        # R < rho_WS: at most one image lies within R, and it is among these
        Q, Z = min(L.images_within(Y, c, R2), default=(None, None), key=lambda image: image[0])
        if Q is None or Q > R2:
            continue
        assert Q != R2 and Q not in e2, "a distance on a bin edge"
        uf = np.array([sum(L.U[k][l] * Z[l] for l in range(d)) / (1 << c) for k in range(d)])
        got = full_form(L.Gf, uf) if full else upper_form(L.Gf, uf)
        assert Fr(float(got)) == Fr(Q, scale), "the form in doubles is not exact at this image"
        b = bisect.bisect_right(e2, Q) - 1
        if b < len(hist):
            hist[b] += 1
    return hist


def _ill_cell(T, H0):
    T = np.asarray(T, np.int64)
    return (T.astype(np.float64) @ np.asarray(H0, np.float64)), T


def _shear(s, L=4.0):
    return _ill_cell(np.eye(3), [[L, 0, 0], [s, L, 0], [0, 0, L]])


# Regular lattices in bases far from reduced, with exact (integer or dyadic) cells: name ->
# (cell H = T H0, unimodular T, the H0 axis along which the cell is short or None, cut-off as a
# fraction of rho_WS). The fractional positions of such a cell are exact dyadic rationals.
ILL_CELLS = {
    "one vector 2^-17 shorter, coefficients 4e6": (
        *_ill_cell([[1, 0, 0], [4_000_000, 1, 0], [28_000_000, 3, 1]], np.diag([2.5 * 2.0**-17, 2.5, 2.5])), 0, 0.913),
    "one vector 2^-16 shorter, coefficients 1e3": (
        *_ill_cell([[1, 986, 0], [0, 1, 0], [0, 5, 1]], np.diag([4.0, 4.0 * 2.0**-16, 4.0])), 1, 0.913),
    "shear 2^7": (*_shear(2.0**7), None, 0.957),
    "shear 2^14": (*_shear(2.0**14), None, 0.957),
    "shear 2^20": (*_shear(2.0**20), None, 0.957),
    "shear 2^26 of L = 2^6": (*_shear(2.0**26, 64.0), None, 0.957),
    "nearly coplanar": (*_ill_cell([[1, 0, 0], [0, 1, 0], [1, 1, 1]], np.diag([4.0, 4.0, 2.0**-8])), 2, 0.913),
    "edges 2^-20 to 2^20": (*_ill_cell([[1, 0, 0], [0, 1, 0], [0, 0, 1]], np.diag([2.0**-20, 1.0, 2.0**20])), 0, 0.913),
    "unimodular, coefficients 2^16 (determinant in doubles 0 or below)": (
        *_ill_cell([[1, 0, 0], [2**14, 1, 0], [2**13, 2**10, 1]], np.eye(3) * 4.0), None, 0.957),
    "unimodular, coefficients 2^18 (a shortest vector's form in doubles 0)": (
        *_ill_cell(np.array([[1, 2**6, 0], [0, 1, 0], [0, 0, 1]]) @ np.array([[1, 0, 0], [2**8, 1, 0], [0, 2**4, 1]]),
                   np.eye(3) * 4.0), None, 0.957),
    "unimodular, coefficients 2^20": (
        *_ill_cell(np.array([[1, 0, 0], [0, 1, 0], [2**20, 0, 1]]) @ np.array([[1, 0, 0], [1, 1, 0], [0, 0, 1]]),
                   np.eye(3) * 4.0), None, 0.957),
}


# Cells whose minimum-image form (rdf's order) rounds at every image of the 1/64 grid.
FULL_FORM_ONLY = {"unimodular, coefficients 2^16 (determinant in doubles 0 or below)",
                  "unimodular, coefficients 2^18 (a shortest vector's form in doubles 0)"}


def ill_cell_positions(rng, T, short_axis, n, frames=1):
    """(frames, n, 3) dyadic fractional coordinates of the cell T H0: points on the 1/64 grid of
    H0, clustered on two values of the axes other than a short one, mapped through T^-1."""
    f0 = rng.integers(0, 64, size=(frames, n, 3)) / 64.0
    if short_axis is not None:
        for k in range(3):
            if k != short_axis:
                f0[..., k] = rng.integers(0, 2, size=(frames, n)) / 2.0
    Ti = np.round(np.linalg.inv(T)).astype(np.int64)
    assert (Ti @ T == np.eye(3, dtype=np.int64)).all()
    return f0 @ Ti.astype(np.float64)


@functools.lru_cache(maxsize=None)
def ill_cell_lattice(name):
    """The ExactLattice of one ILL_CELLS cell, reduced once for every case that uses it."""
    return ExactLattice(ILL_CELLS[name][0], (0, 1, 2))


@functools.lru_cache(maxsize=None)
def ill_cell_case(name, n, frames, full=True):
    """One ILL_CELLS case: (positions (frames, n, 3), cells (frames, 3, 3), cut-off R, nbins, dr,
    exact bins of the unordered pairs i < j summed over the frames). Positions are drawn again
    (from a fixed seed) until no distance lies on a bin edge and the form in doubles (exact_pair_bins
    with `full`) is exact."""
    H, T, short, frac = ILL_CELLS[name]
    L = ill_cell_lattice(name)
    R = frac * L.rho_ws()
    nbins = 8
    dr = R / nbins
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
    rng = np.random.default_rng(11)
    for _ in range(50):
        pos = ill_cell_positions(rng, T, short, n, frames)
        try:
            want = sum(exact_pair_bins(L, wrap(p), R, [b * dr for b in range(nbins + 1)], pairs, full) for p in pos)
        except AssertionError:
            continue
        return pos, np.repeat(H[None], frames, 0), R, nbins, dr, want
    raise AssertionError(f"no well-posed positions for {name}")

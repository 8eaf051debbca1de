"""Plain NumPy pieces of the pair functions' geometry, used as references by the
pair-histogram and four-point tests: the mode table, the fractional wrap, both
shell-measure formulas, the Wigner-Seitz radius, plane spacings, the image reach,
and the squared distances of the minimum image and of the search over the reach box
in the written evaluation orders."""
import itertools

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

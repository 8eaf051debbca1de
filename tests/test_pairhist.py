"""pairhist.rdf against a brute-force evaluation over all pairs and periodic images."""
import itertools
import math

import numpy as np
import pytest

from pairs_reference import (AXES, FULL_FORM_ONLY, ILL_CELLS, ill_cell_case, box_search, half_spacing, image_reach, metric, rho_ws,
                             shells_bin_edges, upper_form, wrap)
from support import assert_same_bits, memory_error_text, misaligned, run_limited
from velmora import pairhist

MODES = AXES

CUBIC = np.eye(3) * 10.0
TRICLINIC = np.array([[10.0, 0.0, 0.0], [4.5, 9.0, 0.0], [-3.0, 2.5, 8.5]])
SHEARED = np.array([[10.0, 0.0, 0.0], [17.0, 6.0, 0.0], [-13.0, 4.0, 5.0]])  # cut-offs beyond a plane spacing


def dot(u, v):
    return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]


def measure(H, axis):
    rows = [H[k] for k in axis]
    if len(rows) == 3:
        return abs(float(np.linalg.det(H)))
    if len(rows) == 2:
        return float(np.linalg.norm(np.cross(rows[0], rows[1])))
    return math.sqrt(dot(rows[0], rows[0]))


def reference(posA, posB, cell, cell_static, same, start, stop, dr, nbins, mode, frame_stride=1, images=2):
    """All pairs, all images |n_k| <= images: the minimum of the metric form, binned."""
    axis = MODES[mode]
    T, NA, NB = posA.shape[0], posA.shape[1], posB.shape[1]
    R = nbins * dr
    frames = range(max(start, 0), min(stop, T), frame_stride)
    npairs = max(NB - 1.0, 0.0) * (NA * 0.5) if same else float(NA) * NB
    shell = shells_bin_edges(len(axis), dr, nbins)
    counts = np.zeros(nbins, np.int64)
    denom = np.zeros(nbins)
    if same:
        pair_mask = np.triu(np.ones((NA, NB), bool), k=1)
    else:
        pair_mask = np.ones((NA, NB), bool)
    for t in frames:
        H = cell[0] if cell_static else cell[t]
        m = measure(H, axis)
        if not cell_static:
            if not m > 0:
                continue
            denom += shell * (npairs / m)
        G = [[dot(H[i], H[j]) for j in axis] for i in axis]
        a = wrap(posA[t][:, axis].astype(np.float64))
        b = wrap(posB[t][:, axis].astype(np.float64))
        d = b[None, :, :] - a[:, None, :]
        best = np.full((NA, NB), np.inf)
        for n in itertools.product(range(-images, images + 1), repeat=len(axis)):
            best = np.minimum(best, upper_form(G, d - np.array(n, np.float64)))
        d2 = best[pair_mask]
        d2 = d2[d2 < R * R]
        q = np.floor(np.sqrt(d2) / dr)
        q = q[q < nbins].astype(np.int64)
        counts += np.bincount(q, minlength=nbins)
    if cell_static:
        denom = (shell * (npairs / measure(cell[0], axis))) * len(frames)
    return counts, denom


def check(args, kwargs, images=2):
    counts, denom = pairhist.rdf(*args, **kwargs)
    posA, posB, cell, cell_static, same, start, stop, _r_max, dr, nbins, mode = args
    ref_c, ref_d = reference(posA, posB, cell, cell_static, same, start, stop, dr, nbins, mode,
                             kwargs.get("frame_stride", 1), images)
    assert counts.dtype == np.float64 and denom.dtype == np.float64
    assert counts.shape == (nbins,) and denom.shape == (nbins,)
    np.testing.assert_array_equal(counts, ref_c)
    np.testing.assert_allclose(denom, ref_d, rtol=1e-13)
    return counts, denom


def frames_of(rng, T, N, dtype, spread=1.0):
    """Fractional coordinates, some outside [0, 1) (wrapped by the kernel)."""
    return (rng.random((T, N, 3)) * spread - (spread - 1.0) / 2).astype(dtype)


def cells_of(base, T, rng, changing):
    if not changing:
        return base[None].copy()
    return np.stack([base * (1.0 + 0.05 * rng.random()) for _ in range(T)])


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("same", [True, False])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("changing", [False, True])
@pytest.mark.parametrize("base", [CUBIC, TRICLINIC, SHEARED], ids=["cubic", "triclinic", "sheared"])
def test_matches_brute_force(rng, mode, same, dtype, changing, base):
    T, N = 3, 40
    posA = frames_of(rng, T, N, dtype, spread=1.4)
    posB = posA if same else frames_of(rng, T, N + 7, dtype)
    cell = cells_of(base, T, rng, changing)
    # cut-offs below half the smallest spacing (plain minimum image) and up to rho_WS (image search)
    rho = rho_ws(base, MODES[mode])
    for R in (0.6 * rho, 0.97 * rho):
        nbins = 16
        images = int(image_reach(base, MODES[mode], R).max()) + 1
        check((posA, posB, cell, not changing, same, 0, T, R, R / nbins, nbins, mode), {}, images=images)


@pytest.mark.parametrize("mode", [1, 2, 4])
@pytest.mark.parametrize("base", [CUBIC, TRICLINIC], ids=["cubic", "triclinic"])
def test_grid_with_many_cells(rng, mode, base):
    """Enough atoms for a grid with pruned cell pairs; the grid finds every pair."""
    T, N = 2, 600
    posA = frames_of(rng, T, N, np.float64)
    cell = cells_of(base, T, rng, True)
    for R in (0.9, 2.0):
        check((posA, posA, cell, False, True, 0, T, R, R / 20, 20, mode), {}, images=1)
        check((posA, posA[:, :300].copy(), cell, False, False, 0, T, R, R / 20, 20, mode), {}, images=1)


@pytest.mark.parametrize("base", [CUBIC, TRICLINIC], ids=["cubic", "triclinic"])
def test_grid_finer_cells(rng, base):
    """Cells narrower than the cut-off, searched several cells to each side."""
    pos = frames_of(rng, 1, 4000, np.float64)
    for mode in (1, 2):
        check((pos[:, :500].copy(), pos, base[None], True, False, 0, 1, 3.3, 3.3 / 25, 25, mode), {}, images=1)
        # every unordered pair once: half the ordered pairs of the group with itself, less the self pairs
        same = pairhist.rdf(pos, pos, base[None], True, True, 0, 1, 3.3, 3.3 / 25, 25, mode)[0]
        ordered = pairhist.rdf(pos, pos, base[None], True, False, 0, 1, 3.3, 3.3 / 25, 25, mode)[0]
        ordered[0] -= pos.shape[1]
        np.testing.assert_array_equal(2 * same, ordered)


def test_same_with_different_groups(rng):
    """same=True pairs A atom i with B atom j > i, also when the groups' coordinates differ."""
    T, N = 2, 500
    posA = frames_of(rng, T, N, np.float64)
    posB = posA + rng.normal(scale=0.01, size=posA.shape)
    check((posA, posB, CUBIC[None], True, True, 0, T, 2.0, 0.1, 20, 1), {}, images=1)


@pytest.mark.parametrize("start,stop,frame_stride,n_threads", [
    (0, 10, 1, 1), (0, 10, 1, 3), (0, 10, 3, 3), (-5, 7, 2, 4), (2, 99, 1, 8), (3, 4, 1, 8), (0, 10, 2**63 - 1, 2),
])
@pytest.mark.parametrize("changing", [False, True])
def test_frames_and_threads(rng, start, stop, frame_stride, n_threads, changing):
    T, N = 10, 60
    posA = frames_of(rng, T, N, np.float64)
    cell = cells_of(TRICLINIC, T, rng, changing)
    args = (posA, posA, cell, not changing, True, start, stop, 1.0, 0.2, 20, 1)
    counts, denom = check(args, {"n_threads": n_threads, "frame_stride": frame_stride})
    c1, d1 = pairhist.rdf(*args, n_threads=1, frame_stride=frame_stride)
    np.testing.assert_array_equal(counts, c1)
    np.testing.assert_allclose(denom, d1, rtol=1e-14)
    again = pairhist.rdf(*args, n_threads=n_threads, frame_stride=frame_stride)
    np.testing.assert_array_equal(again[1], denom)  # bit-identical for one thread count


def even_chunks(n, k):
    """The even split of n units into k chunks: [begin, end) ranges."""
    k = min(n, k)
    q, r = divmod(n, k)
    edges = np.cumsum([0] + [q + 1 if i < r else q for i in range(k)])
    return list(zip(edges[:-1], edges[1:]))


def chunk_denominators(cell, mode, frames, shell, npairs, P):
    """A changing cell's denominators: frame sums within each chunk of the even split into
    min(frames, P) chunks, the chunk sums added in chunk order."""
    total = np.zeros(len(shell))
    for b, e in even_chunks(len(frames), P):
        acc = np.zeros(len(shell))
        for t in frames[b:e]:
            acc += shell * (npairs / measure_of_subspace(cell[t], MODES[mode]))
        total = total + acc
    return total


def measure_of_subspace(H, axis):
    """The volume as the triple product of the rows (area and length as measure())."""
    if len(axis) < 3:
        return measure(H, axis)
    a, b, c = H
    return abs((a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]))
               + a[2] * (b[0] * c[1] - b[1] * c[0]))


# One frame of some 66000 atoms, enough for 8 threads to share it: (cell, mode, cut-off, bins).
# The sheared cell's c axis is 3 long, so the cut-off 1.5 is its rho_WS: image search.
ONE_FRAME = {
    "cubic": (np.eye(3) * 40.0, 1, 1.5, 30),
    "sheared, image search": (np.array([[60.0, 0.0, 0.0], [20.0, 60.0, 0.0], [0.0, 0.0, 3.0]]), 1, 1.5, 15),
    "triclinic plane": (TRICLINIC * 6.0, 2, 1.2, 12),
}
GROUPS = ["same array", "same array, every pair", "same, two arrays", "A and B", "float32"]


@pytest.mark.parametrize("case", list(ONE_FRAME))
@pytest.mark.parametrize("groups", GROUPS)
@pytest.mark.parametrize("cell_static", [True, False])
def test_one_frame_thread_counts_bit_for_bit(rng, case, groups, cell_static):
    """One frame: its atoms shared among 2, 3 and 8 threads give the counts and the
    denominators of one thread, bit for bit."""
    H, mode, R, nbins = ONE_FRAME[case]
    pos = rng.random((1, 66_000, 3))
    posA, posB, same = pos, pos, groups != "same array, every pair"
    if groups == "same, two arrays":
        posB = pos.copy()
    elif groups == "A and B":
        posB, same = rng.random((1, 40_000, 3)), False
    elif groups == "float32":
        posA = posB = pos.astype(np.float32)
    args = (posA, posB, H[None], cell_static, same, 0, 1, 1.0, R / nbins, nbins, mode)
    results = [pairhist.rdf(*args, n_threads=n) for n in (1, 2, 3, 8)]
    assert results[0][0].sum() > 0
    for got in results[1:]:
        assert_same_bits(got, results[0])


@pytest.mark.parametrize("n_threads", [1, 2, 3, 8])
def test_one_frame_matches_brute_force_on_every_thread_count(rng, n_threads):
    pos = frames_of(rng, 1, 300, np.float64, spread=1.4)
    for base, R in ((TRICLINIC, 3.0), (SHEARED, 0.97 * rho_ws(SHEARED, MODES[1]))):
        images = int(image_reach(base, MODES[1], R).max()) + 1
        check((pos, pos, base[None], True, True, 0, 1, 1.0, R / 20, 20, 1), {"n_threads": n_threads}, images=images)


@pytest.mark.parametrize("n_threads", [1, 2, 3, 8])
def test_few_large_frames(rng, n_threads):
    """Frames of 20000 atoms: whole frames while every thread has one, the rest shared
    among the threads. The counts are those of one thread; the denominators are the sums
    over the chunks of the even split, in chunk order."""
    T, N, nbins, R = 3, 20_000, 20, 1.6
    pos = rng.random((T, N, 3))
    cell = np.stack([CUBIC * (2.6 + 0.1 * t) for t in range(T)])
    counts, denom = pairhist.rdf(pos, pos, cell, False, True, 0, T, 1.0, R / nbins, nbins, 1, n_threads=n_threads)
    one = pairhist.rdf(pos, pos, cell, False, True, 0, T, 1.0, R / nbins, nbins, 1)
    assert_same_bits([counts], [one[0]])
    shell = shells_bin_edges(3, R / nbins, nbins)
    want = chunk_denominators(cell, 1, list(range(T)), shell, (N - 1.0) * (N * 0.5), n_threads)
    assert_same_bits([denom], [want])


def test_static_cell_with_t_rows_uses_row_zero(rng):
    T, N = 3, 50
    posA = frames_of(rng, T, N, np.float64)
    cell = np.stack([CUBIC, CUBIC * 2, CUBIC * 3])
    got = pairhist.rdf(posA, posA, cell, True, True, 0, T, 1.0, 0.25, 16, 1)
    want = pairhist.rdf(posA, posA, CUBIC[None], True, True, 0, T, 1.0, 0.25, 16, 1)
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


def test_changing_cell_skips_zero_frame(rng):
    T, N = 4, 40
    posA = frames_of(rng, T, N, np.float64)
    cell = np.stack([CUBIC] * T)
    cell[2] = 0.0
    counts, denom = check((posA, posA, cell, False, True, 0, T, 1.0, 0.25, 16, 1), {})
    keep = [0, 1, 3]
    c3, d3 = pairhist.rdf(posA[keep].copy(), posA[keep].copy(), cell[keep].copy(), False, True, 0, 3, 1.0, 0.25, 16, 1)
    np.testing.assert_array_equal(counts, c3)
    np.testing.assert_allclose(denom, d3, rtol=1e-14)


def test_ideal_gas(rng):
    T, N = 4, 3000
    pos = rng.random((T, N, 3))
    counts, denom = pairhist.rdf(pos, pos, CUBIC[None], True, True, 0, T, 1.0, 0.1, 30, 1, n_threads=2)
    g = counts / denom
    np.testing.assert_allclose(g[5:], 1.0, atol=0.06)
    assert abs(counts.sum() / denom.sum() - 1.0) < 0.01


@pytest.mark.parametrize("same", [True, False])
def test_simple_cubic_shells(same):
    n = 8  # 8 x 8 x 8 sites, spacing 1 in a cubic cell of edge 8
    grid = np.stack(np.meshgrid(*[np.arange(n)] * 3, indexing="ij"), axis=-1).reshape(-1, 3) / n
    pos = grid[None].astype(np.float64)
    cell = (np.eye(3) * n)[None]
    dr, nbins = 0.01, 220  # up to the fourth shell at 2; the fifth lies at sqrt(5)
    counts, _ = pairhist.rdf(pos, pos, cell, True, same, 0, 1, 1.0, dr, nbins, 1)
    N = n ** 3
    factor = 0.5 if same else 1.0
    expected = {0.0: 0 if same else N, 1.0: 6 * N * factor, math.sqrt(2): 12 * N * factor,
                math.sqrt(3): 8 * N * factor, 2.0: 6 * N * factor}
    nonzero = np.nonzero(counts)[0]
    assert [int(np.floor(r / dr)) for r in expected if expected[r] > 0] == list(nonzero)
    for r, c in expected.items():
        if c:
            assert counts[int(np.floor(r / dr))] == c
    assert counts[int(np.floor(1.0 / dr))] == (6 * N) * factor  # first shell at the lattice spacing


@pytest.mark.parametrize("mode", [1, 5])
@pytest.mark.parametrize("nbins,dr,ok", [(49, 0.1, True), (1, 4.9, True), (50, 0.1, True), (1, 5.0, True),
                                         (51, 0.1, False), (1, 5.0001, False)])
def test_wigner_seitz_cubic(rng, mode, nbins, dr, ok):
    pos = frames_of(rng, 1, 30, np.float64)
    args = (pos, pos, CUBIC[None], True, True, 0, 1, 1.0, dr, nbins, mode)
    if ok:
        check(args, {})
    else:
        with pytest.raises(ValueError) as e:
            pairhist.rdf(*args)
        R = nbins * dr
        assert str(e.value) == (f"RDF requires r_max <= rho_WS=5 for the selected periodic subspace; "
                                f"got r_max={R:.12g}.")


@pytest.mark.parametrize("R,ok", [(0.4, True), (0.45, True), (0.5, True), (0.6, False)])
def test_sixty_degree_plane(rng, R, ok):
    cell = np.array([[[1.0, 0.0, 0.0], [0.5, math.sqrt(3) / 2, 0.0], [0.0, 0.0, 3.0]]])
    pos = frames_of(rng, 1, 40, np.float64)
    args = (pos, pos, cell, True, True, 0, 1, 1.0, R / 10, 10, 2)
    if ok:
        check(args, {}, images=3)
    else:
        with pytest.raises(ValueError, match=r"^RDF requires r_max <= rho_WS=0.5 for the selected periodic "
                                             r"subspace; got r_max=0.6.$"):
            pairhist.rdf(*args)


def test_sheared_cell_is_regular(rng):
    """b = (100, 1, 0): the unit cube's lattice, once far from reduced."""
    cell = np.array([[[1.0, 0.0, 0.0], [100.0, 1.0, 0.0], [0.0, 0.0, 1.0]]])
    sheared = frames_of(rng, 1, 200, np.float64)
    cart = sheared[0] @ cell[0]
    cube = (cart - np.floor(cart))[None]
    got = pairhist.rdf(sheared, sheared, cell, True, True, 0, 1, 1.0, 0.05, 9, 1)
    want = pairhist.rdf(cube, cube, np.eye(3)[None], True, True, 0, 1, 1.0, 0.05, 9, 1)
    # the same pairs, up to distances within rounding of a bin edge
    assert np.abs(got[0] - want[0]).sum() <= 2
    assert got[0].sum() == want[0].sum()


def test_pair_at_cutoff_not_counted():
    pos = np.array([[[0.0, 0.0, 0.0], [0.25, 0.0, 0.0]]])  # 2.5 apart
    counts, _ = pairhist.rdf(pos, pos, CUBIC[None], True, True, 0, 1, 1.0, 0.5, 5, 1)  # R = 2.5 exactly
    assert counts.sum() == 0
    counts, _ = pairhist.rdf(pos, pos, CUBIC[None], True, True, 0, 1, 1.0, 0.5, 6, 1)
    assert counts[5] == 1 and counts.sum() == 1


@pytest.mark.parametrize("dr", [1e-150, 1e-200])
def test_tiny_cutoff(rng, dr):
    """A cut-off far below the atom spacing: the grid size saturates; only coincident atoms pair up."""
    pos = rng.random((1, 300, 3))
    pos[0, 7] = pos[0, 3]
    pos[0, 9] = pos[0, 3]
    counts, _ = pairhist.rdf(pos, pos, CUBIC[None], True, True, 0, 1, 1.0, dr, 2, 1)
    # R = 2 dr; R^2 underflows to 0 for dr = 1e-200, and then nothing is below it
    assert list(counts) == ([3.0, 0.0] if dr == 1e-150 else [0.0, 0.0])


def test_one_atom_same_gives_zero():
    pos = np.zeros((2, 1, 3))
    counts, denom = pairhist.rdf(pos, pos, CUBIC[None], True, True, 0, 2, 1.0, 0.5, 4, 1)
    assert not counts.any() and not denom.any()


def test_results_are_new_arrays(rng):
    pos = frames_of(rng, 2, 10, np.float64)
    before = pos.copy()
    counts, denom = pairhist.rdf(pos, pos, CUBIC[None], True, True, 0, 2, 1.0, 0.5, 4, 1, n_threads=2)
    assert counts.flags.owndata and denom.flags.writeable
    np.testing.assert_array_equal(pos, before)


POS = np.zeros((3, 4, 3))
POS32 = POS.astype(np.float32)
CELL = np.stack([CUBIC] * 3)
GOOD = dict(posA=POS, posB=POS, cell=CELL, cell_static=False, same=True, start=0, stop=3, r_max=1.0, dr=0.5,
            nbins=4, mode_int=1)
WS = "RDF requires r_max <= rho_WS=5 for the selected periodic subspace; got r_max=8."

BAD = [
    (dict(posA=[[[0.0] * 3]]), ValueError,
     "posA must be a NumPy ndarray/memmap; implicit array conversion is not allowed."),
    (dict(posA=POS.astype(np.int32)), ValueError, "posA dtype must be float32 or float64"),
    (dict(posA=POS32), ValueError, "posB dtype must be float32."),
    (dict(posB=POS32), ValueError, "posB dtype must be float64."),
    (dict(cell=CELL.astype(np.float32)), ValueError, "cell dtype must be float64."),
    (dict(posB=np.zeros((3, 3, 4)).transpose(0, 2, 1)), ValueError, "posB must be C-contiguous (last stride mismatch)."),
    (dict(posA=np.array(1.0)), IndexError, None),
    (dict(start=3), RuntimeError, "Empty [start,stop)."),
    (dict(start=3, frame_stride=0), RuntimeError, "Empty [start,stop)."),
    (dict(frame_stride=0), RuntimeError, "frame_stride must be >= 1."),
    (dict(n_threads=0), ValueError, "n_threads must be >= 1"),
    (dict(posB=np.zeros((3, 4))), ValueError, "array has incorrect number of dimensions: 2; expected 3"),
    (dict(cell=np.zeros((3, 9))), ValueError, "array has incorrect number of dimensions: 2; expected 3"),
    (dict(posB=np.zeros((2, 4, 3))), RuntimeError, "T dimension mismatch."),
    (dict(posB=np.zeros((3, 4, 2))), RuntimeError, "Bad trailing dimensions."),
    (dict(cell=np.zeros((3, 3, 2))), RuntimeError, "Bad trailing dimensions."),
    (dict(cell=CELL[:2].copy(), cell_static=True), RuntimeError, "cell_static requires cell.shape(0) == 1 or T."),
    (dict(cell=CELL[:1].copy()), RuntimeError, "T dimension mismatch."),
    (dict(posB=np.zeros((3, 5, 3))), RuntimeError, "same=True requires identical A/B selection sizes."),
    (dict(r_max=0.0), RuntimeError, "r_max/dr must be positive."),
    (dict(r_max=float("nan")), RuntimeError, "r_max/dr must be positive."),
    (dict(dr=-1.0), RuntimeError, "r_max/dr must be positive."),
    (dict(nbins=0), RuntimeError, "nbins < 1."),
    (dict(mode_int=0), RuntimeError, "mode_int must be in {1..7}."),
    (dict(mode_int=8, n_threads=4), RuntimeError, "mode_int must be in {1..7}."),
    (dict(nbins=16), ValueError, WS),
    (dict(nbins=16, n_threads=3), ValueError, WS),
    (dict(dr=float("inf")), ValueError, "r_max must be a finite positive float"),
    (dict(cell=np.zeros((1, 3, 3)), cell_static=True), RuntimeError, "Bad cell metric det<=0."),
    (dict(cell=np.zeros((1, 3, 3)), cell_static=True, mode_int=2), RuntimeError, "Bad 2D metric det<=0."),
    (dict(cell=np.zeros((1, 3, 3)), cell_static=True, mode_int=6), RuntimeError, "Bad 1D metric <=0."),
    # flat cell whose metric determinant rounds to a tiny positive value
    (dict(cell=np.array([[[1.0, 0, 0], [0, 1.0, 0], [0.01, 0.03, 0]]]), cell_static=True), RuntimeError,
     "vol<=0 in cell_static."),
    (dict(cell=np.array([[[1.0, 0, 0], [2.0, 0, 0], [0, 0, 1.0]]]), cell_static=True, mode_int=2), RuntimeError,
     "Bad 2D metric det<=0."),
    (dict(cell=np.array([[[np.inf, 0, 0], [0, 1.0, 0], [0, 0, 1.0]]]), cell_static=True, mode_int=5), ValueError,
     "Degenerate periodic subspace"),
]


@pytest.mark.parametrize("override,exc,msg", BAD)
def test_bad_inputs(override, exc, msg):
    with pytest.raises(exc) as e:
        pairhist.rdf(**{**GOOD, **override})
    if msg is not None:
        assert str(e.value) == msg


def test_changing_cell_failure_from_earliest_chunk():
    """A frame that breaks the Wigner-Seitz limit fails the call from the chunk holding it."""
    pos = np.zeros((6, 4, 3))
    cell = np.stack([CUBIC] * 6)
    cell[4] = np.eye(3) * 3.0
    cell[1] = np.eye(3) * 2.0
    with pytest.raises(ValueError, match=r"rho_WS=1 for"):
        pairhist.rdf(pos, pos, cell, False, True, 0, 6, 1.0, 0.25, 8, 1, n_threads=3)
    with pytest.raises(ValueError, match=r"rho_WS=1.5 for"):
        pairhist.rdf(pos, pos, cell, False, True, 2, 6, 1.0, 0.25, 8, 1, n_threads=2)


def box_reference_counts(pos, H, axes, R, dr, nbins):
    """Counts of every unordered pair of one frame: the minimum image below half a plane
    spacing, else the search over every shift of the reach box (rdf's form, from 1e300)."""
    G = metric(H, axes)
    a = wrap(pos[0][:, list(axes)].astype(np.float64))
    d = a[None, :, :] - a[:, None, :]
    if R < half_spacing(H, axes):
        d2 = upper_form(G, d - np.rint(d))
    else:
        d2 = box_search(G, d, image_reach(H, axes, R), full=False)
    d2 = d2[np.triu_indices(len(a), k=1)]
    d2 = d2[d2 < R * R]
    q = np.floor(np.sqrt(d2) / dr)
    return np.bincount(q[q < nbins].astype(np.int64), minlength=nbins)


@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("s", [1, 10, 100])
def test_sheared_cell_counts_equal_the_box_search(rng, mode, s):
    """b = (10 s, 10, 0) over a = (10, 0, 0) and c = (0, 0, 10) describes the lattice of the cube
    of edge 10; the counts are those of the search over the whole reach box, whose extent along
    a grows with s."""
    H = np.array([[10.0, 0.0, 0.0], [10.0 * s, 10.0, 0.0], [0.0, 0.0, 10.0]])
    pos = frames_of(rng, 1, 70, np.float64, spread=1.4)
    for R, nbins in ((4.0, 40), (4.99, 23), (0.3 * half_spacing(H, AXES[mode]), 9)):
        counts, _ = pairhist.rdf(pos, pos, H[None], True, True, 0, 1, 1.0, R / nbins, nbins, mode)
        np.testing.assert_array_equal(counts, box_reference_counts(pos, H, AXES[mode], R, R / nbins, nbins))


@pytest.mark.parametrize("name,message", [("posA", "posA dtype must be float32 or float64"),
                                          ("posB", "posB dtype must be float64."),
                                          ("cell", "cell dtype must be float64.")])
def test_misaligned_float_arrays_are_refused_by_their_format(rng, name, message):
    """A misaligned array exports the buffer format "=d", not "d": refused before any read."""
    args = dict(GOOD)
    args[name] = misaligned(args[name])
    with pytest.raises(ValueError) as e:
        pairhist.rdf(**args)
    assert str(e.value) == message


def test_large_nbins_names_the_buffer():
    """2^27 bins: the first buffer that cannot be allocated (here the shell measures, 1 GiB)
    is named with its size, not reported as std::bad_alloc."""
    call = ("pos = np.zeros((2, 4, 3)); "
            "pairhist.rdf(pos, pos, (np.eye(3) * 10)[None], True, True, 0, 2, 1.0, 1e-8, 2**27, 1)")
    assert memory_error_text(call) == "Unable to allocate 1.00 GiB for shell measures (134217728 elements of 8 bytes)"


@pytest.mark.parametrize("changing", [False, True])
@pytest.mark.parametrize("name", [n for n in ILL_CELLS if n not in FULL_FORM_ONLY])
def test_ill_conditioned_cells_match_exact_counts(name, changing):
    """Regular lattices in far-from-reduced bases (a very short vector, strong shears, nearly
    coplanar vectors, edges over twelve decades, large unimodular transforms): the counts of an
    exact search over every image."""
    pos, cell, R, nbins, dr, want = ill_cell_case(name, 12, 2 if changing else 1, False)
    T = len(pos)
    got = pairhist.rdf(pos, pos, cell[:1] if not changing else cell, not changing, True, 0, T, 1.0, dr, nbins, 1)[0]
    np.testing.assert_array_equal(got, want)


HUGE_SHEAR_CALLS = {
    "rdf": "pairhist.rdf(p, p, H(4.48)[None], True, True, 0, 1, 1.0, 0.133, 10, 1)",
    "g4": "tetrad.g4(p, p, H(4.12)[None], 0.5, 0.59, 0.059, 10, I32([0]), 1, I32([[0, 1]]), True)",
    "vhf_distinct": "pairtrace.vhf_distinct(p, p, H(4.12)[None], True, True, 2.0, 0.2, 10, 1, 1, I32([0]), "
                    "I32([[0, 1]]))",
}


@pytest.mark.parametrize("call", HUGE_SHEAR_CALLS.values(), ids=HUGE_SHEAR_CALLS.keys())
def test_huge_shear_ends(call):
    """b = (5e8, L, 0): the call ends (with a count, in a child under a timeout) instead of walking
    the 10^7 image shifts of the given basis."""
    code = f"""
        H = lambda L: np.array([[L, 0, 0], [5e8, L, 0], [0, 0, L]])
        p = np.random.default_rng(0).random((1, 9, 3))
        {call}
        print("done")
    """
    assert run_limited(code, 4096, timeout=120) == ("ok", "done")

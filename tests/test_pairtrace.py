"""pairtrace: the self and distinct van Hove functions against brute-force NumPy evaluations."""
import numpy as np
import pytest

import pairs_reference as ref
from pairs_reference import AXES, half_spacing, shells, wrap
from support import assert_same_bits, memory_error_text, misaligned
from velmora import pairtrace

I32 = np.int32


def i32(x):
    return np.asarray(x, dtype=I32).reshape(np.shape(x))


def singular(H):
    with np.errstate(invalid="ignore"):
        d = np.linalg.det(H)
    return not np.isfinite(d) or abs(d) < 1e-18


def bin_counts(d2, r_max, dr, nbins):
    d = np.sqrt(d2[d2 < r_max * r_max])
    b = np.floor(d / dr).astype(np.int64)
    return np.bincount(b[b < nbins], minlength=nbins)[:nbins].astype(float)


# ---------------------------------------------------------------- references


def ref_distinct(posA, posB, cell, cell_static, same, r_max, dr, nbins, mode, lags, slices, normalize=True):
    """All pairs, every image that can lie within r_max (nearest_form), per (t1, lag) origin."""
    ax = list(AXES[mode])
    dims = len(ax)
    T, NA = posA.shape[:2]
    NB = posB.shape[1]
    K = len(lags)
    hist, dens, counts = np.zeros((K, nbins)), np.zeros(K), np.zeros(K)
    nbeff = NB - 1 if same else NB
    posA = posA.astype(float)
    posB = posB.astype(float)
    for b, e in slices:
        for t1 in range(max(b, 0), min(e, T)):
            H1 = cell[0] if cell_static else cell[t1]
            if not cell_static and singular(H1):
                continue
            rows = H1[ax]
            G = rows @ rows.T
            rho = nbeff / np.sqrt(np.linalg.det(G)) if normalize and nbeff > 0 else 0.0
            xb = wrap(posB[t1][:, ax])
            for k, lag in enumerate(lags):
                if lag > t1:
                    continue
                t0 = t1 - lag
                counts[k] += 1
                dens[k] += NA * rho
                s = posA[t0] if cell_static else posA[t0] @ (cell[t0] @ np.linalg.inv(H1))
                q = wrap(s[:, ax])
                d2 = ref.nearest_form(G, xb[None, :, :] - q[:, None, :], r_max)
                if same:
                    d2[np.arange(NA), np.arange(NA)] = np.inf
                hist[k] += bin_counts(d2.ravel(), r_max, dr, nbins)
    den = dens if normalize else counts * NA
    sh = shells(dims, dr, nbins)
    with np.errstate(divide="ignore", invalid="ignore"):
        h = np.where(den[:, None] > 0, hist / (den[:, None] * sh[None, :]), 0.0)
    return h, (dens if normalize else np.zeros(K)), counts


def ref_self(pos, cell, cell_static, r_max, dr, nbins, mode, lags, slices, atoms=None):
    ax = list(AXES[mode])
    dims = len(ax)
    T = pos.shape[0]
    pos = pos.astype(float)
    if atoms is not None:
        pos = pos[:, atoms]
    n_sel = pos.shape[1]
    K = len(lags)
    hist, counts = np.zeros((K, nbins)), np.zeros(K)
    if mode == 1:
        counts[:] = T - np.asarray(lags)
    covered = sorted({i for b, e in slices for i in range(max(b, 0), min(e, K))})
    for k in covered:
        lag = lags[k]
        for t0 in range(T - lag):
            t1 = t0 + lag
            disp = pos[t1] - pos[t0]
            if mode == 1:
                d2 = (disp**2).sum(axis=1)
            else:
                H = cell[0] if cell_static else cell[t1]
                if singular(H):
                    continue
                counts[k] += 1
                s = (disp @ np.linalg.inv(H))[:, ax]
                rows = H[ax]
                d2 = np.einsum("ik,kl,il->i", s, rows @ rows.T, s)
            hist[k] += bin_counts(d2, r_max, dr, nbins)
    sh = shells(dims, dr, nbins)
    c = counts * n_sel
    with np.errstate(divide="ignore", invalid="ignore"):
        h = np.where(c[:, None] > 0, hist / (c[:, None] * sh[None, :]), 0.0)
    return h, counts


# ---------------------------------------------------------------- trajectories

BASE = {
    "cubic": np.diag([10.0, 10.0, 10.0]),
    "sheared": np.array([[10.0, 0.0, 0.0], [3.0, 9.0, 0.0], [-2.0, 1.5, 11.0]]),
}


def cells(rng, kind, T, changing):
    H = np.tile(BASE[kind], (T, 1, 1))
    if changing:  # fluctuating edges and shear from frame to frame
        H = H + rng.uniform(-0.4, 0.4, size=(T, 3, 3))
    return np.ascontiguousarray(H)


@pytest.fixture
def traj(rng):
    def make(T=5, NA=14, NB=11, kind="sheared", changing=False, dtype=np.float64):
        posA = rng.uniform(-0.3, 1.3, size=(T, NA, 3)).astype(dtype)
        posB = rng.uniform(-0.3, 1.3, size=(T, NB, 3)).astype(dtype)
        return posA, posB, cells(rng, kind, T, changing)

    return make


# ---------------------------------------------------------------- vhf_distinct


def run_distinct(posA, posB, cell, cell_static, same, r_max, dr, nbins, mode, n_threads, lags, slices, normalize=True):
    return pairtrace.vhf_distinct(
        posA, posB, cell, cell_static, same, r_max, dr, nbins, mode, n_threads, i32(lags), i32(slices), normalize
    )


SLICE_LAYOUTS = {
    "one": [[0, 5]],
    "split": [[0, 2], [2, 5]],
    "frames": [[0, 1], [1, 2], [2, 3], [3, 4], [4, 5]],
    "clamped_overlap": [[-3, 3], [2, 99], [4, 1]],
}


@pytest.mark.parametrize("mode", range(1, 8))
@pytest.mark.parametrize("changing", [False, True])
@pytest.mark.parametrize("regime", ["min_image", "image_search"])
def test_distinct_against_brute_force(traj, mode, changing, regime):
    posA, posB, cell = traj(changing=changing)
    ax = list(AXES[mode])
    frames = cell if changing else cell[:1]
    lo = min(half_spacing(H, ax) for H in frames)
    hi = min(ref.rho_ws(H, ax, span=3) for H in frames)
    r_max = 0.9 * lo if regime == "min_image" else lo + 0.8 * (hi - lo)
    args = (posA, posB, cell, not changing, False, r_max, r_max / 9, 10, mode)
    lags, slices = [0, 1, 3], SLICE_LAYOUTS["clamped_overlap"]
    got = run_distinct(*args, 3, lags, slices)
    want = ref_distinct(*args, lags, slices)
    assert got[1].sum() > 0 and got[0].sum() > 0
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=0)


@pytest.mark.parametrize("layout", SLICE_LAYOUTS)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("normalize", [True, False])
def test_distinct_same_layouts_dtypes(traj, layout, dtype, normalize):
    posA, _, cell = traj(changing=True, dtype=dtype)
    args = (posA, posA, cell, False, True, 3.0, 0.25, 14, 1)
    slices = SLICE_LAYOUTS[layout]
    results = [run_distinct(*args, n, [0, 2, 4], slices, normalize) for n in (1, 2, 8)]
    want = ref_distinct(*args, [0, 2, 4], slices, normalize)
    for g, w in zip(results[0], want):
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=0)
    for other in results[1:]:  # bit for bit whatever the thread count
        for g, o in zip(results[0], other):
            np.testing.assert_array_equal(g, o)


@pytest.mark.parametrize("changing", [False, True])
@pytest.mark.parametrize("same", [True, False])
def test_distinct_large_frames_shared_among_threads(rng, changing, same):
    """Three later frames of 20000 atoms in one row: whole frames per thread, and the
    frames left over shared among the threads, give the bits of one thread, and those
    of one row per frame (the densities are added frame after frame either way)."""
    T, N = 3, 20_000
    posA = rng.random((T, N, 3))
    posB = posA if same else rng.random((T, N, 3))
    cell = np.stack([np.eye(3) * (30.0 + t) for t in range(T)]) if changing else (np.eye(3) * 30.0)[None]
    args = (posA, posB, cell, not changing, same, 1.5, 0.1, 15, 1)
    results = [run_distinct(*args, n, [0, 1, 2], [[0, T]]) for n in (1, 2, 3, 8)]
    assert results[0][0].sum() > 0
    for other in results[1:]:
        assert_same_bits(other, results[0])
    assert_same_bits(run_distinct(*args, 2, [0, 1, 2], [[t, t + 1] for t in range(T)]), results[0])


def test_distinct_small_cutoff_uses_grid(rng):
    """Many cells per axis: the neighbour walk must still find every pair."""
    T, N = 3, 400
    pos = rng.random((T, N, 3))
    cell = cells(rng, "sheared", T, True)
    for mode in (1, 3):
        args = (pos, pos, cell, False, True, 0.9, 0.1, 9, mode)
        got = run_distinct(*args, 2, [0, 1], [[0, 3]])
        want = ref_distinct(*args, [0, 1], [[0, 3]])
        for g, w in zip(got, want):
            np.testing.assert_allclose(g, w, rtol=1e-12, atol=0)


def test_distinct_lag0_is_radial_distribution(rng):
    """Lag 0 with same=True: every ordered pair of distinct atoms of each frame."""
    T, N, L, r_max, dr = 4, 60, 8.0, 3.5, 0.5
    pos = rng.random((T, N, 3))
    cell = np.tile(np.eye(3) * L, (T, 1, 1))
    hist, dens, counts = run_distinct(pos, pos, cell, True, True, r_max, dr, 7, 1, 2, [0], [[0, T]])
    raw = np.zeros(7)
    for t in range(T):
        d = pos[t][:, None] - pos[t][None, :]
        d -= np.rint(d)
        d2 = ((d * L) ** 2).sum(-1)
        d2[np.arange(N), np.arange(N)] = np.inf
        raw += bin_counts(d2.ravel(), r_max, dr, 7)
    rho = (N - 1) / L**3
    np.testing.assert_allclose(hist[0], raw / (T * N * rho * shells(3, dr, 7)), rtol=1e-12)
    np.testing.assert_allclose(dens, [T * N * rho], rtol=1e-14)
    np.testing.assert_array_equal(counts, [T])


def two_atoms(sep, axis=0):
    a = np.zeros((1, 1, 3))
    b = np.zeros((1, 1, 3))
    b[0, 0, axis] = sep
    return a, b


@pytest.mark.parametrize(
    "sep,counted_bin",
    [(0.5, None), (0.49, 4), (-0.49, 4), (1.0 - 1e-20, 0)],
)
def test_distinct_worked_pairs(sep, counted_bin):
    """Cubic edge 10, r_max 5 (image search, reach 1): 5 apart is not below r_max."""
    a, b = two_atoms(sep)
    cell = np.eye(3)[None] * 10
    hist, _, counts = run_distinct(a, b, cell, True, False, 5.0, 1.0, 6, 1, 1, [0], [[0, 1]], False)
    want = np.zeros(6)
    if counted_bin is not None:
        want[counted_bin] = 1 / shells(3, 1.0, 6)[counted_bin]
    np.testing.assert_allclose(hist[0], want, rtol=1e-14)
    np.testing.assert_array_equal(counts, [1])


def test_distinct_wrap_across_boundary(rng):
    """-1e-20 wraps into the last grid cell, next to atoms just above 0."""
    N = 300
    pos = rng.random((1, N, 3)) * 0.9 + 0.05
    pos[0, 0] = [-1e-20, 0.5, 0.5]
    pos[0, 1] = [0.004, 0.5, 0.5]
    hist, _, _ = run_distinct(pos, pos, np.eye(3)[None] * 100, True, True, 1.0, 0.5, 2, 1, 1, [0], [[0, 1]], False)
    assert hist[0, 0] * N * shells(3, 0.5, 2)[0] == 2  # the pair (0, 1) in both directions


def test_distinct_edge_cases(traj):
    posA, posB, cell = traj(T=4)
    args = (posA, posB, cell, True, False, 3.0, 0.5, 5, 1)
    # no rows: one thread, nothing to do
    h, d, c = run_distinct(*args, 4, [0, 1], np.zeros((0, 2), I32))
    assert not h.any() and not d.any() and not c.any()
    # a lag larger than every listed t1 has no origins
    h, d, c = run_distinct(*args, 1, [0, 3], [[0, 2]])
    np.testing.assert_array_equal(c, [2, 0])
    assert not h[1].any()
    # overlapping rows count their common frames twice
    _, _, c = run_distinct(*args, 1, [0], [[0, 3], [1, 4]])
    np.testing.assert_array_equal(c, [6])
    # normalize=False: no density
    _, d, _ = run_distinct(*args, 1, [0], [[0, 4]], False)
    assert not d.any()
    # NaN dr finds no bin
    h, _, _ = pairtrace.vhf_distinct(posA, posB, cell, True, False, 3.0, np.nan, 5, 1, 1, i32([0]), i32([[0, 4]]))
    assert not h.any()
    # cell_static with a (T, 3, 3) cell uses cell[0] only
    other = cell.copy()
    other[1:] *= 3
    for g, w in zip(run_distinct(*args, 1, [0, 1], [[0, 4]]), run_distinct(posA, posB, other, *args[3:], 1, [0, 1], [[0, 4]])):
        np.testing.assert_array_equal(g, w)


def test_distinct_same_single_atom():
    pos = np.full((2, 1, 3), 0.3)
    cell = np.eye(3)[None] * 5
    for normalize in (True, False):
        h, d, c = run_distinct(pos, pos, cell, True, True, 2.0, 0.5, 4, 1, 1, [0, 1], [[0, 2]], normalize)
        assert not h.any() and not d.any()
        np.testing.assert_array_equal(c, [2, 1])


def test_distinct_singular_frame_skipped(traj):
    """A full cell with |det| < 1e-18 at t1 (zero c row, mode 2) skips that t1; so does a
    NaN determinant (NaN c row), which reaches no bin either."""
    posA, posB, cell = traj(T=4, changing=True)
    for bad in (0.0, np.nan):
        c2 = cell.copy()
        c2[2, 2] = [0.0, 0.0, bad]
        h, d, c = run_distinct(posA, posB, c2, False, False, 3.0, 0.5, 5, 2, 1, [0, 1], [[0, 4]])
        np.testing.assert_array_equal(c, [3, 2])  # t1 = 2 contributes nothing
        want = ref_distinct(posA, posB, c2, False, False, 3.0, 0.5, 5, 2, [0, 1], [[0, 4]])
        for g, w in zip((h, d, c), want):
            np.testing.assert_allclose(g, w, rtol=1e-12)


def test_distinct_error_slots(traj):
    """Rows 0 and 1 fail with different messages: one thread keeps its last failure,
    two threads report thread 0's."""
    posA, posB, cell = traj(T=6, kind="cubic", changing=True)
    cell = cell.copy()
    cell[2, 2] = 0.0  # t1 = 2: degenerate metric
    cell[4] = np.eye(3) * 4.0  # t1 = 4: r_max 3 beyond rho_WS 2
    args = (posA, posB, cell, False, False, 3.0, 0.5, 5, 1)
    slices = [[2, 3], [4, 5], [0, 2]]
    with pytest.raises(ValueError, match=r"^Distinct VHF requires r_max <= rho_WS=2 for the selected periodic subspace; got r_max=3\.$"):
        run_distinct(*args, 1, [0], slices)
    with pytest.raises(RuntimeError, match=r"^metric3: non-positive determinant$"):
        run_distinct(*args, 2, [0], slices)
    # frames listed in no row, or with no usable lag, are never evaluated
    _, _, c = run_distinct(*args, 2, [0], [[0, 2], [3, 4], [5, 6]])
    np.testing.assert_array_equal(c, [4])
    _, _, c = run_distinct(*args, 2, [3], [[2, 3], [0, 2], [3, 4]])
    np.testing.assert_array_equal(c, [1])


def test_distinct_geometry_errors_static():
    pos = np.zeros((2, 2, 3))
    cell = np.eye(3)[None] * 10
    with pytest.raises(ValueError, match=r"^Distinct VHF requires r_max <= rho_WS=5 for the selected periodic subspace; got r_max=5\.0001\.$"):
        run_distinct(pos, pos, cell, True, True, 5.0001, 0.5, 4, 1, 1, [0], [[0, 2]])
    with pytest.raises(ValueError, match=r"^r_max must be a finite positive float$"):
        run_distinct(pos, pos, cell, True, True, np.nan, 0.5, 4, 1, 1, [0], [[0, 2]])
    flat = np.diag([10.0, 10.0, 0.0])[None]
    with pytest.raises(RuntimeError, match=r"^metric3: non-positive determinant$"):
        run_distinct(pos, pos, flat, True, True, 1.0, 0.5, 4, 1, 1, [0], [[0, 2]])
    # the same zero row does not enter the plane metric of mode 2
    run_distinct(pos, pos, flat, True, True, 1.0, 0.5, 4, 2, 1, [0], [[0, 2]])
    # NaN r_max with a changing cell fails from a worker, only where a t1 is evaluated
    cell2 = np.tile(cell, (2, 1, 1))
    with pytest.raises(ValueError, match=r"^r_max must be a finite positive float$"):
        run_distinct(pos, pos, cell2, False, True, np.nan, 0.5, 4, 1, 1, [0], [[0, 2]])
    run_distinct(pos, pos, cell2, False, True, np.nan, 0.5, 4, 1, 1, [1], [[0, 1]])


F8 = np.zeros((2, 3, 3))
CELL = np.tile(np.eye(3) * 10, (2, 1, 1))
DISTINCT_OK = dict(
    posA=F8, posB=F8, cell=CELL, cell_static=False, same=True, r_max=2.0, dr=0.5, nbins=4, mode_int=1,
    n_threads=1, lags=i32([0, 1]), t1_slices=i32([[0, 2]]),
)
NOT_ND = " must be a NumPy ndarray/memmap; implicit array conversion is not allowed."

DISTINCT_ERRORS = [
    ({"posA": F8.tolist()}, "posA" + NOT_ND),
    ({"posB": memoryview(F8)}, "posB" + NOT_ND),
    ({"posA": F8.astype(">f8")}, "posA dtype must be float32 or float64"),
    ({"posA": F8.astype(np.int64)}, "posA dtype must be float32 or float64"),
    ({"posB": F8.astype(np.float32)}, "posB dtype must be float64."),
    ({"posA": F8.astype(np.float32)}, "posB dtype must be float32."),
    ({"posB": np.zeros((2, 3, 6))[..., ::2]}, "posB must be C-contiguous (last stride mismatch)."),
    ({"posA": np.zeros((2, 6, 3))[:, ::2]}, "posA must be C-contiguous (stride mismatch)."),
    ({"cell": CELL.astype(np.float32)}, "cell dtype must be float64."),
    ({"cell": [[[1.0]]]}, "cell" + NOT_ND),
    ({"lags": np.array([0, 1])}, "lags dtype must be int32."),
    ({"t1_slices": np.array([[0, 2]], np.int64)}, "t1_slices dtype must be int32."),
    ({"mode_int": 0}, "mode_int must be in [1..7]"),
    ({"mode_int": 8}, "mode_int must be in [1..7]"),
    ({"nbins": 0}, "nbins, dr, r_max must be positive"),
    ({"dr": 0.0}, "nbins, dr, r_max must be positive"),
    ({"r_max": -1.0}, "nbins, dr, r_max must be positive"),
    ({"posA": np.zeros((2, 3, 2))}, "posA must be (T,NA,3)"),
    ({"posB": np.zeros((2, 3))}, "posB must be (T,NB,3)"),
    ({"cell": np.zeros((2, 3, 2))}, "cell must be (T,3,3)"),
    ({"posB": np.zeros((3, 3, 3))}, "posA/posB length mismatch"),
    ({"cell": CELL[:1]}, "cell length mismatch"),
    ({"cell": np.zeros((3, 3, 3)), "cell_static": True}, "cell_static requires cell.shape(0) == 1 or T"),
    ({"posA": np.zeros((2, 0, 3)), "same": False}, "empty input"),
    ({"posA": np.zeros((0, 3, 3)), "posB": np.zeros((0, 3, 3)), "cell": np.zeros((0, 3, 3))}, "empty input"),
    ({"posB": np.zeros((2, 4, 3))}, "same=True requires posA and posB to have the same atom count"),
    ({"lags": i32([[0, 1]])}, "lags must be (K,)"),
    ({"lags": i32([])}, "lags must be non-empty"),
    ({"lags": i32([0, 2])}, "lags must satisfy 0 <= lag < T"),
    ({"lags": i32([1, 1])}, "lags must be strictly increasing"),
    ({"t1_slices": i32([0, 2])}, "t1_slices must be (S,2)"),
    ({"t1_slices": i32([[0, 1, 2]])}, "t1_slices must be (S,2)"),
]


@pytest.mark.parametrize("change,msg", DISTINCT_ERRORS)
def test_distinct_bad_inputs(change, msg):
    with pytest.raises(ValueError) as exc:
        pairtrace.vhf_distinct(**{**DISTINCT_OK, **change})
    assert str(exc.value) == msg


# ---------------------------------------------------------------- vhf_self


def run_self(pos, cell, r_max, dr, nbins, mode, n_threads, lags, slices, cell_static, **sel):
    return pairtrace.vhf_self(pos, cell, r_max, dr, nbins, mode, n_threads, i32(lags), i32(slices), cell_static, **sel)


@pytest.fixture
def walk(rng):
    def make(T=7, N=25, dtype=np.float64):
        return (rng.normal(scale=0.8, size=(T, N, 3)).cumsum(axis=0)).astype(dtype)

    return make


SELECTIONS = [
    ({}, None),
    ({"atom_start": 3, "atom_count": 10}, list(range(3, 13))),
    ({"atom_indices": np.array([5, 5, 0, 24], np.int64)}, [5, 5, 0, 24]),
]


@pytest.mark.parametrize("mode", range(1, 8))
@pytest.mark.parametrize("changing", [False, True])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_self_against_brute_force(rng, walk, mode, changing, dtype):
    pos = walk(dtype=dtype)
    cell = cells(rng, "sheared", 7, changing)
    lags, slices = [0, 1, 3, 6], [[0, 2], [2, 4]]
    for sel, atoms in SELECTIONS:
        got = run_self(pos, cell, 4.0, 0.4, 11, mode, 2, lags, slices, not changing, **sel)
        want = ref_self(pos, cell, not changing, 4.0, 0.4, 11, mode, lags, slices, atoms)
        assert got[0].sum() > 0
        for g, w in zip(got, want):
            np.testing.assert_allclose(g, w, rtol=1e-12, atol=0)


@pytest.mark.parametrize(
    "slices",
    [
        [[0, 4]],
        [[0, 1], [1, 2], [2, 3], [3, 4]],
        [[-2, 100]],  # clamped to every lag index
        [[0, 3], [1, 4], [2, 4]],  # overlapping rows: each lag accumulated once
        [[3, 4], [5, 1], [0, 3]],
    ],
)
def test_self_slices_and_threads(rng, walk, slices):
    pos = walk()
    cell = cells(rng, "sheared", 7, True)
    lags = [0, 1, 2, 5]
    results = [run_self(pos, cell, 5.0, 0.5, 10, 2, n, lags, slices, False) for n in (1, 3, 8, 0, -4)]
    want = ref_self(pos, cell, False, 5.0, 0.5, 10, 2, lags, slices)
    for g, w in zip(results[0], want):
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=0)
    for other in results[1:]:
        for g, o in zip(results[0], other):
            np.testing.assert_array_equal(g, o)


@pytest.mark.parametrize("mode,singular_row", [(1, None), (2, 2), (7, 1)])
def test_self_lags_cut_into_units_over_threads(rng, walk, mode, singular_row):
    """One row of lags with many samples each: the lags are cut into units of origins that
    the threads share; every thread count gives the same bits, those of the brute force.
    Frame 50's cell is singular (a zero row outside the selected axes): skipped origins."""
    T = 200
    pos = walk(T=T, N=2000)
    cell = cells(rng, "sheared", T, True)
    if singular_row is not None:
        cell[50, singular_row] = 0.0
    lags, slices = [0, 1, 7, 150], [[0, 4]]
    results = [run_self(pos, cell, 20.0, 0.25, 80, mode, n, lags, slices, False) for n in (1, 2, 3, 8)]
    want = ref_self(pos, cell, False, 20.0, 0.25, 80, mode, lags, slices)
    assert results[0][0][3].sum() > 0
    for g, w in zip(results[0], want):
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=0)
    for other in results[1:]:
        assert_same_bits(other, results[0])


def test_self_mode1_counts_preset(walk):
    """Mode 1: counts are T - lag whatever the rows cover; no rows leave hist zero."""
    pos = walk(T=5)
    cell = np.eye(3)[None] * 3
    h, c = run_self(pos, cell, 2.0, 0.5, 4, 1, 2, [0, 2], np.zeros((0, 2), I32), True)
    np.testing.assert_array_equal(c, [5, 3])
    assert not h.any()
    h, c = run_self(pos, cell, np.nan, 0.5, 4, 1, 2, [0, 2], [[0, 2]], True)
    np.testing.assert_array_equal(c, [5, 3])
    assert not h.any()


def test_self_worked_examples(walk):
    pos = walk(T=4, N=3)
    cell = np.tile(np.diag([2.0, 3.0, 4.0]), (4, 1, 1))
    # lag 0: every displacement is 0, all samples in bin 0
    h, _ = run_self(pos, cell, 1.0, 0.25, 4, 1, 1, [0], [[0, 1]], True)
    np.testing.assert_allclose(h[0], [1 / shells(3, 0.25, 4)[0], 0, 0, 0])
    # mode 2 (ab), displacement purely along c: bin 0
    along_c = np.zeros((2, 1, 3))
    along_c[1, 0] = [0.0, 0.0, 3.7]
    h, c = run_self(along_c, cell[:2], 1.0, 0.25, 4, 2, 1, [1], [[0, 1]], False)
    np.testing.assert_allclose(h[0], [1 / shells(2, 0.25, 4)[0], 0, 0, 0])
    # a sample at exactly r_max is not counted
    step = np.zeros((2, 1, 3))
    step[1, 0, 0] = 1.0
    h, _ = run_self(step, cell[:1], 1.0, 0.25, 4, 1, 1, [1], [[0, 1]], True)
    assert not h.any()


def test_self_singular_cells(walk):
    pos = walk(T=5, N=4)
    cell = np.tile(np.diag([2.0, 3.0, 4.0]), (5, 1, 1))
    # static singular cell with a regular plane: every origin skipped
    flat = np.diag([2.0, 3.0, 0.0])[None]
    h, c = run_self(pos, flat, 9.0, 0.5, 4, 2, 1, [0, 1], [[0, 2]], True)
    assert not h.any() and not c.any()
    # changing cell singular (zero, or NaN, c row) at frame 3: origins with t1 = 3 skipped
    for bad in (0.0, np.nan):
        c3 = cell.copy()
        c3[3, 2, 2] = bad
        h, c = run_self(pos, c3, 9.0, 0.5, 4, 2, 1, [0, 1], [[0, 2]], False)
        np.testing.assert_array_equal(c, [4, 3])
        want = ref_self(pos, c3, False, 9.0, 0.5, 4, 2, [0, 1], [[0, 2]])
        np.testing.assert_allclose(h, want[0], rtol=1e-12)
    # a degenerate selected plane in any frame fails the call, used or not
    c3 = cell.copy()
    c3[4, 1] = c3[4, 0]
    with pytest.raises(RuntimeError, match=r"^metric2: non-positive determinant$"):
        run_self(pos, c3, 9.0, 0.5, 4, 2, 1, [0], [[0, 0]], False)
    c3[4, 0] = 0.0
    with pytest.raises(RuntimeError, match=r"^metric1: non-positive length$"):
        run_self(pos, c3, 9.0, 0.5, 4, 5, 1, [0], [[0, 1]], False)
    # mode 1 never looks at the cell values
    run_self(pos, c3 * np.nan, 9.0, 0.5, 4, 1, 1, [0], [[0, 1]], False)


F8S = np.zeros((3, 4, 3))
SELF_OK = dict(
    posA_unwrap=F8S, cell=np.tile(np.eye(3), (3, 1, 1)), r_max=1.0, dr=0.5, nbins=2, mode_int=1, n_threads=1,
    lags=i32([0, 1]), lag_idx_slices=i32([[0, 2]]), cell_static=False,
)
SELF_ERRORS = [
    ({"posA_unwrap": F8S.tolist()}, "posA_unwrap" + NOT_ND),
    ({"posA_unwrap": F8S.astype(np.float16)}, "posA_unwrap dtype must be float32 or float64"),
    ({"posA_unwrap": F8S.astype(">f4")}, "posA_unwrap dtype must be float32 or float64"),
    ({"posA_unwrap": np.zeros((3, 8, 3), np.float32)[:, ::2]}, "posA_unwrap must be C-contiguous (stride mismatch)."),
    ({"cell": np.ones((3, 3, 3), np.int32)}, "cell dtype must be float64."),
    ({"lags": i32([0, 1]).astype(np.int16)}, "lags dtype must be int32."),
    ({"lag_idx_slices": [[0, 2]]}, "lag_idx_slices" + NOT_ND),
    ({"mode_int": -1}, "mode_int must be in [1..7]"),
    ({"r_max": 0.0}, "nbins, dr, r_max must be positive"),
    ({"nbins": -3}, "nbins, dr, r_max must be positive"),
    ({"posA_unwrap": np.zeros((3, 4))}, "posA_unwrap must be (T,N_all,3)"),
    ({"cell": np.zeros((3, 9))}, "cell must be (T,3,3)"),
    ({"posA_unwrap": np.zeros((3, 0, 3))}, "pos has empty atom dimension"),
    ({"atom_start": 4}, "atom_start/atom_count out of range"),
    ({"atom_indices": np.array([4])}, "atom_indices out of range"),
    ({"cell": np.zeros((2, 3, 3))}, "cell length mismatch"),
    ({"cell": np.zeros((2, 3, 3)), "cell_static": True}, "cell_static requires cell.shape(0) == 1 or T"),
    ({"posA_unwrap": np.zeros((0, 4, 3)), "cell": np.zeros((0, 3, 3))}, "empty input"),
    ({"lags": i32([[0]])}, "lags must be (K,)"),
    ({"lags": i32([])}, "lags must be non-empty"),
    ({"lags": i32([0, 3])}, "lags must satisfy 0 <= lag < T"),
    ({"lags": i32([2, 1])}, "lags must be strictly increasing"),
    ({"lag_idx_slices": i32([[0, 1, 2]])}, "lag_idx_slices must be (S,2)"),
]


@pytest.mark.parametrize("change,msg", SELF_ERRORS)
def test_self_bad_inputs(change, msg):
    with pytest.raises(ValueError) as exc:
        pairtrace.vhf_self(**{**SELF_OK, **change})
    assert str(exc.value) == msg


def test_module_definition():
    assert pairtrace.__doc__ == "Van Hove correlation function kernels for Velmora (self/distinct split)"
    assert pairtrace.vhf_self.__doc__ is None and pairtrace.vhf_distinct.__doc__ is None
    h, d, c = pairtrace.vhf_distinct(
        posA=F8, posB=F8, cell=CELL, cell_static=False, same=True, r_max=2.0, dr=0.5, nbins=4, mode_int=1,
        n_threads=1, lags=i32([0]), t1_slices=i32([[0, 2]]),
    )  # normalize defaults to True
    assert h.shape == (1, 4) and h.dtype == np.float64 and d.shape == c.shape == (1,)
    assert d[0] > 0


@pytest.mark.parametrize("r_max", [2.0**-22, 1e-30])
@pytest.mark.parametrize("mode", [1, 2])
def test_distinct_tiny_cutoff(r_max, mode):
    """A cut-off far below the cell size: the grid stays within its cap of cells."""
    pos = np.array([[[0.25, 0.5, 0.75], [0.25, 0.5, 0.75], [0.9, 0.1, 0.3]]])
    h, _, c = run_distinct(pos, pos, np.eye(3)[None], True, True, r_max, r_max / 2, 2, mode, 1, [0], [[0, 1]], False)
    np.testing.assert_array_equal(c, [1])
    dims = 3 if mode == 1 else 2
    np.testing.assert_allclose(h[0] * 3 * shells(dims, r_max / 2, 2), [2, 0])  # atoms 0 and 1 coincide


@pytest.mark.parametrize("mode,changing", [(1, False), (1, True), (2, True), (6, False)])
def test_distinct_lag0_matches_rdf(rng, mode, changing):
    """Lag 0 with same=True is the radial distribution of the listed frames."""
    pairhist = pytest.importorskip("velmora.pairhist")
    T, N, nbins, dr = 4, 50, 12, 0.25
    pos = rng.random((T, N, 3))
    cell = cells(rng, "cubic", T, changing)
    hist, _, _ = run_distinct(pos, pos, cell, not changing, True, nbins * dr, dr, nbins, mode, 2, [0], [[0, T]])
    counts_sum, denom_sum = pairhist.rdf(pos, pos, cell, not changing, True, 0, T, nbins * dr, dr, nbins, mode)
    # both divide the summed pair counts by the summed per-frame ideal-gas expectation
    np.testing.assert_allclose(hist[0], counts_sum / denom_sum, rtol=1e-12)


@pytest.mark.parametrize("same", [False, True])
def test_distinct_image_search_on_grid(rng, same):
    """Image search (h <= r_max <= rho_WS in the hexagonal plane) while the long c axis
    is cut into cells: the neighbour walk and the image shifts work together."""
    T, N = 3, 150
    H = np.array([[10.0, 0.0, 0.0], [5.0, 8.660254037844386, 0.0], [0.0, 0.0, 40.0]])
    cell = np.tile(H, (T, 1, 1)) + rng.uniform(-0.05, 0.05, size=(T, 3, 3))
    posA = rng.random((T, N, 3))
    posB = posA if same else rng.random((T, N, 3))
    args = (posA, posB, cell, False, same, 4.7, 0.25, 19, 1)
    got = run_distinct(*args, 2, [0, 2], [[0, 3]])
    want = ref_distinct(*args, [0, 2], [[0, 3]])
    assert got[0].sum() > 0
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=0)


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
static int started = 0;
int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg) {
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (!real) real = dlsym(RTLD_NEXT, "pthread_create");
    if (getenv("SHIM_ARMED")) {  /* from then on two more threads start */
        if (started >= 2) return EAGAIN;
        ++started;
    }
    return real(t, a, f, arg);
}
"""


def test_thread_start_failure(tmp_path):
    """The third thread cannot start: the two started ones are joined and the call
    raises RuntimeError 'thread constructor failed...'."""
    import shutil
    import subprocess
    import sys

    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    (tmp_path / "shim.c").write_text(SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(tmp_path / "shim.so"), str(tmp_path / "shim.c"), "-ldl"],
                   check=True)
    code = (
        "import os\n"
        "import numpy as np\n"
        "from velmora import pairtrace\n"
        "p = np.random.default_rng(0).random((4, 20, 3))\n"
        "c = np.eye(3)[None] * 10\n"
        "s = np.array([[t, t + 1] for t in range(4)], np.int32)\n"
        "os.environ['SHIM_ARMED'] = '1'\n"
        "try:\n"
        "    pairtrace.vhf_distinct(p, p, c, True, True, 3.0, 0.5, 6, 1, 4, np.array([0], np.int32), s)\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    environ = __import__("os").environ
    # After whatever is preloaded already (the sanitizer runtime of `tests/run --sanitize` must stay first).
    preload = " ".join(filter(None, [environ.get("LD_PRELOAD"), str(tmp_path / "shim.so")]))
    env = {**environ, "LD_PRELOAD": preload, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("thread constructor failed")


# ---------------------------------------------------------------- sheared cells, many rows, alignment, memory


def box_distinct_counts(posA, posB, H, mode, r_max, dr, nbins, lags, same):
    """Raw pair counts per lag of a static cell: the minimum image below half a plane spacing,
    else the search over every shift of the reach box (the nine-entry form, from +inf)."""
    ax = list(AXES[mode])
    G = ref.metric(H, ax)
    raw = np.zeros((len(lags), nbins))
    T = posA.shape[0]
    for t1 in range(T):
        xb = wrap(posB[t1][:, ax])
        for k, lag in enumerate(lags):
            if lag > t1:
                continue
            d = xb[None, :, :] - wrap(posA[t1 - lag][:, ax])[:, None, :]
            if r_max < half_spacing(H, ax):
                d2 = ref.upper_form(G, d - np.rint(d))
            else:
                d2 = ref.box_search(G, d, ref.image_reach(H, ax, r_max))
            if same:
                d2[np.arange(len(d2)), np.arange(len(d2))] = np.inf
            d2 = d2[d2 < r_max * r_max]
            q = np.sqrt(d2) * (1.0 / dr)
            raw[k] += np.bincount(q[q < nbins].astype(np.int64), minlength=nbins)
    return raw


@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("s", [1, 10, 100])
@pytest.mark.parametrize("same", [False, True])
def test_distinct_sheared_cell_counts_equal_the_box_search(rng, mode, s, same):
    """b = (10 s, 10, 0): the cube's lattice under an ever stronger shear; the pair counts are
    those of the search over the whole reach box, whose extent along a grows with s."""
    H = np.array([[10.0, 0.0, 0.0], [10.0 * s, 10.0, 0.0], [0.0, 0.0, 10.0]])
    posA = rng.uniform(-0.3, 1.3, size=(3, 40, 3))
    posB = posA if same else rng.uniform(-0.3, 1.3, size=(3, 45, 3))
    lags = [0, 2]
    for r_max, nbins in ((4.0, 40), (4.99, 23)):
        dr = r_max / nbins
        hist, _, counts = run_distinct(posA, posB, H[None], True, same, r_max, dr, nbins, mode, 2, lags, [[0, 3]], False)
        raw = box_distinct_counts(posA, posB, H, mode, r_max, dr, nbins, lags, same)
        np.testing.assert_allclose(hist * (counts * posA.shape[1])[:, None] * shells(len(AXES[mode]), dr, nbins), raw,
                                   rtol=1e-12, atol=1e-9)


def test_distinct_many_rows_fold_in_row_order(traj):
    """One row per frame: the rows are folded into the totals in row order as they finish, so
    every thread count, far beyond the rows or the cores, gives the same bits."""
    posA, posB, cell = traj(T=64, NA=12, NB=10, changing=True)
    slices = [[t, t + 1] for t in range(64)]
    args = (posA, posB, cell, False, False, 3.0, 0.25, 14, 1)
    results = [run_distinct(*args, n, [0, 3, 10], slices) for n in (1, 5, 64, 10**6)]
    want = ref_distinct(*args, [0, 3, 10], slices)
    for g, w in zip(results[0], want):
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=0)
    for other in results[1:]:
        for g, o in zip(results[0], other):
            np.testing.assert_array_equal(g, o)


@pytest.mark.parametrize("name,message", [
    ("posA", "posA dtype must be float32 or float64"), ("posB", "posB dtype must be float64."),
    ("cell", "cell dtype must be float64."), ("lags", "lags dtype must be int32."),
    ("t1_slices", "t1_slices dtype must be int32."),
])
def test_misaligned_arrays_are_refused_by_their_format(name, message):
    """A misaligned array exports the buffer format "=d" or "=i", not "d" or "i": refused before
    any element is read."""
    with pytest.raises(ValueError) as exc:
        pairtrace.vhf_distinct(**{**DISTINCT_OK, name: misaligned(DISTINCT_OK[name])})
    assert str(exc.value) == message


@pytest.mark.parametrize("call,text", [
    ("p = np.zeros((2, 4, 3)); pairtrace.vhf_distinct(p, p, (np.eye(3) * 10)[None], True, True, 1.0, 1e-8, 2**31 - 1, "
     "1, 1, np.array([0], I32), np.array([[0, 2]], I32))",
     "Unable to allocate 16.00 GiB for shell measures (2147483647 elements of 8 bytes)"),
    ("p = np.zeros((2, 4, 3)); pairtrace.vhf_self(p, (np.eye(3) * 10)[None], 1.0, 1e-8, 2**27, 1, 1, "
     "np.array([0], I32), np.array([[0, 1]], I32), True)",
     "Unable to allocate 1.00 GiB for an array with shape (1, 134217728) and data type float64"),
])
def test_large_nbins_names_the_buffer(call, text):
    """The first allocation that fails says what it is and how large (NumPy for the result)."""
    assert memory_error_text(call) == text


@pytest.mark.parametrize("changing", [False, True])
@pytest.mark.parametrize("name", ref.ILL_CELLS)
def test_distinct_on_ill_conditioned_cells_matches_exact_counts(name, changing):
    """The lag-0 pairs of regular lattices in far-from-reduced bases: those of an exact search over
    every image (each unordered pair twice, normalised by origins, atoms and shell measures)."""
    pos, cell, R, nbins, dr, want = ref.ill_cell_case(name, 10, 2 if changing else 1)
    T, n = pos.shape[:2]
    h, _, _ = pairtrace.vhf_distinct(pos, pos, cell[:1] if not changing else cell, not changing, True, R, dr, nbins,
                                     1, 2, i32([0]), i32([[0, T]]), False)
    np.testing.assert_array_equal(np.rint(h[0] * shells(3, dr, nbins) * n * T), 2 * want)

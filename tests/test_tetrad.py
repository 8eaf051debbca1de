"""tetrad: chi4, g4 and s4 against brute-force NumPy evaluations."""
import pathlib
import runpy

import numpy as np
import pytest

import pairs_reference as pr
import tetrad_reference as ref
from support import assert_same_bits, run_in_sincos_mode
from velmora import tetrad

I32 = np.int32


def i32(x):
    return np.asarray(x, dtype=I32).reshape(np.shape(x))


def walk(rng, T, N, step=0.3, dtype=np.float64):
    """Unwrapped random-walk trajectory (T, N, 3)."""
    steps = rng.normal(scale=step, size=(T, N, 3))
    steps[0] = rng.uniform(0, 10, size=(N, 3))
    return np.ascontiguousarray(np.cumsum(steps, axis=0).astype(dtype))


# ---------------------------------------------------------------- chi4


CHI4_CASES = {
    "all atoms, one row": dict(lags=[0, 1, 3, 7], slices=[[0, 20]], sel={}),
    "overlapping and clamped rows": dict(lags=[1, 2, 5], slices=[[-4, 9], [5, 14], [12, 99]], sel={}),
    "empty rows between": dict(lags=[2, 4], slices=[[7, 7], [9, 3], [0, 11], [30, 40]], sel={}),
    "range selection": dict(lags=[0, 2, 6], slices=[[0, 10], [10, 20]], sel=dict(atom_start=5, atom_count=17)),
    "negative count": dict(lags=[1, 4], slices=[[3, 20]], sel=dict(atom_start=9, atom_count=-7)),
    "index list with duplicates": dict(
        lags=[1, 3], slices=[[0, 20]], sel=dict(atom_indices=np.array([4, 4, 0, 31, 7], np.int64))
    ),
    "int32 index list": dict(lags=[5], slices=[[0, 12], [6, 20]], sel=dict(atom_indices=np.array([3, 1, 2], I32))),
    "frames below the smallest lag": dict(lags=[8, 9], slices=[[0, 8], [0, 10]], sel={}),
}


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("case", CHI4_CASES.values(), ids=CHI4_CASES.keys())
def test_chi4_matches_reference_for_every_thread_count(rng, case, dtype):
    pu = walk(rng, 20, 32, dtype=dtype)
    want = ref.chi4(pu, 0.6, case["lags"], case["slices"], **case["sel"])
    for n_threads in (1, 0, -3, 2, 3, 64):
        got = tetrad.chi4(pu, 0.6, i32(case["lags"]), n_threads, i32(case["slices"]), **case["sel"])
        assert [g.dtype for g in got] == [np.float64, np.float64, np.int64]
        assert_same_bits(got, want)


def test_chi4_float32_equals_widened_trajectory(rng):
    pu = walk(rng, 15, 20, dtype=np.float32)
    args = (0.5, i32([1, 2, 4]), 2, i32([[0, 15]]))
    assert_same_bits(tetrad.chi4(pu, *args), tetrad.chi4(pu.astype(np.float64), *args))


def test_chi4_of_a_known_two_valued_mobile_fraction():
    # At every step either m1 or m2 of the n atoms jump by 2a; the others rest.
    n, T, a = 50, 41, 1.0
    m = [7 if t % 2 == 0 else 30 for t in range(T - 1)]
    pu = np.zeros((T, n, 3))
    for t in range(1, T):
        pu[t] = pu[t - 1]
        pu[t, : m[t - 1], 0] += 2 * a
    chi, mean, count = tetrad.chi4(pu, a, i32([0, 1]), 4, i32([[0, 10], [10, 25], [25, T]]))
    q = np.array(m) / n
    assert count.tolist() == [T, T - 1]
    assert chi[0] == 0 and mean[0] == 0
    assert mean[1] == pytest.approx(q.mean(), rel=1e-14)
    assert chi[1] == pytest.approx(n * q.var(), rel=1e-12)


@pytest.mark.parametrize(
    "slices", [np.zeros((0, 2), I32), i32([[50, 60], [-5, 0]]), i32([[0, 3]])], ids=["S=0", "outside", "below lags"]
)
def test_chi4_without_samples_is_nan(rng, slices):
    chi, mean, count = tetrad.chi4(walk(rng, 10, 5), 0.5, i32([4, 6]), 3, slices)
    assert count.tolist() == [0, 0]
    assert np.isnan(chi).all() and np.isnan(mean).all()


def test_chi4_all_mobile_and_subnormal_threshold(rng):
    pu = walk(rng, 12, 9, step=5.0)
    chi, mean, _ = tetrad.chi4(pu, 1e-3, i32([1, 2]), 1, i32([[0, 12]]))
    assert mean.tolist() == [1.0, 1.0] and chi.tolist() == [0.0, 0.0]
    # a * a underflows to 0: every finite displacement is mobile, lag 0 included.
    chi, mean, _ = tetrad.chi4(pu, 5e-324, i32([0, 3]), 1, i32([[0, 12]]))
    assert mean.tolist() == [1.0, 1.0]


def test_chi4_single_atom(rng):
    pu = walk(rng, 30, 1)
    chi, mean, _ = tetrad.chi4(pu, 0.4, i32([2]), 1, i32([[0, 30]]))
    assert chi[0] == pytest.approx(mean[0] - mean[0] ** 2, abs=1e-15)


# ---------------------------------------------------------------- chi4 argument checks

GOOD = dict(pos_unwrap=np.zeros((4, 3, 3)), a=1.0, lags=i32([0, 1]), n_threads=1, t1_slices=i32([[0, 4]]))
NDARRAY = " must be a NumPy ndarray/memmap; implicit array conversion is not allowed."

CHI4_BAD = [
    (dict(pos_unwrap=[[[0.0] * 3]]), ValueError, "pos_unwrap" + NDARRAY),
    (dict(pos_unwrap=np.zeros((4, 3, 3), np.int64)), ValueError, "pos_unwrap dtype must be float32 or float64"),
    (dict(pos_unwrap=np.zeros((4, 3, 3), ">f8")), ValueError, "pos_unwrap dtype must be float32 or float64"),
    (dict(pos_unwrap=np.zeros((4, 3, 6))[:, :, ::2]), ValueError, "pos_unwrap must be C-contiguous (last stride mismatch)."),
    (dict(lags=[0, 1]), ValueError, "lags" + NDARRAY),
    (dict(lags=np.array([0, 1])), ValueError, "lags dtype must be int32."),
    (dict(t1_slices=np.array([[0, 4]], np.int64)), ValueError, "t1_slices dtype must be int32."),
    (dict(a=0.0), ValueError, "a must be a finite positive float"),
    (dict(a=float("nan")), ValueError, "a must be a finite positive float"),
    (dict(a=float("inf")), ValueError, "a must be a finite positive float"),
    (dict(a=-1.0, pos_unwrap=np.zeros((4, 3))), ValueError, "a must be a finite positive float"),
    (dict(pos_unwrap=np.zeros((4, 3))), ValueError, "pos_unwrap must be (T,N,3)"),
    (dict(pos_unwrap=np.zeros((4, 3, 2))), ValueError, "pos_unwrap must be (T,N,3)"),
    (dict(lags=i32([[0, 1]])), ValueError, "lags must be (K,)"),
    (dict(t1_slices=i32([0, 4])), ValueError, "t1_slices must be (S,2)"),
    (dict(t1_slices=i32([[0, 4, 1]]), lags=i32([[0]])), ValueError, "lags must be (K,)"),
    (dict(pos_unwrap=np.zeros((4, 0, 3))), ValueError, "pos has empty atom dimension"),
    (dict(atom_start=3), ValueError, "atom_start/atom_count out of range"),
    (dict(atom_indices=[0]), ValueError, "atom_indices" + NDARRAY),
    (dict(atom_indices=np.array([3])), ValueError, "atom_indices out of range"),
    (dict(pos_unwrap=np.zeros((0, 3, 3))), ValueError, "empty input"),
    (dict(lags=i32([])), ValueError, "empty input"),
    (dict(lags=i32([0, 4])), ValueError, "lags must satisfy 0 <= lag < T"),
    (dict(lags=i32([1, 1])), ValueError, "lags must be strictly increasing"),
    (dict(n_threads="2"), TypeError, None),
    (dict(a="1"), TypeError, None),
]


def assert_refused(fn, kwargs, exc, msg):
    """fn(**kwargs) raises exc, whose text is msg unless msg is None."""
    with pytest.raises(exc) as info:
        fn(**kwargs)
    if msg is not None:
        assert str(info.value) == msg


@pytest.mark.parametrize("bad,exc,msg", CHI4_BAD)
def test_chi4_bad_arguments(bad, exc, msg):
    assert_refused(tetrad.chi4, {**GOOD, **bad}, exc, msg)


def test_chi4_empty_selection_check_comes_after_the_selection():
    # T = 0 and a bad selection: the selection is checked first.
    with pytest.raises(ValueError, match="atom_start/atom_count out of range"):
        tetrad.chi4(**{**GOOD, "pos_unwrap": np.zeros((0, 3, 3)), "atom_start": 5})


def test_module_definition():
    assert tetrad.__doc__ == "Mobility-based four-point correlation kernels for Velmora"
    assert tetrad.chi4(GOOD["pos_unwrap"], 1.0, GOOD["lags"], 1, GOOD["t1_slices"])[2].tolist() == [4, 3]


# ---------------------------------------------------------------- g4

CELLS = {
    "cubic": np.diag([6.0, 6.0, 6.0]),
    "sheared": np.array([[6.0, 0.0, 0.0], [4.5, 5.5, 0.0], [-3.0, 2.5, 6.5]]),
}


def g4_system(rng, kind, T, N, changing, dtype=np.float64, atoms=None):
    """pos_unwrap (T, N, 3), pos (fractional, selected rows) and cell for a random walk."""
    pu = walk(rng, T, N, step=0.4, dtype=dtype)
    H = np.tile(CELLS[kind], (T, 1, 1))
    if changing:
        H = H + rng.uniform(-0.3, 0.3, size=H.shape)
    sel = np.arange(N) if atoms is None else np.asarray(atoms)
    pos = np.einsum("tnk,tkl->tnl", pu[:, sel].astype(np.float64), np.linalg.inv(H))
    cell = np.ascontiguousarray(H if changing else H[:1])
    return np.ascontiguousarray(pos.astype(dtype)), pu, cell


G4_CASES = {
    "static cubic": dict(kind="cubic", changing=False, r_max=2.9, sel={}),
    "static sheared, image search": dict(kind="sheared", changing=False, r_max=2.5, sel={}),
    "changing cubic": dict(kind="cubic", changing=True, r_max=2.4, sel={}),
    "changing sheared": dict(kind="sheared", changing=True, r_max=2.2, sel={}),
    "range selection": dict(kind="cubic", changing=False, r_max=2.0, sel=dict(atom_start=4, atom_count=25)),
    "index list with duplicates": dict(
        kind="sheared", changing=True, r_max=1.8, sel=dict(atom_indices=np.array([3, 7, 7, 0, 20, 12, 30], I32))
    ),
}
G4_ROWS = {
    "one row": [[0, 14]],
    "overlapping, clamped and empty rows": [[-3, 6], [4, 11], [9, 40], [8, 8], [20, 30]],
}


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("rows", G4_ROWS.values(), ids=G4_ROWS.keys())
@pytest.mark.parametrize("case", G4_CASES.values(), ids=G4_CASES.keys())
def test_g4_matches_brute_force_for_every_thread_count(rng, case, rows, dtype):
    sel = case["sel"]
    atoms = ref.selected(36, **sel)
    pos, pu, cell = g4_system(rng, case["kind"], 14, 36, case["changing"], dtype, atoms)
    lags = [0, 1, 3, 6]
    args = (pos, pu, cell, 0.5, case["r_max"], 0.2, 12)
    want = ref.g4(*args, lags, rows, not case["changing"], **sel)
    assert want[2].sum() > 0
    for n_threads in (1, 2, 5, 0):
        got = tetrad.g4(*args, i32(lags), n_threads, i32(rows), not case["changing"], **sel)
        assert [g.dtype for g in got] == [np.float64, np.float64, np.int64, np.int64, np.float64, np.float64]
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_allclose(got[1], want[1], rtol=1e-13)
        for g, w in zip(got[2:], want[2:]):
            np.testing.assert_array_equal(g, w)


def test_g4_numerator_is_the_sum_of_mobility_deviation_products(rng):
    pos, pu, cell = g4_system(rng, "sheared", 10, 30, False)
    lags, rows = [1, 4], [[0, 10]]
    A, _, P, count, phi, _ = tetrad.g4(pos, pu, cell, 0.5, 2.4, 0.3, 8, i32(lags), 1, i32(rows), True)
    atoms = np.arange(30)
    want = np.zeros_like(A)
    for _, t1, j, t0 in ref.samples(10, lags, rows):
        p, q, b = ref.close_pairs(pos[t0], cell[0], 2.4, 0.3, 8)
        m = ref.mobility(pu, atoms, 0.5, t0, t1)
        np.add.at(want[j], b, (m[p] - phi[j]) * (m[q] - phi[j]))
    np.testing.assert_allclose(A, want, rtol=1e-12, atol=1e-9)
    assert (P > 0).any() and count.tolist() == [9, 6]


def test_g4_all_mobile_none_mobile_and_single_atom(rng):
    pos, pu, cell = g4_system(rng, "cubic", 8, 20, False)
    A, B, P, count, phi, phi_var = tetrad.g4(pos, pu, cell, 1e-9, 2.5, 0.25, 10, i32([0, 2]), 1, i32([[0, 8]]), True)
    # lag 0: nobody moves; lag 2: everybody does. A vanishes exactly either way.
    assert phi.tolist() == [0.0, 1.0] and phi_var.tolist() == [0.0, 0.0]
    assert (A == 0).all() and P.sum() > 0
    np.testing.assert_allclose(B[1] / count[1], B[0] / count[0], rtol=1e-15)
    one = tetrad.g4(pos[:, :1].copy(), pu, cell, 0.5, 2.5, 0.25, 10, i32([1]), 1, i32([[0, 8]]), True, atom_count=1)
    assert (one[0] == 0).all() and (one[1] == 0).all() and (one[2] == 0).all()


def test_g4_without_samples_is_nan(rng):
    pos, pu, cell = g4_system(rng, "cubic", 6, 10, True)
    A, B, P, count, phi, phi_var = tetrad.g4(pos, pu, cell, 0.5, 2.0, 0.5, 4, i32([2, 5]), 3, np.zeros((0, 2), I32), False)
    assert count.tolist() == [0, 0] and np.isnan(phi).all() and np.isnan(phi_var).all()
    assert not A.any() and not B.any() and not P.any()


def test_g4_strict_cut_off_and_truncated_bins():
    # Two atoms 1.5 apart in a cubic cell of edge 10.
    pos = np.zeros((1, 2, 3))
    pos[0, 1, 0] = 0.15
    cell = np.diag([10.0, 10.0, 10.0])[None]
    run = lambda r_max, dr, nbins: tetrad.g4(pos, pos, cell, 1.0, r_max, dr, nbins, i32([0]), 1, i32([[0, 1]]), True)[2][0]
    assert run(1.5, 0.5, 4).sum() == 0  # d = r_max is not counted
    assert run(1.5000001, 0.5, 4).tolist() == [0, 0, 0, 1]
    assert run(2.0, 0.5, 3).sum() == 0  # bin 3 is beyond nbins
    assert run(2.0, 1e-300, 7).sum() == 0  # a quotient beyond any integer is no bin


def test_g4_wraps_fractional_coordinates_and_pairs_duplicates_at_zero():
    # x = -1e-20 wraps to just below 1, 0.1 of the edge from 2.99 -> 0.99; the duplicated
    # selection entry (rows 1 and 2 at the same point) is a pair at distance 0.
    pos = np.array([[[-1e-20, 0.5, 0.5], [2.99, 0.5, 0.5], [0.99, 0.5, 0.5]]])
    cell = np.diag([10.0, 10.0, 10.0])[None]
    P = tetrad.g4(pos, np.zeros((1, 4, 3)), cell, 1.0, 1.0, 0.05, 4, i32([0]), 1, i32([[0, 1]]), True,
                  atom_indices=np.array([1, 2, 2]))[2][0]
    assert P.tolist() == [1, 2, 0, 0]


def lattice_points(rng, n):
    """Cartesian points of a unit cube, kept away from the bin edges of the tests below."""
    return rng.uniform(0, 1, size=(1, n, 3))


@pytest.mark.parametrize("shear", [0.0, 3.0, 40.0, 1e4])
def test_g4_sheared_description_of_the_unit_lattice_counts_like_the_cube(rng, shear):
    # Rows a, b + shear a, c span the same lattice as the unit cube, however large
    # the shear: never "Degenerate periodic subspace", the same pairs and bins.
    n = 12 if shear < 1e3 else 4
    x = lattice_points(rng, n)
    H = np.array([[1.0, 0, 0], [shear, 1.0, 0], [0, 0, 1.0]])
    frac = np.ascontiguousarray(x @ np.linalg.inv(H))
    run = lambda pos, cell: tetrad.g4(pos, x, cell[None], 1.0, 0.45, 0.05, 9, i32([0]), 1, i32([[0, 1]]), True)[2]
    cube = run(x, np.eye(3))
    np.testing.assert_array_equal(run(frac, H), cube)
    assert cube.sum() > 0


def test_g4_tiny_cut_off_sizes_its_grid_within_bounds():
    # A unit cube with r_max = 2^-22 asks for 2^22 cells per axis; the grid is capped.
    pos = np.array([[[0.25, 0.5, 0.5], [0.25 + 2.0**-23, 0.5, 0.5], [0.75, 0.5, 0.5]]])
    P = tetrad.g4(pos, pos, np.eye(3)[None], 1.0, 2.0**-22, 2.0**-24, 4, i32([0]), 1, i32([[0, 1]]), True)[2]
    assert P.tolist() == [[0, 0, 1, 0]]


def changing_cells(T, bad):
    H = np.tile(np.diag([10.0, 10.0, 10.0]), (T, 1, 1))
    for t, kind in bad.items():
        H[t] = {"zero row": np.diag([10.0, 10.0, 0.0]), "small": np.diag([3.0, 3.0, 3.0]), "nan": np.full((3, 3), np.nan)}[kind]
    return H


WS_SMALL = "G4 requires r_max <= rho_WS=1.5 for the selected periodic subspace; got r_max=2."


@pytest.mark.parametrize(
    "rows,lags,n_threads,exc,msg",
    [
        # Rows 0 and 1 fail differently: one thread keeps its later error, two report row 0's.
        ([[0, 3], [3, 6]], [0], 1, ValueError, WS_SMALL),
        ([[0, 3], [3, 6]], [0], 2, RuntimeError, "metric3: non-positive determinant"),
        ([[0, 3], [3, 6]], [0], 8, RuntimeError, "metric3: non-positive determinant"),
        # Within a row the first frame a sample needs decides: t1 = 3 needs frame 3 (lag 0)
        # before frame 1 (lag 2).
        ([[3, 6]], [0, 2], 1, ValueError, WS_SMALL),
        # A row that never needs a bad frame succeeds.
        ([[5, 6]], [0], 1, None, None),
    ],
)
def test_g4_changing_cell_errors_travel_through_worker_slots(rows, lags, n_threads, exc, msg):
    H = changing_cells(6, {1: "zero row", 3: "small"})
    pos = np.full((6, 4, 3), 0.5)
    call = lambda: tetrad.g4(pos, pos, H, 1.0, 2.0, 0.5, 4, i32(lags), n_threads, i32(rows), False)
    if exc is None:
        assert call()[3].tolist() == [1]
        return
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == msg


# ---------------------------------------------------------------- g4 argument checks

P3 = np.zeros((4, 3, 3))
G4_GOOD = dict(
    pos=P3, pos_unwrap=P3, cell=np.diag([10.0, 10.0, 10.0])[None], a=1.0, r_max=2.0, dr=0.5, nbins=4,
    lags=i32([0, 1]), n_threads=1, t1_slices=i32([[0, 4]]), cell_static=True,
)
WS_CUBE = "G4 requires r_max <= rho_WS=5 for the selected periodic subspace; got r_max=5.0001."

G4_BAD = [
    (dict(pos=P3.tolist()), ValueError, "pos" + NDARRAY),
    (dict(pos=P3.tolist(), pos_unwrap=None), ValueError, "pos" + NDARRAY),
    (dict(pos_unwrap=None), ValueError, "pos_unwrap" + NDARRAY),
    # Both are tested as arrays before a buffer is requested (NumPy exports none for datetime64).
    (dict(pos=P3.astype("M8[s]"), pos_unwrap=None), ValueError, "pos_unwrap" + NDARRAY),
    (dict(pos=P3.astype(np.int32)), ValueError, "pos dtype must be float32 or float64"),
    (dict(pos_unwrap=P3.astype(np.float32)), ValueError, "pos_unwrap dtype must be float64."),
    (dict(pos=P3.astype(np.float32)), ValueError, "pos_unwrap dtype must be float32."),
    (dict(pos_unwrap=np.zeros((4, 3, 6))[..., ::2]), ValueError, "pos_unwrap must be C-contiguous (last stride mismatch)."),
    (dict(pos=np.zeros((4, 6, 3))[:, ::2]), ValueError, "pos must be C-contiguous (stride mismatch)."),
    (dict(cell=np.eye(3, dtype=np.float32)[None]), ValueError, "cell dtype must be float64."),
    (dict(cell=None), ValueError, "cell" + NDARRAY),
    (dict(lags=np.array([0, 1])), ValueError, "lags dtype must be int32."),
    (dict(t1_slices=[[0, 4]]), ValueError, "t1_slices" + NDARRAY),
    (dict(a=-0.0), ValueError, "a must be a finite positive float"),
    (dict(r_max=0.0), ValueError, "nbins, dr and r_max must be positive"),
    (dict(dr=-1.0), ValueError, "nbins, dr and r_max must be positive"),
    (dict(nbins=0, pos=np.zeros(3)), ValueError, "nbins, dr and r_max must be positive"),
    (dict(pos=np.zeros((4, 3))), ValueError, "pos must be (T,N,3)"),
    (dict(pos_unwrap=np.zeros((4, 3, 2))), ValueError, "pos_unwrap must be (T,N_all,3)"),
    (dict(cell=np.zeros((1, 3, 2))), ValueError, "cell must be (*,3,3)"),
    (dict(lags=i32([[0]])), ValueError, "lags must be (K,)"),
    (dict(t1_slices=i32([[0, 4, 4]])), ValueError, "t1_slices must be (S,2)"),
    (dict(pos_unwrap=np.zeros((5, 3, 3))), ValueError, "frame length mismatch"),
    (dict(pos=np.zeros((0, 3, 3)), pos_unwrap=np.zeros((0, 3, 3))), ValueError, "empty input"),
    (dict(pos=np.zeros((4, 0, 3)), atom_start=9), ValueError, "empty input"),
    (dict(lags=i32([])), ValueError, "empty input"),
    (dict(pos_unwrap=np.zeros((4, 0, 3))), ValueError, "pos has empty atom dimension"),
    (dict(atom_start=3), ValueError, "atom_start/atom_count out of range"),
    (dict(atom_indices=np.array([0, 9])), ValueError, "atom_indices out of range"),
    (dict(pos_unwrap=np.zeros((4, 5, 3))), ValueError, "pos atom count must match selected pos_unwrap atom count"),
    (dict(cell=np.tile(np.eye(3), (4, 1, 1))), ValueError, "cell_static requires cell.shape(0) == 1"),
    (dict(cell_static=False, lags=i32([9])), ValueError, "frame length mismatch"),
    (dict(lags=i32([1, 0])), ValueError, "lags must be strictly increasing"),
    (dict(lags=i32([4])), ValueError, "lags must satisfy 0 <= lag < T"),
    (dict(cell=np.diag([10.0, 10.0, 0.0])[None]), RuntimeError, "metric3: non-positive determinant"),
    (dict(cell=np.full((1, 3, 3), np.nan)), ValueError, "Degenerate periodic subspace"),
    (dict(r_max=float("nan")), ValueError, "r_max must be a finite positive float"),
    (dict(r_max=float("inf")), ValueError, "r_max must be a finite positive float"),
    (dict(r_max=5.0001), ValueError, WS_CUBE),
    (dict(cell_static=False, cell=changing_cells(4, {2: "nan"})), ValueError, "Degenerate periodic subspace"),
    (dict(cell_static=False, cell=changing_cells(4, {0: "zero row"})), RuntimeError, "metric3: non-positive determinant"),
    (dict(cell_static=False, r_max=5.0001, cell=changing_cells(4, {})), ValueError, WS_CUBE),
    (dict(nbins=2.5), TypeError, None),
]


@pytest.mark.parametrize("bad,exc,msg", G4_BAD)
def test_g4_bad_arguments(bad, exc, msg):
    assert_refused(tetrad.g4, {**G4_GOOD, **bad}, exc, msg)


def test_g4_regimes_at_the_wigner_seitz_radius(rng):
    # Cube of edge 10: below 5 plain minimum image, 5 itself through the image search.
    pos, pu, cell = g4_system(rng, "cubic", 3, 30, False)
    cell = np.diag([10.0, 10.0, 10.0])[None]
    for r_max in (4.9, 5.0):
        got = tetrad.g4(pos, pu, cell, 0.5, r_max, 0.5, 10, i32([0, 1]), 2, i32([[0, 3]]), True)
        want = ref.g4(pos, pu, cell, 0.5, r_max, 0.5, 10, [0, 1], [[0, 3]], True)
        np.testing.assert_array_equal(got[2], want[2])


@pytest.mark.parametrize(
    "kind,n,r_max",
    [("cubic", 500, 3.0), ("cubic", 300, 1.5), ("sheared", 500, 2.4), ("sheared", 250, 1.2)],
)
def test_g4_pair_search_on_fine_grids_finds_every_pair_once(rng, kind, n, r_max):
    # Dense enough for a grid whose stencil wraps around the box without covering it.
    H = CELLS[kind] * (10.0 / 6.0)
    frac = rng.uniform(-0.5, 1.5, size=(2, n, 3))
    pu = np.ascontiguousarray(frac @ H)
    got = tetrad.g4(frac, pu, H[None], 0.3, r_max, 0.1, 30, i32([0, 1]), 2, i32([[0, 2]]), True)
    want = ref.g4(frac, pu, H[None], 0.3, r_max, 0.1, 30, [0, 1], [[0, 2]], True)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


def test_example_runs(capsys):
    runpy.run_path(str(pathlib.Path(__file__).parents[1] / "examples" / "four_point_heterogeneity.py"))
    out = capsys.readouterr().out
    assert "chi4 peaks at lag" in out and "g4(r)" in out


# ---------------------------------------------------------------- s4

# Integer triples with components in [-2, 2] and |n|^2 <= 5, the zero triple included:
# 57 wave vectors, seven full lane blocks and a block of one.
Q_S4 = np.array(
    [(i, j, k) for i in range(-2, 3) for j in range(-2, 3) for k in range(-2, 3) if i * i + j * j + k * k <= 5], I32
)
SHELL_S4 = np.minimum(np.sqrt((Q_S4.astype(float) ** 2).sum(1)).astype(I32), 2)  # shells 0, 1, 2 of 4


def s4_args(pos, pu, cell, q=Q_S4, shell_id=SHELL_S4, q_min=0.5, q_max=2.2, dq_shell=0.35, nbins=7, a=0.5):
    """The positional arguments of s4 up to a; with L = 6, |q| = 1.05 |n|."""
    return (pos, pu, cell, q, shell_id, q_min, q_max, dq_shell, nbins, a)


S4_CASES = {
    "static cubic": dict(kind="cubic", changing=False, sel={}),
    "static sheared": dict(kind="sheared", changing=False, sel={}),
    "changing cubic": dict(kind="cubic", changing=True, sel={}),
    "changing sheared": dict(kind="sheared", changing=True, sel={}),
    "range selection": dict(kind="sheared", changing=False, sel=dict(atom_start=4, atom_count=20)),
    "index list with duplicates": dict(
        kind="cubic", changing=True, sel=dict(atom_indices=np.array([3, 7, 7, 0, 20, 12, 30], I32))
    ),
}
S4_ROWS = {
    "one row": [[0, 12]],
    "overlapping, clamped and empty rows": [[-3, 6], [4, 11], [9, 40], [8, 8], [20, 30], [2, 5]],
}


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("rows", S4_ROWS.values(), ids=S4_ROWS.keys())
@pytest.mark.parametrize("case", S4_CASES.values(), ids=S4_CASES.keys())
def test_s4_matches_reference_for_every_thread_count(rng, case, rows, dtype):
    sel = case["sel"]
    pos, pu, cell = g4_system(rng, case["kind"], 12, 32, case["changing"], dtype, ref.selected(32, **sel))
    lags = [0, 1, 4, 7]
    args = s4_args(pos, pu, cell)
    want = ref.s4(*args, lags, rows, not case["changing"], **sel)
    assert want[2].min() > 0 and np.isfinite(want[0]).any()
    for n_threads in (1, 2, 5, 0, -1, 64):
        got = tetrad.s4(*args, i32(lags), n_threads, i32(rows), not case["changing"], **sel)
        assert [g.dtype for g in got] == [np.float64, np.int64, np.int64, np.float64]
        assert_same_bits(got, want)


@pytest.mark.parametrize("changing", [False, True], ids=["static", "changing"])
def test_s4_many_atoms_and_lags(rng, changing):
    # More atoms than one tile of the static cell's phase tables, more lags than one pass of its masked sums.
    pos, pu, cell = g4_system(rng, "sheared", 7, 600, changing)
    lags, rows = [0, 1, 2, 3, 4, 5], [[0, 7], [3, 5]]
    args = s4_args(pos, pu, cell, q=Q_S4[::6].copy(), shell_id=SHELL_S4[::6].copy())
    want = ref.s4(*args, lags, rows, not changing)
    assert want[2].min() > 0 and np.isfinite(want[0]).sum() >= 12
    for n_threads in (1, 3):
        assert_same_bits(tetrad.s4(*args, i32(lags), n_threads, i32(rows), not changing), want)


def direct_s4(pos, pu, cell, q_int, shells, nbins, a, lags, rows, static, phi):
    """Sum over samples and shell wave vectors of |sum_i (m_i - phi) exp(i q . r_i(t0))|^2, Cartesian,
    and the wave-vector counts; shells(q_cartesian) gives each wave vector's shell or -1."""
    num = np.zeros((len(lags), nbins))
    count = np.zeros((len(lags), nbins), np.int64)
    atoms = np.arange(pu.shape[1])
    for _, t1, j, t0 in ref.samples(len(pu), lags, rows):
        H1, H0 = (cell[0], cell[0]) if static else (cell[t1], cell[t0])
        q = 2 * np.pi * q_int @ np.linalg.inv(H1).T
        b = shells(q)
        r = pos[t0] @ H0
        z = ((ref.mobility(pu, atoms, a, t0, t1) - phi[j])[:, None] * np.exp(1j * (r @ q.T))).sum(0)
        np.add.at(num[j], b[b >= 0], np.abs(z[b >= 0]) ** 2)
        np.add.at(count[j], b[b >= 0], 1)
    return num, count


@pytest.mark.parametrize("changing", [False, True], ids=["static", "changing"])
def test_s4_is_the_mean_power_of_the_mobility_deviations(rng, changing):
    pos, pu, cell = g4_system(rng, "sheared", 9, 16, changing)
    lags, rows = [1, 3, 5], [[0, 9]]
    if changing:
        def shells(q):  # the window (0.5, 2.2] and shells of 0.35, away from their edges for these cells
            k = np.linalg.norm(q, axis=1)
            return np.where((k > 0.5) & (k <= 2.2), np.trunc(k / 0.35), -1).astype(int)
    else:
        shells = lambda q: SHELL_S4
    S4, count, samples, phi = tetrad.s4(*s4_args(pos, pu, cell), i32(lags), 3, i32(rows), not changing)
    num, want_count = direct_s4(pos, pu, cell, Q_S4, shells, 7, 0.5, lags, rows, not changing, phi)
    np.testing.assert_array_equal(count, want_count)
    assert samples.tolist() == [8, 6, 4] and (0 < phi).all() and (phi < 1).all()
    with np.errstate(invalid="ignore"):
        np.testing.assert_allclose(S4, num / (count * 16.0), rtol=1e-10, atol=1e-12)
    assert np.isfinite(S4).sum() >= 6


def test_s4_with_nobody_or_everybody_mobile_is_zero(rng):
    pos, pu, cell = g4_system(rng, "sheared", 8, 20, False)
    S4, count, _, phi = tetrad.s4(*s4_args(pos, pu, cell, a=1e-9), i32([0, 2]), 2, i32([[0, 8]]), True)
    # lag 0: nobody moves; lag 2: everybody does. Empty shells stay NaN.
    assert phi.tolist() == [0.0, 1.0]
    full = count > 0
    assert (S4[full] == 0).all() and np.isnan(S4[~full]).all() and full.sum() == 6
    # a * a underflows to 0: at lag 0 too every atom counts as mobile.
    _, _, _, phi = tetrad.s4(*s4_args(pos, pu, cell, a=5e-324), i32([0, 2]), 1, i32([[0, 8]]), True)
    assert phi.tolist() == [1.0, 1.0]


@pytest.mark.parametrize(
    "slices,lags",
    [(np.zeros((0, 2), I32), [0, 2]), (i32([[50, 60], [-5, 0], [3, 3]]), [0, 2]), (i32([[0, 3]]), [1, 5])],
    ids=["S=0", "rows outside", "a lag beyond every row"],
)
@pytest.mark.parametrize("changing", [False, True], ids=["static", "changing"])
def test_s4_without_samples_is_nan(rng, slices, lags, changing):
    pos, pu, cell = g4_system(rng, "cubic", 6, 10, changing)
    S4, count, samples, phi = tetrad.s4(*s4_args(pos, pu, cell), i32(lags), 3, slices, not changing)
    empty = samples == 0
    assert empty[-1] and not count[empty].any()
    assert np.isnan(phi[empty]).all() and np.isnan(S4[empty]).all()


def test_s4_static_cell_ignores_the_window_and_the_cell(rng):
    pos, pu, cell = g4_system(rng, "sheared", 7, 12, False)
    call = lambda cell, **kw: tetrad.s4(*s4_args(pos, pu, cell, **kw), i32([0, 2]), 2, i32([[0, 7]]), True)
    want = call(cell)
    # the cell only has to pass the singularity test; q_min is never read, q_max and dq_shell
    # only have to pass the positivity test (NaN passes it).
    for got in (call(np.eye(3)[None] * 1e-5), call(np.full((1, 3, 3), np.nan)), call(cell, q_min=np.nan),
                call(cell, q_max=np.nan, dq_shell=np.nan), call(cell, q_min=-3.0, q_max=1e-300)):
        assert_same_bits(got, want)
    # shell 3 of nbins 7 holds no wave vector; the zero triple counts in shell 0.
    S4, count, samples = want[:3]
    assert count[:, 0].tolist() == [7, 5] and not count[:, 3:].any() and np.isnan(S4[:, 3:]).all()


@pytest.mark.parametrize("bad,value", [("dq_shell", np.nan), ("q_max", np.nan), ("dq_shell", 1e-300)])
def test_s4_changing_cell_window_without_a_shell_number_selects_nothing(rng, bad, value):
    # A NaN window, or |q| / dq_shell beyond every integer, is no shell number (never shell 0).
    pos, pu, cell = g4_system(rng, "cubic", 6, 10, True)
    kw = {"dq_shell": 0.35, "q_max": 2.2, bad: value}
    S4, count, samples, phi = tetrad.s4(*s4_args(pos, pu, cell, **kw), i32([0, 2]), 2, i32([[0, 6]]), False)
    assert samples.tolist() == [6, 4] and np.isfinite(phi).all()
    assert not count.any() and np.isnan(S4).all()


def test_s4_changing_cell_shells_and_window(rng):
    pos, pu, cell = g4_system(rng, "cubic", 6, 10, False)
    cell = np.ascontiguousarray(np.repeat(cell, 6, axis=0))  # the cube of edge 6 in every frame
    call = lambda **kw: tetrad.s4(*s4_args(pos, pu, cell, **kw), i32([0, 2]), 2, i32([[0, 6]]), False)
    # |q| = 1.0472 |n|: shells 2 (|n| = 1, 6 triples), 4 (sqrt 2, 12), 5 (sqrt 3 and 2, 8 + 6).
    count = call()[1]
    assert count[0].tolist() == [0, 0, 36, 0, 72, 84, 0] and count[1].tolist() == [0, 0, 24, 0, 48, 56, 0]
    # A negative q_min acts through its square: -1.1 drops |n| = 1 as 1.1 does.
    assert_same_bits(call(q_min=-1.1), call(q_min=1.1))
    assert call(q_min=1.1)[1][0].tolist() == [0, 0, 0, 0, 72, 84, 0]
    # Shells count from |q| = 0: a shell number of nbins or more drops the triple.
    assert call(nbins=5)[1][0].tolist() == [0, 0, 36, 0, 72]
    # shell_id is never looked at.
    assert_same_bits(call(shell_id=None), call(shell_id="anything"))


def test_s4_changing_cell_singular_frames():
    T = 6
    H = changing_cells(T, {1: "zero row"})
    pos = np.random.default_rng(3).uniform(size=(T, 4, 3))
    call = lambda rows, lags: tetrad.s4(*s4_args(pos, pos * 10.0, H), i32(lags), 2, i32(rows), False)
    msg = "Encountered singular/degenerate cell in variable-cell S4 kernel."
    # A singular later frame fails, even one to which no lag applies.
    for rows, lags in (([[0, 3]], [0]), ([[4, 6], [1, 2]], [3]), ([[0, 2]], [4])):
        with pytest.raises(RuntimeError) as info:
            call(rows, lags)
        assert str(info.value) == msg
    # A singular cell that is only ever an origin carries its positions without a test.
    got = call([[3, 6]], [2])
    want = ref.s4(*s4_args(pos, pos * 10.0, H), [2], [[3, 6]], False)
    assert_same_bits(got, want)
    assert got[2].tolist() == [3]


def test_s4_lag_zero_of_a_changing_cell_carries_through_the_identity(rng):
    # For lag 0 the frame change is cell[t1] inv(cell[t1]), the identity up to rounding.
    pos, pu, cell = g4_system(rng, "sheared", 5, 12, True)
    got = tetrad.s4(*s4_args(pos, pu, cell), i32([0]), 1, i32([[0, 5]]), False)
    assert_same_bits(got, ref.s4(*s4_args(pos, pu, cell), [0], [[0, 5]], False))


def test_s4_float32_equals_widened_trajectory(rng):
    for changing in (False, True):
        pos, pu, cell = g4_system(rng, "sheared", 8, 14, changing, np.float32)
        args = (i32([1, 3]), 2, i32([[0, 8]]), not changing)
        wide = s4_args(pos.astype(np.float64), pu.astype(np.float64), cell)
        assert_same_bits(tetrad.s4(*s4_args(pos, pu, cell), *args), tetrad.s4(*wide, *args))


S4_MODE_SCRIPT = """
import sys
sys.path.insert(0, {tests!r})
import test_tetrad as t
for got in t.s4_mode_runs():
    print(" ".join(g.tobytes().hex() for g in got))
"""


def s4_mode_calls():
    """(arguments up to a, cell_static) of calls whose last lane block holds 1, 7, 8 and 1
    lanes, for both cells."""
    rng = np.random.default_rng(11)
    pos, pu, cell = g4_system(rng, "sheared", 6, 9, True)
    return [(s4_args(pos, pu, cell if changing else cell[:1], q=Q_S4[-nq:], shell_id=SHELL_S4[-nq:]), not changing)
            for nq in (1, 7, 16, 17) for changing in (False, True)]


def s4_mode_runs():
    return [tetrad.s4(*args, i32([0, 2]), 2, i32([[0, 6]]), static) for args, static in s4_mode_calls()]


@pytest.mark.parametrize("value", ["scalar", "SCALAR", "Scalar", "scalar ", "", None])
def test_s4_sincos_modes_give_identical_bits(value):
    lines = run_in_sincos_mode(S4_MODE_SCRIPT, value)
    runs = s4_mode_runs()
    assert len(lines) == len(runs)
    for line, got in zip(lines, runs):
        assert line == " ".join(g.tobytes().hex() for g in got)
    for (args, static), got in zip(s4_mode_calls(), runs):
        assert_same_bits(got, ref.s4(*args, [0, 2], [[0, 6]], static))


# ---------------------------------------------------------------- s4 argument checks

S4_GOOD = dict(
    pos=P3, pos_unwrap=P3, cell=np.diag([10.0, 10.0, 10.0])[None], q_int=i32([[1, 0, 0], [0, 1, 0]]),
    shell_id=i32([0, 1]), q_min=0.0, q_max=2.0, dq_shell=0.5, nbins=4, a=1.0, lags=i32([0, 1]), n_threads=1,
    t1_slices=i32([[0, 4]]), cell_static=True,
)
SINGULAR = np.diag([10.0, 10.0, 0.0])[None]
S4_STATIC_SINGULAR = "Singular cell encountered in static S4 kernel."

S4_BAD = [
    (dict(pos=P3.tolist()), ValueError, "pos" + NDARRAY),
    (dict(pos=P3.tolist(), pos_unwrap=None), ValueError, "pos" + NDARRAY),
    (dict(pos_unwrap=None), ValueError, "pos_unwrap" + NDARRAY),
    (dict(pos=P3.astype("M8[s]"), pos_unwrap=None), ValueError, "pos_unwrap" + NDARRAY),
    (dict(pos=P3.astype("M8[s]")), ValueError, "cannot include dtype 'M' in a buffer"),
    (dict(pos=P3.astype(np.int32)), ValueError, "pos dtype must be float32 or float64"),
    (dict(pos=P3.astype(">f8")), ValueError, "pos dtype must be float32 or float64"),
    (dict(pos_unwrap=P3.astype(np.float32)), ValueError, "pos_unwrap dtype must be float64."),
    (dict(pos=P3.astype(np.float32)), ValueError, "pos_unwrap dtype must be float32."),
    (dict(pos_unwrap=np.zeros((4, 3, 6))[..., ::2]), ValueError, "pos_unwrap must be C-contiguous (last stride mismatch)."),
    (dict(pos=np.zeros((4, 6, 3))[:, ::2]), ValueError, "pos must be C-contiguous (stride mismatch)."),
    (dict(pos=np.zeros((4, 6, 3))[:, ::2], pos_unwrap=P3.astype(np.float32)), ValueError, "pos_unwrap dtype must be float64."),
    (dict(cell=np.eye(3, dtype=np.float32)[None]), ValueError, "cell dtype must be float64."),
    (dict(cell=None, q_int=None), ValueError, "cell" + NDARRAY),
    (dict(q_int=[[1, 0, 0]]), ValueError, "q_int" + NDARRAY),
    (dict(q_int=np.array([[1, 0, 0]]), lags=None), ValueError, "q_int dtype must be int32."),
    (dict(lags=np.array([0, 1]), shell_id=[0, 1]), ValueError, "lags dtype must be int32."),
    (dict(t1_slices=[[0, 4]]), ValueError, "t1_slices" + NDARRAY),
    (dict(a=0.0, nbins=0), ValueError, "a must be a finite positive float"),
    (dict(a=-0.0), ValueError, "a must be a finite positive float"),
    (dict(a=float("nan")), ValueError, "a must be a finite positive float"),
    (dict(a=float("inf")), ValueError, "a must be a finite positive float"),
    (dict(q_max=0.0), ValueError, "nbins, dq_shell and q_max must be positive"),
    (dict(dq_shell=-1.0), ValueError, "nbins, dq_shell and q_max must be positive"),
    (dict(nbins=0, pos=np.zeros(3)), ValueError, "nbins, dq_shell and q_max must be positive"),
    (dict(pos=np.zeros((4, 3))), ValueError, "pos must be (T,N,3)"),
    (dict(pos_unwrap=np.zeros((4, 3, 2))), ValueError, "pos_unwrap must be (T,N_all,3)"),
    (dict(cell=np.zeros((1, 3, 2)), q_int=i32([1, 0, 0])), ValueError, "cell must be (*,3,3)"),
    (dict(q_int=i32([1, 0, 0]), lags=i32([[0]])), ValueError, "q_int must be (NQ,3)"),
    (dict(q_int=i32([[1, 0], [0, 1]])), ValueError, "q_int must be (NQ,3)"),
    (dict(lags=i32([[0]])), ValueError, "lags must be (K,)"),
    (dict(t1_slices=i32([[0, 4, 4]])), ValueError, "t1_slices must be (S,2)"),
    (dict(pos_unwrap=np.zeros((5, 3, 3))), ValueError, "frame length mismatch"),
    (dict(pos=np.zeros((2**31, 0, 3)), pos_unwrap=np.zeros((2**31, 0, 3))), ValueError, "size exceeds int range"),
    (dict(pos=np.zeros((0, 2**31, 3)), pos_unwrap=np.zeros((0, 3, 3))), ValueError, "size exceeds int range"),
    (dict(pos=np.zeros((0, 3, 3)), pos_unwrap=np.zeros((0, 3, 3))), ValueError, "empty input"),
    (dict(pos=np.zeros((4, 0, 3)), atom_start=9), ValueError, "empty input"),
    (dict(q_int=np.zeros((0, 3), I32), shell_id=None), ValueError, "empty input"),
    (dict(lags=i32([])), ValueError, "empty input"),
    (dict(pos_unwrap=np.zeros((4, 0, 3))), ValueError, "pos has empty atom dimension"),
    (dict(atom_start=3), ValueError, "atom_start/atom_count out of range"),
    (dict(atom_indices=np.array([0, 9])), ValueError, "atom_indices out of range"),
    (dict(atom_indices=[0, 1, 2]), ValueError, "atom_indices" + NDARRAY),
    (dict(pos_unwrap=np.zeros((4, 5, 3))), ValueError, "pos atom count must match selected pos_unwrap atom count"),
    (dict(cell=np.tile(np.eye(3), (4, 1, 1)), lags=i32([9])), ValueError, "cell_static requires cell.shape(0) == 1"),
    (dict(cell_static=False, lags=i32([9])), ValueError, "frame length mismatch"),
    (dict(lags=i32([1, 0]), shell_id=None), ValueError, "lags must be strictly increasing"),
    (dict(lags=i32([4])), ValueError, "lags must satisfy 0 <= lag < T"),
    (dict(shell_id=None, cell=SINGULAR), ValueError, "shell_id must be provided when cell_static=True"),
    (dict(shell_id=[0, 1]), ValueError, "shell_id" + NDARRAY),
    (dict(shell_id=np.array([0, 1])), ValueError, "shell_id dtype must be int32."),
    (dict(shell_id=i32([0, 1, 1]), cell=SINGULAR), ValueError, "shell_id must be (NQ,) and match q_int"),
    (dict(shell_id=i32([[0], [1]])), ValueError, "shell_id must be (NQ,) and match q_int"),
    (dict(cell=SINGULAR, shell_id=i32([0, 4])), RuntimeError, S4_STATIC_SINGULAR),
    (dict(cell=np.diag([1e-6, 1e-6, 9.9e-7])[None]), RuntimeError, S4_STATIC_SINGULAR),
    (dict(shell_id=i32([0, 4])), ValueError, "shell_id contains out-of-range values"),
    (dict(shell_id=i32([-1, 0])), ValueError, "shell_id contains out-of-range values"),
    (dict(cell_static=False, cell=np.tile(SINGULAR, (4, 1, 1))), RuntimeError,
     "Encountered singular/degenerate cell in variable-cell S4 kernel."),
    (dict(nbins=2.5), TypeError, None),
    (dict(n_threads="2"), TypeError, None),
    (dict(q_min=None), TypeError, None),
]


@pytest.mark.parametrize("bad,exc,msg", S4_BAD)
def test_s4_bad_arguments(bad, exc, msg):
    assert_refused(tetrad.s4, {**S4_GOOD, **bad}, exc, msg)


def test_s4_function_definition():
    assert tetrad.s4.__doc__ is None
    S4, count, samples, phi = tetrad.s4(*[S4_GOOD[k] for k in list(S4_GOOD)[:13]], True)
    assert samples.tolist() == [4, 3] and count.tolist() == [[4, 4, 0, 0], [3, 3, 0, 0]]
    assert phi.tolist() == [0.0, 0.0] and S4[:, :2].tolist() == [[0.0, 0.0], [0.0, 0.0]]


@pytest.mark.parametrize("changing", [False, True])
@pytest.mark.parametrize("name", pr.ILL_CELLS)
def test_g4_pairs_on_ill_conditioned_cells_match_exact_counts(name, changing):
    """The pair counts of regular lattices in far-from-reduced bases: those of an exact search over
    every image."""
    pos, cell, R, nbins, dr, want = pr.ill_cell_case(name, 10, 2 if changing else 1)
    T = len(pos)
    got = tetrad.g4(pos, pos, cell[:1] if not changing else cell, 0.5, R, dr, nbins, i32([0]), 2, i32([[0, T]]),
                    not changing)
    np.testing.assert_array_equal(got[2][0], want)

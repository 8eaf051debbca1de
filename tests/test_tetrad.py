"""tetrad: chi4 and g4 against brute-force NumPy evaluations."""
import numpy as np
import pytest

import tetrad_reference as ref
from velmora import tetrad

I32 = np.int32


def i32(x):
    return np.asarray(x, dtype=I32).reshape(np.shape(x))


def walk(rng, T, N, step=0.3, dtype=np.float64):
    """Unwrapped random-walk trajectory (T, N, 3)."""
    steps = rng.normal(scale=step, size=(T, N, 3))
    steps[0] = rng.uniform(0, 10, size=(N, 3))
    return np.ascontiguousarray(np.cumsum(steps, axis=0).astype(dtype))


def assert_same(got, want):
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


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
        assert_same(got, want)


def test_chi4_float32_equals_widened_trajectory(rng):
    pu = walk(rng, 15, 20, dtype=np.float32)
    args = (0.5, i32([1, 2, 4]), 2, i32([[0, 15]]))
    assert_same(tetrad.chi4(pu, *args), tetrad.chi4(pu.astype(np.float64), *args))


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


@pytest.mark.parametrize("bad,exc,msg", CHI4_BAD)
def test_chi4_bad_arguments(bad, exc, msg):
    with pytest.raises(exc) as info:
        tetrad.chi4(**{**GOOD, **bad})
    if msg is not None:
        assert str(info.value) == msg


def test_chi4_empty_selection_check_comes_after_the_selection():
    # T = 0 and a bad selection: the selection is checked first.
    with pytest.raises(ValueError, match="atom_start/atom_count out of range"):
        tetrad.chi4(**{**GOOD, "pos_unwrap": np.zeros((0, 3, 3)), "atom_start": 5})


def test_module_definition():
    assert tetrad.__doc__ == "Mobility-based four-point correlation kernels for Velmora"
    assert tetrad.chi4(GOOD["pos_unwrap"], 1.0, GOOD["lags"], 1, GOOD["t1_slices"])[2].tolist() == [4, 3]

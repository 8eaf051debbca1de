import numpy as np
import pytest

import displacement_reference as ref
from velmora import dispsq


def msd_reference(pos, lags, drift=None, sel=None):
    """Straightforward NumPy evaluation of the MSD tensor per lag."""
    p = np.asarray(pos, dtype=np.float64)
    if sel is not None:
        p = p[:, sel]
    out = np.zeros((len(lags), 3, 3))
    for k, lag in enumerate(lags):
        if lag == 0:
            continue
        d = p[lag:] - p[:-lag]
        if drift is not None:
            d = d - (drift[lag:] - drift[:-lag])[:, None, :]
        d = d.reshape(-1, 3)
        out[k] = d.T @ d / len(d)
    return out


@pytest.fixture
def walk(rng):
    return rng.normal(size=(23, 11, 3)).cumsum(axis=0) + rng.normal(size=3) * np.arange(23)[:, None, None]


LAG_LISTS = [None, [0, 1, 5, 22], [3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 20], [1]]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("lags", LAG_LISTS)
@pytest.mark.parametrize("n_threads", [1, 3, 64])
def test_matches_numpy(walk, rng, dtype, lags, n_threads):
    pos = walk.astype(dtype)
    all_lags = list(range(len(pos))) if lags is None else lags
    drift = rng.normal(size=(len(pos), 3)).cumsum(axis=0)
    cases = [
        ({}, msd_reference(pos, all_lags)),
        ({"drift_center": drift}, msd_reference(pos, all_lags, drift)),
        ({"atom_start": 2, "atom_count": 6}, msd_reference(pos, all_lags, sel=slice(2, 8))),
        ({"atom_indices": np.array([4, 4, 0, 10], np.int32)}, msd_reference(pos, all_lags, sel=[4, 4, 0, 10])),
        (
            {"atom_indices": np.array([7, 1, 1], np.int64), "drift_center": drift},
            msd_reference(pos, all_lags, drift, sel=[7, 1, 1]),
        ),
    ]
    for kwargs, expected in cases:
        got = dispsq.msd_tensor(pos, n_threads, lags=lags, **kwargs)
        assert got.shape == (len(all_lags), 3, 3) and got.dtype == np.float64
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)
        np.testing.assert_array_equal(got, got.transpose(0, 2, 1))


def test_reproducible_and_thread_count_independent_to_rounding(rng):
    pos = rng.normal(size=(120, 40, 3)).cumsum(axis=0)
    lags = [0, 1, 2, 3, 7, 30, 119]
    runs = {nt: dispsq.msd_tensor(pos, nt, lags=lags) for nt in (1, 2, 5, 8)}
    for nt, res in runs.items():
        np.testing.assert_array_equal(dispsq.msd_tensor(pos, nt, lags=lags), res)
        np.testing.assert_allclose(res, runs[1], rtol=1e-13)


@pytest.mark.parametrize("n_threads", ref.PLAN_THREADS)
@pytest.mark.parametrize("case", list(ref.PLAN_CASES))
def test_triangular_plan_bit_for_bit(rng, case, n_threads):
    pos, drift, lags, all_lags = ref.plan_case(rng, case)
    atoms = [1, 0, 1]
    out = dispsq.msd_tensor(pos, n_threads, drift_center=drift, lags=lags, atom_indices=np.array(atoms, np.int64))
    P = min(n_threads, len(pos))
    assert np.array_equal(out, ref.ordered_msd(pos, atoms, all_lags, drift, P))


def test_two_atoms_opposite_steps():
    pos = np.zeros((2, 2, 3))
    pos[1, 0, 0], pos[1, 1, 0] = 1.0, -1.0
    res = dispsq.msd_tensor(pos, 1, lags=[0, 1])
    expected = np.zeros((2, 3, 3))
    expected[1, 0, 0] = 1.0
    np.testing.assert_array_equal(res, expected)


def test_constant_drift_changes_nothing(walk):
    drift = np.tile([3.0, -1.0, 0.5], (len(walk), 1))
    np.testing.assert_array_equal(dispsq.msd_tensor(walk, 2, drift_center=drift), dispsq.msd_tensor(walk, 2))


def test_duplicate_index_weights_twice():
    pos = np.zeros((2, 2, 3))
    pos[1, 0, 0] = 2.0
    # atom 0 twice and atom 1 once: (4 + 4 + 0) / 3
    res = dispsq.msd_tensor(pos, 1, lags=[1], atom_indices=np.array([0, 0, 1], np.int32))
    assert res[0, 0, 0] == pytest.approx(8.0 / 3.0)


def test_float32_equals_float64_on_representable_values(rng):
    pos = rng.integers(-50, 50, size=(15, 6, 3)).astype(np.float32) / 4
    np.testing.assert_array_equal(dispsq.msd_tensor(pos, 3), dispsq.msd_tensor(pos.astype(np.float64), 3))


@pytest.mark.parametrize("n_threads", [0, -5, 1])
def test_single_frame_returns_zero_without_thread_check(n_threads):
    res = dispsq.msd_tensor(np.ones((1, 4, 3)), n_threads)
    np.testing.assert_array_equal(res, np.zeros((1, 3, 3)))


def test_default_lags_are_all_frames(walk):
    np.testing.assert_array_equal(dispsq.msd_tensor(walk, 2), dispsq.msd_tensor(walk, 2, lags=np.arange(len(walk), dtype=np.int32)))


@pytest.mark.parametrize(
    "lags", [[1, 2, 4], np.array([1, 2, 4], np.int16), np.array([1, 2, 4], np.uint8), np.array([0, 9, 3, 4])[::2].astype(np.int32)]
)
def test_lag_conversion_accepted(walk, lags):
    expected = msd_reference(walk, [int(x) for x in np.asarray(lags)])
    np.testing.assert_allclose(dispsq.msd_tensor(walk, 1, lags=lags), expected, rtol=1e-12)


def test_drift_center_from_any_float64_buffer(walk, rng):
    drift = rng.normal(size=(len(walk), 3))
    np.testing.assert_array_equal(
        dispsq.msd_tensor(walk, 2, drift_center=memoryview(drift)), dispsq.msd_tensor(walk, 2, drift_center=drift)
    )


def test_lags_zero_only_with_frames_checks_threads():
    pos = np.zeros((3, 2, 3))
    np.testing.assert_array_equal(dispsq.msd_tensor(pos, 1, lags=[0]), np.zeros((1, 3, 3)))
    with pytest.raises(ValueError, match="^n_threads must be >= 1$"):
        dispsq.msd_tensor(pos, 0, lags=[0])


POS = np.zeros((5, 4, 3))

BAD_INPUTS = [
    # (args, kwargs, exception, message)
    ((POS, 0), {}, ValueError, "n_threads must be >= 1"),
    ((np.zeros((2, 4, 3)), -1), {}, ValueError, "n_threads must be >= 1"),
    ((POS.astype(np.float16), 1), {}, ValueError, "pos dtype must be float32 or float64"),
    ((POS.astype(np.int32), 1), {}, ValueError, "pos dtype must be float32 or float64"),
    ((POS.astype(">f8"), 1), {}, ValueError, "pos dtype must be float32 or float64"),
    ((np.zeros((5, 12)), 1), {}, ValueError, "pos must be a 3D array (T,N,3)"),
    ((np.array(1.0), 1), {}, ValueError, "pos must be a 3D array (T,N,3)"),
    ((np.zeros((5, 4, 4)), 1), {}, ValueError, "pos.shape[2] must be 3"),
    ((np.zeros((0, 4, 3)), 1), {}, ValueError, "pos has empty dimensions"),
    ((np.zeros((5, 0, 3)), 1), {}, ValueError, "pos has empty dimensions"),
    ((np.zeros((5, 4, 6))[:, :, :3], 1), {}, ValueError, "pos must be C-contiguous with shape (T,N,3)"),
    ((np.zeros((5, 8, 3))[:, ::2], 1), {}, ValueError, "pos must be C-contiguous with shape (T,N,3)"),
    ((POS, 1), {"lags": np.zeros((2, 2), np.int32)}, ValueError, "lags must be a 1D int32 array"),
    ((POS, 1), {"lags": 3}, ValueError, "lags must be a 1D int32 array"),
    ((POS, 1), {"lags": []}, ValueError, "lags must be non-empty"),
    ((POS, 1), {"lags": [0, 0]}, ValueError, "lags must be strictly increasing"),
    ((POS, 1), {"lags": [3, 1]}, ValueError, "lags must be strictly increasing"),
    ((POS, 1), {"lags": [1, 5]}, ValueError, "lags must satisfy 0 <= lag < T"),
    ((POS, 1), {"lags": [5, 1]}, ValueError, "lags must satisfy 0 <= lag < T"),
    ((POS, 1), {"lags": [-1, 0]}, ValueError, "lags must satisfy 0 <= lag < T"),
    ((POS, 1), {"drift_center": np.zeros((5, 3), np.float32)}, ValueError, "drift_center dtype must be float64"),
    ((POS, 1), {"drift_center": np.zeros(15)}, ValueError, "drift_center must be a 2D array (T,3)"),
    ((POS, 1), {"drift_center": np.zeros((5, 4))}, ValueError, "drift_center.shape[1] must be 3"),
    ((POS, 1), {"drift_center": np.zeros((0, 3))}, ValueError, "drift_center has empty dimensions"),
    ((POS, 1), {"drift_center": np.zeros((5, 6))[:, :3]}, ValueError, "drift_center must be C-contiguous with shape (T,3)"),
    ((POS, 1), {"drift_center": np.zeros((6, 3))}, ValueError, "drift_center must have the same leading dimension as pos"),
    ((POS, 1), {"drift_center": object()}, TypeError, None),
    ((POS, 1), {"lags": np.array([1, 2], np.int64)}, TypeError, None),
    ((POS, 1), {"lags": np.array([1.0, 2.0])}, TypeError, None),
    ((POS, 1), {"lags": [2**40]}, OverflowError, None),
    (([[[0.0, 0.0, 0.0]]], 1), {}, TypeError, None),
    ((POS, 1.5), {}, TypeError, None),
    ((POS, None), {}, TypeError, None),
    ((POS, 1), {"atom_start": 1.0}, TypeError, None),
]


@pytest.mark.parametrize("args,kwargs,exc,message", BAD_INPUTS)
def test_bad_inputs(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        dispsq.msd_tensor(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        # The lag conversion runs before the dtype check of pos.
        ((POS.astype(np.float16), 1), {"lags": np.array([1], np.int64)}, None),
        # The atom selection is checked before the lag values.
        ((POS, 1), {"lags": [9], "atom_start": 9}, "atom_start/atom_count out of range"),
        # The lag values are checked before drift_center.
        ((POS, 1), {"lags": [9], "drift_center": np.zeros(3)}, "lags must satisfy 0 <= lag < T"),
        # Shape of pos before the rank of the lag array.
        ((np.zeros((5, 4, 2)), 1), {"lags": 3}, "pos.shape[2] must be 3"),
        # Every argument check before the thread count.
        ((POS, 0), {"drift_center": np.zeros((4, 3))}, "drift_center must have the same leading dimension as pos"),
    ],
)
def test_check_order(args, kwargs, message):
    with pytest.raises((ValueError, TypeError)) as info:
        dispsq.msd_tensor(*args, **kwargs)
    if message is None:
        assert info.type is TypeError
    else:
        assert str(info.value) == message


def test_docstrings_and_keywords():
    assert dispsq.__doc__ == "MSD tensor kernels"
    assert dispsq.msd_tensor.__doc__.strip() == (
        "Compute the MSD tensor curve for selected lags using t1-block parallel direct differences."
    )
    pos = np.zeros((3, 2, 3))
    res = dispsq.msd_tensor(
        pos=pos, n_threads=1, drift_center=None, lags=None, atom_start=0, atom_count=-1, atom_indices=None
    )
    assert res.shape == (3, 3, 3) and res.flags.c_contiguous and res.flags.writeable

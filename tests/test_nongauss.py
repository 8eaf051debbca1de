"""nongauss.alpha2: the second and fourth displacement moments and alpha2."""
import numpy as np
import pytest

import displacement_reference as ref
from velmora import nongauss

T, N = 40, 9
LAGS = [0, 1, 3, 8, 21, 39]


@pytest.fixture
def traj(rng):
    # heavy-tailed steps, so that alpha2 is clearly non-zero
    steps = rng.standard_t(3, size=(T, N, 3)) + 0.3 * rng.normal(size=3)
    return steps.cumsum(axis=0), rng.normal(size=(T, 3)).cumsum(axis=0)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("with_drift", [False, True])
@pytest.mark.parametrize("sel", list(ref.SELECTIONS))
def test_matches_numpy(traj, dtype, with_drift, sel):
    pos, drift = traj
    pos = pos.astype(dtype)
    drift = drift if with_drift else None
    kwargs, atoms = ref.selection(sel, N)
    result = nongauss.alpha2(pos, 3, drift_center=drift, lags=LAGS, **kwargs)
    assert isinstance(result, tuple) and len(result) == 3
    for arr in result:
        assert arr.shape == (len(LAGS),) and arr.dtype == np.float64
        assert arr[0] == 0
    expected = np.array([ref.moments(pos, atoms, lag, drift) for lag in LAGS[1:]]).T
    np.testing.assert_allclose(np.array(result)[:, 1:], expected, rtol=1e-10)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("with_drift", [False, True])
@pytest.mark.parametrize("sel", ["range", "indices64"])
def test_written_order_bit_for_bit(traj, dtype, with_drift, sel):
    pos, drift = traj
    pos = pos.astype(dtype)
    drift = drift if with_drift else None
    kwargs, atoms = ref.selection(sel, N)
    out = np.array(nongauss.alpha2(pos, 1, drift_center=drift, lags=LAGS, **kwargs))
    assert np.array_equal(out, ref.ordered_alpha2(pos, atoms, LAGS, drift))


@pytest.mark.parametrize("shape,dtype", [((12, 600, 3), np.float32), ((12, 300, 3), np.float64), ((80, 3, 3), np.float64)],
                         ids=["atom-tiles-f32", "atom-tiles-f64", "lag-groups"])
def test_written_order_large_selection_and_many_lags(rng, shape, dtype):
    # more atoms than one cache tile holds, and more lags than one lag group
    pos = rng.normal(size=shape).cumsum(axis=0).astype(dtype)
    lags = list(range(shape[0]))
    out = np.array(nongauss.alpha2(pos, 1))
    assert np.array_equal(out, ref.ordered_alpha2(pos, list(range(shape[1])), lags))


@pytest.mark.parametrize("n_threads", ref.PLAN_THREADS)
@pytest.mark.parametrize("case", list(ref.PLAN_CASES))
def test_triangular_plan_bit_for_bit(rng, case, n_threads):
    pos, drift, lags, all_lags = ref.plan_case(rng, case)
    out = np.array(nongauss.alpha2(pos, n_threads, drift_center=drift, lags=lags))
    P = min(n_threads, len(pos) - 1)
    assert np.array_equal(out, ref.ordered_alpha2(pos, list(range(pos.shape[1])), all_lags, drift, P))


def test_thread_counts(traj):
    pos, _ = traj
    one = np.array(nongauss.alpha2(pos, 1))
    for n in (2, 5, T - 1, T + 10):
        again = np.array(nongauss.alpha2(pos, n))
        np.testing.assert_allclose(again, one, rtol=1e-12)
        assert np.array_equal(again, np.array(nongauss.alpha2(pos, n)))


def test_uniform_displacement_of_length_two(rng):
    pos = np.repeat(rng.normal(size=(1, 4, 3)), 2, axis=0)
    pos[1] += [0.0, 2.0, 0.0]
    a2, m2, m4 = nongauss.alpha2(pos, 1, lags=[0, 1])
    assert m2.tolist() == [0.0, 4.0] and m4.tolist() == [0.0, 16.0]
    assert a2[0] == 0 and a2[1] == pytest.approx(-0.4, abs=1e-15)


def test_no_motion_and_nan():
    still = np.ones((5, 3, 3))
    assert np.array_equal(np.array(nongauss.alpha2(still, 2)), np.zeros((3, 5)))
    moving = np.zeros((3, 2, 3))
    moving[2, 0, 0] = np.nan
    a2, m2, m4 = nongauss.alpha2(moving, 1, lags=[1, 2])
    assert np.isnan(m2).all() and np.isnan(m4).all() and np.array_equal(a2, [0.0, 0.0])


def test_single_frame_and_thread_clamp(rng):
    pos = rng.normal(size=(1, N, 3))
    assert np.array_equal(np.array(nongauss.alpha2(pos, 0)), np.zeros((3, 1)))
    two = rng.normal(size=(2, N, 3))
    # T = 2 runs on one thread, whatever is asked for
    assert np.array_equal(np.array(nongauss.alpha2(two, 64)), np.array(nongauss.alpha2(two, 1)))


@pytest.mark.parametrize("desc,pos,kwargs,exc,msg", ref.SINGLE_CURVE_ERRORS, ids=[e[0] for e in ref.SINGLE_CURVE_ERRORS])
def test_argument_errors(desc, pos, kwargs, exc, msg):
    kwargs = dict(kwargs)
    with pytest.raises(exc) as info:
        nongauss.alpha2(pos, kwargs.pop("n_threads", 1), **kwargs)
    if msg is not None:
        assert str(info.value) == msg


def test_binding(traj):
    assert nongauss.__doc__ == "Alpha2 kernel for Velmora"
    assert nongauss.alpha2.__doc__ == "Compute alpha2(t) for selected lags together with m2 and m4."
    pos, drift = traj
    with pytest.raises(TypeError):
        nongauss.alpha2(pos, 1.0)
    by_keyword = nongauss.alpha2(pos=pos, n_threads=2, drift_center=drift, lags=[2], atom_start=1, atom_count=3,
                                 atom_indices=None)
    assert np.array_equal(np.array(by_keyword), np.array(nongauss.alpha2(pos, 2, drift, [2], 1, 3, None)))

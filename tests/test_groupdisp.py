"""groupdisp.cmsd_tensor: the collective MSD tensor from the summed positions."""
import numpy as np
import pytest

import displacement_reference as ref
from velmora import dispsq, groupdisp

T, N = 40, 9
LAGS = [0, 1, 2, 5, 13, 39]


@pytest.fixture
def traj(rng):
    pos = rng.normal(size=(T, N, 3)).cumsum(axis=0) + rng.normal(size=3) * np.arange(T)[:, None, None]
    return pos, rng.normal(size=(T, 3)).cumsum(axis=0)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("with_drift", [False, True])
@pytest.mark.parametrize("sel", list(ref.SELECTIONS))
@pytest.mark.parametrize("given_sum_pos", [False, True])
def test_matches_numpy(traj, dtype, with_drift, sel, given_sum_pos):
    pos, drift = traj
    pos = pos.astype(dtype)
    drift = drift if with_drift else None
    kwargs, atoms = ref.selection(sel, N)
    S = ref.summed(pos, atoms)
    if given_sum_pos:
        kwargs["sum_pos"] = S
    out = groupdisp.cmsd_tensor(pos, 3, drift_center=drift, lags=LAGS, **kwargs)
    assert out.shape == (len(LAGS), 3, 3) and out.dtype == np.float64
    assert np.all(out[0] == 0)
    expected = [ref.cmsd_tensor(S, len(atoms), lag, drift) for lag in LAGS[1:]]
    np.testing.assert_allclose(out[1:], expected, rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("with_drift", [False, True])
@pytest.mark.parametrize("sel", ["all", "indices32"])
def test_written_order_bit_for_bit(traj, dtype, with_drift, sel):
    pos, drift = traj
    pos = pos.astype(dtype)
    drift = drift if with_drift else None
    kwargs, atoms = ref.selection(sel, N)
    out = groupdisp.cmsd_tensor(pos, 1, drift_center=drift, lags=LAGS, **kwargs)
    assert np.array_equal(out, ref.ordered_cmsd(ref.summed(pos, atoms), len(atoms), LAGS, drift))


@pytest.mark.parametrize("n_threads", ref.PLAN_THREADS)
@pytest.mark.parametrize("case", list(ref.PLAN_CASES))
def test_triangular_plan_bit_for_bit(rng, case, n_threads):
    pos, drift, lags, all_lags = ref.plan_case(rng, case)
    atoms = list(range(pos.shape[1]))
    out = groupdisp.cmsd_tensor(pos, n_threads, drift_center=drift, lags=lags)
    P = min(n_threads, len(pos))
    assert np.array_equal(out, ref.ordered_cmsd(ref.summed(pos, atoms), len(atoms), all_lags, drift, P))


def test_default_lags_and_thread_counts(traj):
    pos, _ = traj
    one = groupdisp.cmsd_tensor(pos, 1)
    assert one.shape == (T, 3, 3)
    for n in (2, 7, T, 100):
        again = groupdisp.cmsd_tensor(pos, n)
        np.testing.assert_allclose(again, one, rtol=1e-12, atol=1e-12)
        assert np.array_equal(again, groupdisp.cmsd_tensor(pos, n))


@pytest.mark.parametrize("signs,cmsd,msd", [((1, 1), 2.0, 1.0), ((1, -1), 0.0, 1.0)])
def test_two_atoms_one_step(signs, cmsd, msd):
    pos = np.zeros((2, 2, 3))
    pos[1, :, 0] = signs
    out = groupdisp.cmsd_tensor(pos, 1, lags=[0, 1])
    expected = np.zeros((2, 3, 3))
    expected[1, 0, 0] = cmsd
    assert np.array_equal(out, expected)
    assert dispsq.msd_tensor(pos, 1, lags=[0, 1])[1, 0, 0] == msd


def test_drift_following_the_atoms_cancels(rng):
    steps = rng.normal(size=(T, 3)).cumsum(axis=0)
    pos = steps[:, None, :] + rng.normal(size=(1, N, 3))
    out = groupdisp.cmsd_tensor(pos, 2, drift_center=steps)
    np.testing.assert_allclose(out, 0, atol=1e-9)


def test_sum_pos_is_trusted_and_read_in_place(traj, rng):
    pos, _ = traj
    S = ref.summed(pos, range(N))
    computed = groupdisp.cmsd_tensor(pos, 3)
    assert np.array_equal(groupdisp.cmsd_tensor(pos, 3, sum_pos=S), computed)
    other = rng.normal(size=(T, 3))
    out = groupdisp.cmsd_tensor(pos, 3, lags=LAGS, sum_pos=other, atom_start=4)
    expected = [ref.cmsd_tensor(other, N - 4, lag) for lag in LAGS[1:]]
    np.testing.assert_allclose(out[1:], expected, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("wrap", [memoryview, lambda a: memoryview(a.copy())], ids=["view", "sole-owner"])
def test_sum_pos_from_any_buffer_exporter(traj, wrap):
    pos, _ = traj
    S = ref.summed(pos, range(N))
    assert np.array_equal(groupdisp.cmsd_tensor(pos, 4, sum_pos=wrap(S)), groupdisp.cmsd_tensor(pos, 4))


def test_single_frame(rng):
    pos = rng.normal(size=(1, N, 3))
    assert np.array_equal(groupdisp.cmsd_tensor(pos, 0), np.zeros((1, 3, 3)))
    assert np.array_equal(groupdisp.cmsd_tensor(pos, -3, sum_pos=np.ones((1, 3))), np.zeros((1, 3, 3)))
    # a bad sum_pos is reported even though there is nothing to compute
    with pytest.raises(ValueError, match=r"^sum_pos must have the same leading dimension as pos$"):
        groupdisp.cmsd_tensor(pos, 0, sum_pos=np.ones((2, 3)))


@pytest.mark.parametrize("desc,pos,kwargs,exc,msg", ref.SINGLE_CURVE_ERRORS, ids=[e[0] for e in ref.SINGLE_CURVE_ERRORS])
def test_argument_errors(desc, pos, kwargs, exc, msg):
    kwargs = dict(kwargs)
    with pytest.raises(exc) as info:
        groupdisp.cmsd_tensor(pos, kwargs.pop("n_threads", 1), **kwargs)
    if msg is not None:
        assert str(info.value) == msg


SUM_POS_ERRORS = [
    (np.zeros((T, 3), np.float32), "sum_pos dtype must be float64"),
    (np.zeros((T + 1, 3)), "sum_pos must have the same leading dimension as pos"),
    (np.zeros((3, T)), "sum_pos.shape[1] must be 3"),
    (np.zeros(3 * T), "sum_pos must be a 2D array (T,3)"),
    (np.zeros((0, 3)), "sum_pos has empty dimensions"),
    (np.zeros((T, 6))[:, :3], "sum_pos must be C-contiguous with shape (T,3)"),
    (np.zeros((3, T)).T, "sum_pos must be C-contiguous with shape (T,3)"),
]


@pytest.mark.parametrize("sum_pos,msg", SUM_POS_ERRORS)
def test_sum_pos_errors(traj, sum_pos, msg):
    pos, drift = traj
    with pytest.raises(ValueError) as info:
        groupdisp.cmsd_tensor(pos, 0, sum_pos=sum_pos)  # n_threads is checked after sum_pos
    assert str(info.value) == msg
    with pytest.raises(ValueError, match=r"^drift_center dtype must be float64$"):
        groupdisp.cmsd_tensor(pos, 0, sum_pos=sum_pos, drift_center=drift.astype(np.float32))


def test_sum_pos_without_buffer(traj):
    with pytest.raises(TypeError):
        groupdisp.cmsd_tensor(traj[0], 1, sum_pos=object())


def test_binding(traj):
    with pytest.raises(TypeError):
        groupdisp.cmsd_tensor(traj[0].tolist(), 1)
    assert groupdisp.__doc__ == "Collective MSD tensor kernels"
    assert groupdisp.cmsd_tensor.__doc__ == (
        "Compute the cMSD tensor curve for selected lags using t1-block parallel direct differences."
    )
    pos, drift = traj
    by_keyword = groupdisp.cmsd_tensor(
        pos=pos, n_threads=2, drift_center=drift, lags=[1], sum_pos=None, atom_start=1, atom_count=3,
        atom_indices=None,
    )
    assert np.array_equal(by_keyword, groupdisp.cmsd_tensor(pos, 2, drift, [1], None, 1, 3, None))

"""quartic.kappa4: mean, covariance and fourth-order cumulant tensor of the displacements."""
import itertools

import numpy as np
import pytest

import displacement_reference as ref
from velmora import quartic

T, N = 30, 9
LAGS = [0, 1, 4, 11, 29]


@pytest.fixture
def traj(rng):
    steps = rng.standard_t(4, size=(T, N, 3)) @ rng.normal(size=(3, 3)) + rng.normal(size=3)
    return steps.cumsum(axis=0), rng.normal(size=(T, 3)).cumsum(axis=0)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("with_drift", [False, True])
@pytest.mark.parametrize("sel", list(ref.SELECTIONS))
@pytest.mark.parametrize("given_sum_pos", [False, True])
def test_matches_numpy(traj, dtype, with_drift, sel, given_sum_pos):
    pos, drift = traj
    pos = pos.astype(dtype)
    drift = drift if with_drift else None
    kwargs, atoms = ref.selection(sel, N)
    if given_sum_pos:
        kwargs["sum_pos"] = ref.summed(pos, atoms)
    kappa, mean, cov = quartic.kappa4(pos, 3, drift_center=drift, lags=LAGS, **kwargs)
    K = len(LAGS)
    assert (kappa.shape, mean.shape, cov.shape) == ((K, 3, 3, 3, 3), (K, 3), (K, 3, 3))
    assert kappa.dtype == mean.dtype == cov.dtype == np.float64
    assert not (kappa[0].any() or mean[0].any() or cov[0].any())
    for k, lag in enumerate(LAGS[1:], start=1):
        ek, em, ec = ref.cumulants(pos, atoms, lag, drift)
        np.testing.assert_allclose(mean[k], em, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(cov[k], ec, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(kappa[k], ek, rtol=1e-8, atol=1e-8 * np.abs(ek).max())


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("with_drift", [False, True])
@pytest.mark.parametrize("sel", ["all", "indices32"])
def test_written_order_bit_for_bit(traj, dtype, with_drift, sel):
    pos, drift = traj
    pos = pos.astype(dtype)
    drift = drift if with_drift else None
    kwargs, atoms = ref.selection(sel, N)
    out = quartic.kappa4(pos, 1, drift_center=drift, lags=LAGS, **kwargs)
    expected = ref.ordered_kappa4(pos, atoms, LAGS, ref.summed(pos, atoms), drift)
    for got, want in zip(out, expected):
        assert np.array_equal(got, want)


def test_full_symmetry(traj):
    kappa = quartic.kappa4(traj[0], 2, lags=[3])[0][0]
    for q in itertools.product(range(3), repeat=4):
        for p in itertools.permutations(q):
            assert kappa[p] == kappa[q]


def test_two_atoms_plus_minus_one():
    pos = np.zeros((2, 2, 3))
    pos[1, :, 0] = [1, -1]
    kappa, mean, cov = quartic.kappa4(pos, 4, lags=[0, 1])
    expected = np.zeros((3, 3, 3, 3))
    expected[0, 0, 0, 0] = -2.0
    assert np.array_equal(kappa[1], expected) and not kappa[0].any()
    assert kappa[1][1, 0, 0, 0] == 0 and kappa[1][0, 0, 1, 2] == kappa[1][1, 2, 0, 0] == kappa[1][2, 1, 0, 0]
    assert not mean.any()
    assert cov[1].tolist() == [[1, 0, 0], [0, 0, 0], [0, 0, 0]]


def test_two_atoms_cross_terms():
    pos = np.zeros((2, 2, 3))
    pos[1, 0] = [1, 1, 0]
    pos[1, 1] = [-1, -1, 0]
    kappa = quartic.kappa4(pos, 1, lags=[1])[0][0]
    # m_abcd = 1 and c_ab = 1 over the x, y block: kappa = 1 - 3 = -2 wherever no index is z
    for q in itertools.product(range(3), repeat=4):
        assert kappa[q] == (0.0 if 2 in q else -2.0)


def test_uniform_displacement_has_no_spread():
    pos = np.zeros((2, 2, 3))
    pos[1] = [1.0, 0.0, 0.0]
    kappa, mean, cov = quartic.kappa4(pos, 1)
    assert mean[1].tolist() == [1.0, 0.0, 0.0]
    assert not kappa.any() and not cov.any()


def test_drift_following_the_atoms(rng):
    steps = rng.normal(size=(T, 3)).cumsum(axis=0)
    pos = steps[:, None, :] + rng.normal(size=(1, N, 3))
    kappa, mean, cov = quartic.kappa4(pos, 2, drift_center=steps)
    for arr in (kappa, mean, cov):
        np.testing.assert_allclose(arr, 0, atol=1e-9)


def test_sum_pos(traj, rng):
    pos, drift = traj
    S = ref.summed(pos, range(N))
    computed = quartic.kappa4(pos, 3, drift_center=drift)
    for given in (S, memoryview(S.copy())):
        again = quartic.kappa4(pos, 3, drift_center=drift, sum_pos=given)
        assert all(np.array_equal(a, b) for a, b in zip(again, computed))
    # a sum_pos that disagrees with pos moves the mean and the moments about it
    other = S + rng.normal(size=S.shape).cumsum(axis=0)
    kappa, mean, cov = quartic.kappa4(pos, 3, drift_center=drift, lags=LAGS, sum_pos=other)
    for k, lag in enumerate(LAGS[1:], start=1):
        ek, em, ec = ref.cumulants(pos, list(range(N)), lag, drift, S=other)
        np.testing.assert_allclose(mean[k], em, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(cov[k], ec, rtol=1e-9, atol=1e-9)
        np.testing.assert_allclose(kappa[k], ek, rtol=1e-8, atol=1e-8 * np.abs(ek).max())


def test_single_frame_ignores_sum_pos_and_threads(rng):
    pos = rng.normal(size=(1, N, 3))
    kappa, mean, cov = quartic.kappa4(pos, 0, sum_pos=np.zeros((7, 2), np.float32))
    assert (kappa.shape, mean.shape, cov.shape) == ((1, 3, 3, 3, 3), (1, 3), (1, 3, 3))
    assert not (kappa.any() or mean.any() or cov.any())


@pytest.mark.parametrize("n_threads", ref.PLAN_THREADS)
@pytest.mark.parametrize("case", list(ref.PLAN_CASES))
def test_triangular_plan_bit_for_bit(rng, case, n_threads):
    pos, drift, lags, all_lags = ref.plan_case(rng, case)
    atoms = list(range(pos.shape[1]))
    out = quartic.kappa4(pos, n_threads, drift_center=drift, lags=lags)
    P = min(n_threads, len(pos) - 1)
    expected = ref.ordered_kappa4(pos, atoms, all_lags, ref.summed(pos, atoms), drift, P)
    for got, want in zip(out, expected):
        assert np.array_equal(got, want)


def test_thread_counts(traj):
    pos, _ = traj
    one = quartic.kappa4(pos, 1)
    for n in (2, 6, T - 1, T + 3):
        again = quartic.kappa4(pos, n)
        for a, b in zip(again, one):
            np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-10 * np.abs(b).max())
        assert all(np.array_equal(a, b) for a, b in zip(again, quartic.kappa4(pos, n)))


@pytest.mark.parametrize("desc,pos,kwargs,exc,msg", ref.SINGLE_CURVE_ERRORS, ids=[e[0] for e in ref.SINGLE_CURVE_ERRORS])
def test_argument_errors(desc, pos, kwargs, exc, msg):
    kwargs = dict(kwargs)
    with pytest.raises(exc) as info:
        quartic.kappa4(pos, kwargs.pop("n_threads", 1), **kwargs)
    if msg is not None:
        assert str(info.value) == msg


@pytest.mark.parametrize("sum_pos,msg", [
    (np.zeros((T, 3), np.float32), "sum_pos dtype must be float64"),
    (np.zeros((T + 1, 3)), "sum_pos must have the same leading dimension as pos"),
    (np.zeros((T, 6))[:, :3], "sum_pos must be C-contiguous with shape (T,3)"),
    (np.zeros((T, 2)), "sum_pos.shape[1] must be 3"),
])
def test_sum_pos_errors_come_before_n_threads(traj, sum_pos, msg):
    with pytest.raises(ValueError) as info:
        quartic.kappa4(traj[0], 0, sum_pos=sum_pos)
    assert str(info.value) == msg


def test_binding(traj):
    assert quartic.__doc__ == "Fourth-order cumulant tensor kernel for Velmora"
    assert quartic.kappa4.__doc__ == "Compute the fourth-order cumulant analysis for selected lags."
    pos, drift = traj
    by_keyword = quartic.kappa4(pos=pos, n_threads=2, drift_center=drift, lags=[2], sum_pos=None, atom_start=1,
                                atom_count=3, atom_indices=None)
    by_position = quartic.kappa4(pos, 2, drift, [2], None, 1, 3, None)
    assert all(np.array_equal(a, b) for a, b in zip(by_keyword, by_position))

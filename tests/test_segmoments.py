"""segmoments: MSD and collective MSD tensors averaged over blocks of time origins."""
import numpy as np
import pytest

import displacement_reference as ref
from support import run_limited
from velmora import segmoments

T, N = 50, 9
# unsorted, repeated and zero lags; max 17 gives origin_count 33
LAGS = [5, 1, 0, 17, 5, 2, 12]
EDGES = [3, 10, 11, 25, 31]  # origins 0..2 and 31..32 belong to no block


@pytest.fixture
def traj(rng):
    pos = rng.normal(size=(T, N, 3)).cumsum(axis=0) + rng.normal(size=3) * np.arange(T)[:, None, None]
    return pos, rng.normal(size=(T, 3)).cumsum(axis=0)


def expected_blocks(per_origins, lags, edges):
    out = np.zeros((len(lags), len(edges) - 1, 3, 3))
    for j, lag in enumerate(lags):
        if lag == 0:
            continue
        for b in range(len(edges) - 1):
            out[j, b] = per_origins(lag, np.arange(edges[b], edges[b + 1]))
    return out


def block_msd(pos, atoms, drift, lags, edges):
    return expected_blocks(lambda lag, t0: ref.msd_tensor(pos, atoms, lag, drift, t0), lags, edges)


def block_cmsd(S, n_sel, drift, lags, edges):
    return expected_blocks(lambda lag, t0: ref.cmsd_tensor(S, n_sel, lag, drift, t0), lags, edges)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("with_drift", [False, True])
@pytest.mark.parametrize("sel", list(ref.SELECTIONS))
def test_msd_block_matches_numpy(traj, dtype, index_dtype, with_drift, sel):
    pos, drift = traj
    pos = pos.astype(dtype)
    drift = drift if with_drift else None
    kwargs, atoms = ref.selection(sel, N)
    out = segmoments.msd_block_tensor(pos, np.array(LAGS, index_dtype), np.array(EDGES, index_dtype), 3,
                                      drift, **kwargs)
    assert out.shape == (len(LAGS), len(EDGES) - 1, 3, 3) and out.dtype == np.float64
    np.testing.assert_allclose(out, block_msd(pos, atoms, drift, LAGS, EDGES), rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("with_drift", [False, True])
@pytest.mark.parametrize("sel", list(ref.SELECTIONS))
@pytest.mark.parametrize("given_sum_pos", [False, True])
def test_cmsd_block_matches_numpy(traj, dtype, index_dtype, with_drift, sel, given_sum_pos):
    pos, drift = traj
    pos = pos.astype(dtype)
    drift = drift if with_drift else None
    kwargs, atoms = ref.selection(sel, N)
    S = ref.summed(pos, atoms)
    if given_sum_pos:
        kwargs["sum_pos"] = S
    out = segmoments.cmsd_block_tensor(pos, np.array(LAGS, index_dtype), np.array(EDGES, index_dtype), 3,
                                       drift, **kwargs)
    np.testing.assert_allclose(out, block_cmsd(S, len(atoms), drift, LAGS, EDGES), rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("with_drift", [False, True])
@pytest.mark.parametrize("sel", ["range", "indices64"])
def test_written_order_bit_for_bit(traj, dtype, with_drift, sel):
    pos, drift = traj
    pos = pos.astype(dtype)
    drift = drift if with_drift else None
    kwargs, atoms = ref.selection(sel, N)
    lags, edges = np.array(LAGS, np.int32), np.array(EDGES, np.int64)
    out = segmoments.msd_block_tensor(pos, lags, edges, 3, drift, **kwargs)
    assert np.array_equal(out, ref.ordered_block_msd(pos, atoms, LAGS, EDGES, drift))
    out = segmoments.cmsd_block_tensor(pos, lags, np.array([0, 4, 4, 30], np.int32), 3, drift, **kwargs)
    expected = ref.ordered_block_cmsd(ref.summed(pos, atoms), len(atoms), LAGS, [0, 4, 4, 30], drift)
    assert np.array_equal(out, expected, equal_nan=True)


def test_origins_past_the_last_edge(traj):
    # lag 1 reaches origins up to T - 2, far beyond the last edge (origin_count = 2)
    pos, _ = traj
    lags, edges = np.array([1, T - 2], np.int32), np.array([0, 1, 2], np.int32)
    out = segmoments.msd_block_tensor(pos, lags, edges, 1)
    np.testing.assert_allclose(out, block_msd(pos, list(range(N)), None, lags, edges), rtol=1e-12)


@pytest.mark.parametrize("fn", [segmoments.msd_block_tensor, segmoments.cmsd_block_tensor])
def test_thread_count_independent(traj, fn):
    pos, drift = traj
    lags, edges = np.array(LAGS * 3, np.int64), np.array(EDGES, np.int64)
    one = fn(pos, lags, edges, 1, drift)
    for n in (2, 3, 5, 0, -4, 100):
        assert np.array_equal(fn(pos, lags, edges, n, drift), one, equal_nan=True)
    # equal lags give equal rows
    assert np.array_equal(one[0], one[4]) and np.array_equal(one[0], one[len(LAGS)])


@pytest.mark.parametrize("n_threads", ref.PLAN_THREADS)
@pytest.mark.parametrize("case", list(ref.PLAN_CASES))
def test_thread_counts_bit_for_bit(rng, case, n_threads):
    # log-spaced lags (shuffled, with 0), or more lags than one unit holds; six blocks
    pos, drift, lags, _ = ref.plan_case(rng, case)
    T = len(pos)
    lags = np.arange(T // 2 + 16) if lags is None else np.append(lags[lags <= T // 2], 0)
    lags = rng.permutation(lags).astype(np.int64)
    edges = np.linspace(0, T - lags.max(), 7).round().astype(np.int64)
    atoms = list(range(pos.shape[1]))
    out = segmoments.msd_block_tensor(pos, lags, edges, n_threads, drift)
    assert np.array_equal(out, ref.ordered_block_msd(pos, atoms, lags, edges, drift))
    out = segmoments.cmsd_block_tensor(pos, lags, edges, n_threads, drift)
    assert np.array_equal(out, ref.ordered_block_cmsd(ref.summed(pos, atoms), len(atoms), lags, edges, drift))


def test_empty_block(traj):
    pos, _ = traj
    lags, edges = np.array([0, 3, 1], np.int32), np.array([0, 5, 5, 9], np.int32)
    for lag_set in (lags, np.array([0, 0], np.int32)):
        with pytest.raises(ValueError) as info:
            segmoments.msd_block_tensor(pos, lag_set, edges)
        assert str(info.value) == "empty block in edges"
    out = segmoments.cmsd_block_tensor(pos, lags, edges, 2)
    assert np.isnan(out[1:, 1]).all() and not out[0].any()
    assert np.isfinite(out[1:, [0, 2]]).all()


def test_single_frame(rng):
    pos = rng.normal(size=(1, N, 3))
    for fn in (segmoments.msd_block_tensor, segmoments.cmsd_block_tensor):
        out = fn(pos, np.array([0, 0], np.int32), np.array([0, 1], np.int64))
        assert out.shape == (2, 1, 3, 3) and not out.any()


def test_one_block_of_all_origins_is_the_plain_average(traj):
    pos, _ = traj
    lags = np.array([1, 4, 9], np.int32)
    edges = np.array([0, T - 9], np.int32)
    out = segmoments.msd_block_tensor(pos, lags, edges, 2)
    # every lag averages over the same origins 0 .. T - 10
    for j, lag in enumerate(lags):
        np.testing.assert_allclose(out[j, 0], ref.msd_tensor(pos, range(N), lag, origins=np.arange(T - 9)))


def test_sum_pos(traj, rng):
    pos, _ = traj
    lags, edges = np.array(LAGS, np.int32), np.array(EDGES, np.int32)
    computed = segmoments.cmsd_block_tensor(pos, lags, edges)
    S = ref.summed(pos, range(N))
    for given in (S, memoryview(S.copy())):
        assert np.array_equal(segmoments.cmsd_block_tensor(pos, lags, edges, sum_pos=given), computed)
    # a sum_pos that disagrees with the selection is used as it is, scaled by 1 / n_sel
    other = rng.normal(size=(T, 3))
    out = segmoments.cmsd_block_tensor(pos, lags, edges, sum_pos=other, atom_count=4)
    np.testing.assert_allclose(out, block_cmsd(other, 4, None, lags, edges), rtol=1e-12, atol=1e-12)


def test_drift_following_the_atoms(rng):
    steps = rng.normal(size=(T, 3)).cumsum(axis=0)
    pos = steps[:, None, :] + rng.normal(size=(1, N, 3))
    lags, edges = np.array(LAGS, np.int32), np.array(EDGES, np.int32)
    np.testing.assert_allclose(segmoments.msd_block_tensor(pos, lags, edges, drift_center=steps), 0, atol=1e-9)
    np.testing.assert_allclose(segmoments.cmsd_block_tensor(pos, lags, edges, drift_center=steps), 0, atol=1e-8)


def _pos(shape=(6, 4, 3), dtype=np.float64):
    return np.zeros(shape, dtype)


I4 = lambda *v: np.array(v, np.int32)  # noqa: E731
GOOD = {"lags": I4(0, 2), "edges": I4(0, 4)}  # origin_count = 6 - 2 = 4

# (description, pos, arguments replacing GOOD's, message), in the order of the checks
BLOCK_ERRORS = [
    ("int16 lags", _pos(dtype=np.float16), {"lags": np.array([1], np.int16)},
     "lags must be int32 or int64 and 1D C-contiguous"),
    ("2-d lags", _pos(), {"lags": I4(1, 2).reshape(1, 2)}, "lags must be int32 or int64 and 1D C-contiguous"),
    ("strided lags", _pos(), {"lags": np.arange(4, dtype=np.int64)[::2]},
     "lags must be int32 or int64 and 1D C-contiguous"),
    ("byte-swapped lags", _pos(), {"lags": np.array([1], ">i4")}, "lags must be int32 or int64 and 1D C-contiguous"),
    ("float16 pos", _pos(dtype=np.float16), {"lags": I4(9)}, "pos must be float32 or float64"),
    ("big-endian pos", _pos(dtype=">f8"), {}, "pos must be float32 or float64"),
    ("2-d pos", _pos((6, 3)), {}, "pos must be a 3D array (T,N,3)"),
    ("last extent", _pos((6, 4, 2)), {}, "pos.shape[2] must be 3"),
    ("no atoms", _pos((6, 0, 3)), {}, "pos has empty dimensions"),
    ("strided pos", _pos((6, 4, 6))[:, :, ::2], {}, "pos must be C-contiguous with shape (T,N,3)"),
    ("selection", _pos(), {"atom_start": 3, "atom_count": 2, "lags": I4()}, "atom_start/atom_count out of range"),
    ("index list", _pos(), {"atom_indices": np.array([4], np.int64)}, "atom_indices out of range"),
    ("empty lags", _pos(), {"lags": I4(), "drift_center": np.zeros(3, np.float32)}, "lags must be non-empty"),
    ("float32 drift", _pos(), {"drift_center": np.zeros((6, 3), np.float32), "lags": I4(-1)},
     "drift_center dtype must be float64"),
    ("drift rank", _pos(), {"drift_center": np.zeros(18)}, "drift_center must be a 2D array (T,3)"),
    ("drift columns", _pos(), {"drift_center": np.zeros((6, 2))}, "drift_center.shape[1] must be 3"),
    ("drift empty", _pos(), {"drift_center": np.zeros((0, 3))}, "drift_center has empty dimensions"),
    ("drift strides", _pos(), {"drift_center": np.zeros((6, 6))[:, 3:]},
     "drift_center must be C-contiguous with shape (T,3)"),
    ("drift rows", _pos(), {"drift_center": np.zeros((7, 3))},
     "drift_center must have the same leading dimension as pos"),
    ("negative lag", _pos(), {"lags": I4(9, -1)}, "lags must be non-negative"),
    ("lag = T", _pos(), {"lags": I4(6, 1), "edges": I4(0)}, "max(lags) must be < T"),
    ("2-d edges", _pos(), {"edges": I4(0, 1).reshape(2, 1)}, "edges must be 1D"),
    ("one edge", _pos(), {"edges": I4(0)}, "edges must have length >= 2"),
    ("int16 edges", _pos(), {"edges": np.array([0, 1], np.int16)}, "edges must be int64 or int32 and 1D C-contiguous"),
    ("strided edges", _pos(), {"edges": np.arange(4, dtype=np.int64)[::2]},
     "edges must be int64 or int32 and 1D C-contiguous"),
    ("first edge high", _pos(), {"edges": I4(5, 5)}, "edges out of range [0, origin_count]"),
    ("first edge negative", _pos(), {"edges": I4(-1, 2)}, "edges out of range [0, origin_count]"),
    ("later edge high", _pos(), {"edges": np.array([0, 5], np.int64)}, "edges out of range [0, origin_count]"),
    ("decreasing", _pos(), {"edges": I4(2, 1, 9)}, "edges must be non-decreasing"),
    ("negative later edge", _pos(), {"edges": I4(0, -1)}, "edges must be non-decreasing"),
]


@pytest.mark.parametrize("fn", [segmoments.msd_block_tensor, segmoments.cmsd_block_tensor])
@pytest.mark.parametrize("desc,pos,args,msg", BLOCK_ERRORS, ids=[e[0] for e in BLOCK_ERRORS])
def test_argument_errors(fn, desc, pos, args, msg):
    kwargs = {**GOOD, **args}
    with pytest.raises(ValueError) as info:
        fn(pos, **kwargs)
    assert str(info.value) == msg


@pytest.mark.parametrize("sum_pos,msg", [
    (np.zeros((6, 3), np.float32), "sum_pos dtype must be float64"),
    (np.zeros((5, 3)), "sum_pos must have the same leading dimension as pos"),
    (np.zeros((6, 6))[:, :3], "sum_pos must be C-contiguous with shape (T,3)"),
])
def test_cmsd_block_sum_pos_errors(sum_pos, msg):
    with pytest.raises(ValueError) as info:
        segmoments.cmsd_block_tensor(_pos(), GOOD["lags"], GOOD["edges"], sum_pos=sum_pos)
    assert str(info.value) == msg
    # the edges are read first
    with pytest.raises(ValueError, match=r"^edges must be non-decreasing$"):
        segmoments.cmsd_block_tensor(_pos(), GOOD["lags"], I4(2, 1), sum_pos=sum_pos)
    # an empty block is no error here, a bad sum_pos is
    with pytest.raises(ValueError) as info:
        segmoments.cmsd_block_tensor(_pos(), GOOD["lags"], I4(1, 1), sum_pos=sum_pos)
    assert str(info.value) == msg


@pytest.mark.parametrize("fn", ["msd_block_tensor", "cmsd_block_tensor"])
def test_widened_edges_that_do_not_fit_name_the_buffer(fn):
    """2^27 int32 edges (512 MiB, built before the limit) are widened into a copy of 1 GiB, which
    does not fit in 512 MiB more: a MemoryError naming the copy and its size."""
    setup = "pos = np.zeros((2, 1, 3)); edges = np.zeros(1 << 27, I32)"
    outcome, text = run_limited(f"segmoments.{fn}(pos, np.array([0], I32), edges)", 512, above_baseline=True,
                                setup=setup)
    assert (outcome, text) == ("MemoryError",
                               "Unable to allocate 1.00 GiB for block edges (134217728 elements of 8 bytes)")


@pytest.mark.parametrize("fn", [segmoments.msd_block_tensor, segmoments.cmsd_block_tensor])
@pytest.mark.parametrize("name", ["pos", "lags", "edges"])
def test_arrays_are_not_converted(fn, name):
    kwargs = {"pos": _pos(), **GOOD}
    kwargs[name] = kwargs[name].tolist()
    with pytest.raises(TypeError):
        fn(**kwargs)


def test_binding(traj):
    assert segmoments.__doc__ == (
        "Block-averaged MSD/cMSD tensor curves for GLS block covariance (origin_count = T - lag_max)."
    )
    assert segmoments.msd_block_tensor.__doc__ == (
        "Return (n_lag, n_block, 3, 3) float64 block-averaged MSD tensor.\n"
        "Assumes edges are defined on origin_count = T - max(lags), so no tail-branching occurs."
    )
    assert segmoments.cmsd_block_tensor.__doc__ == (
        "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor.\n"
        "pos must be (T,N,3) C-contiguous positions for the selected atoms."
    )
    pos, drift = traj
    lags, edges = np.array(LAGS, np.int32), np.array(EDGES, np.int32)
    assert np.array_equal(
        segmoments.msd_block_tensor(pos=pos, lags=lags, edges=edges, n_threads=2, drift_center=drift, atom_start=1,
                                    atom_count=3, atom_indices=None),
        segmoments.msd_block_tensor(pos, lags, edges, 2, drift, 1, 3, None))
    assert np.array_equal(
        segmoments.cmsd_block_tensor(pos=pos, lags=lags, edges=edges, n_threads=2, drift_center=drift, sum_pos=None,
                                     atom_start=1, atom_count=3, atom_indices=None),
        segmoments.cmsd_block_tensor(pos, lags, edges, 2, drift, None, 1, 3, None))

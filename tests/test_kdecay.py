"""kdecay: the self and distinct intermediate scattering functions."""
import math

import numpy as np
import pytest

import kspace_reference as ref
from support import assert_same_bits, misaligned, run_in_sincos_mode
from velmora import kdecay, kshells

T, N = 7, 5
LAGS = np.array([0, 1, 3], np.int32)
# 11 triples: one block of 8 lanes and one of 3; the zero triple and negative components included
Q_INT = np.array(
    [[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [0, 0, 0], [-1, 2, 0], [1, -1, 1], [2, 0, -1], [0, 2, 2], [1, 1, 1],
     [-2, 1, 0]],
    np.int32,
)
SHELL_ID = np.array([0, 0, 0, 1, 3, 2, 1, 2, 3, 1, 2], np.int32)
NBINS_STATIC = 5  # shell 4 is named by no triple
# changing-cell window: |q| of the triples above lies between about 1.5 and 5 for these cells
Q_MIN, Q_MAX, DQ, NBINS_VAR = 1.0, 4.0, 0.5, 9
SLICES = np.array([[0, 4], [2, 7], [5, 5], [-3, 2], [6, 99]], np.int32)  # overlapping, empty, clamped rows

SHEARED = np.array([[4.0, 0.0, 0.0], [1.3, 3.8, 0.0], [0.4, -0.7, 4.2]])


def make_cells(kind, rng):
    if kind == "cubic":
        return np.eye(3)[None] * 4.0
    if kind == "sheared":
        return np.repeat(SHEARED[None], T, axis=0)
    # fluctuating: every frame its own sheared cell
    scale = 1.0 + 0.05 * np.sin(np.arange(T))[:, None, None]
    return SHEARED[None] * scale + rng.normal(scale=0.05, size=(T, 3, 3))


@pytest.fixture
def traj(rng):
    """Unwrapped Cartesian walkers (T, N_all, 3) and fractional coordinates of the same frames."""
    unwrap = rng.normal(scale=0.4, size=(T, N + 2, 3)).cumsum(axis=0)
    fracA = rng.random((T, N, 3))
    fracB = rng.random((T, N + 1, 3))
    return unwrap, fracA, fracB


def self_args(pos, cells, cell_static, **kw):
    a = dict(posA_unwrap=pos, cell=cells, q_int=Q_INT, shell_id=SHELL_ID if cell_static else None,
             q_min=Q_MIN, q_max=Q_MAX, dq_shell=DQ, nbins=NBINS_STATIC if cell_static else NBINS_VAR, lags=LAGS,
             n_threads=2, t1_slices=SLICES, cell_static=cell_static)
    a.update(kw)
    return a


def ref_self(a, atoms):
    return ref.isf_self(a["posA_unwrap"], a["cell"], a["q_int"], a["shell_id"], a["q_min"], a["q_max"],
                        a["dq_shell"], a["nbins"], a["lags"], a["t1_slices"], a["cell_static"], atoms)


def distinct_args(posA, posB, unwrap, cells, cell_static, same, **kw):
    a = dict(posA=posA, posB=posB, posA_unwrap=unwrap, cell=cells, q_int=Q_INT,
             shell_id=SHELL_ID if cell_static else None, q_min=Q_MIN, q_max=Q_MAX, dq_shell=DQ,
             nbins=NBINS_STATIC if cell_static else NBINS_VAR, same=same, lags=LAGS, n_threads=2,
             t1_slices=SLICES, cell_static=cell_static)
    a.update(kw)
    return a


def ref_distinct(a, atoms):
    return ref.isf_distinct(a["posA"], a["posB"], a["posA_unwrap"], a["cell"], a["q_int"], a["shell_id"],
                            a["q_min"], a["q_max"], a["dq_shell"], a["nbins"], a["same"], a["lags"],
                            a["t1_slices"], a["cell_static"], atoms)


SELECTIONS = [
    ({}, list(range(N + 2))),
    ({"atom_start": 2, "atom_count": 4}, [2, 3, 4, 5]),
    ({"atom_indices": np.array([4, 0, 4, 6, 4], np.int32)}, [4, 0, 4, 6, 4]),
    ({"atom_indices": np.array([5, 1], np.int64)}, [5, 1]),
]
REGIMES = [("cubic", True), ("sheared", True), ("fluctuating", True), ("sheared", False), ("fluctuating", False)]


# --- values against the term-by-term reference ------------------------------------------------


@pytest.mark.parametrize("kind,cell_static", REGIMES)
@pytest.mark.parametrize("sel_kw,atoms", SELECTIONS)
def test_self_matches_reference(traj, rng, kind, cell_static, sel_kw, atoms):
    a = self_args(traj[0], make_cells(kind, rng), cell_static, **sel_kw)
    got = kdecay.isf_self(**a)
    assert_same_bits(got, ref_self(a, atoms))
    assert got[2].tolist() == [12, 10, 6]  # overlapping rows count a frame once per row


@pytest.mark.parametrize("kind,cell_static", REGIMES)
@pytest.mark.parametrize("same", [True, False])
def test_distinct_matches_reference(traj, rng, kind, cell_static, same):
    unwrap, fracA, fracB = traj
    cells = make_cells(kind, rng)
    if same:
        a = distinct_args(fracA, fracA, unwrap, cells, cell_static, True, atom_indices=np.array([6, 0, 2, 2, 5]))
        atoms = [6, 0, 2, 2, 5]
    else:
        a = distinct_args(fracA, fracB, None, cells, cell_static, False)
        atoms = None
    assert_same_bits(kdecay.isf_distinct(**a), ref_distinct(a, atoms))


@pytest.mark.parametrize("cell_static", [True, False])
def test_float32_gives_the_float64_bits(traj, rng, cell_static):
    unwrap, fracA, fracB = (x.astype(np.float32) for x in traj)
    cells = make_cells("fluctuating", rng)
    a32 = self_args(unwrap, cells, cell_static)
    a64 = self_args(unwrap.astype(np.float64), cells, cell_static)
    assert_same_bits(kdecay.isf_self(**a32), kdecay.isf_self(**a64))
    d32 = distinct_args(fracA, fracA, unwrap, cells, cell_static, True, atom_count=N)
    d64 = distinct_args(*(x.astype(np.float64) for x in (fracA, fracA, unwrap)), cells, cell_static, True,
                        atom_count=N)
    got = kdecay.isf_distinct(**d32)
    assert_same_bits(got, kdecay.isf_distinct(**d64))
    assert_same_bits(got, ref_distinct(d32, list(range(N))))


# Many short overlapping rows, or one row that the threads share in pieces (a
# later frame's lags split between pieces when the pieces are small).
THREAD_ROWS = {
    "many rows": np.array([[t, t + 2] for t in range(-1, T)] + [[0, T]], np.int32),
    "one row": np.array([[0, T]], np.int32),
}


@pytest.mark.parametrize("rows", THREAD_ROWS.values(), ids=THREAD_ROWS.keys())
@pytest.mark.parametrize("cell_static", [True, False])
def test_thread_counts_give_equal_bits(traj, rng, cell_static, rows):
    unwrap, fracA, fracB = traj
    cells = make_cells("fluctuating", rng)
    runs = []
    for n in [1, 2, 3, len(rows), 64, 0, -3]:
        runs.append((kdecay.isf_self(**self_args(unwrap, cells, cell_static, n_threads=n, t1_slices=rows)),
                     kdecay.isf_distinct(**distinct_args(fracA, fracA, unwrap, cells, cell_static, True, n_threads=n,
                                                         t1_slices=rows, atom_count=N)),
                     kdecay.isf_distinct(**distinct_args(fracA, fracB, None, cells, cell_static, False, n_threads=n,
                                                         t1_slices=rows))))
    for r in runs[1:]:
        for got, want in zip(r, runs[0]):
            assert_same_bits(got, want)


# --- rows, lags and normalisation ---------------------------------------------------------------


@pytest.mark.parametrize("cell_static", [True, False])
def test_no_rows(traj, rng, cell_static):
    a = self_args(traj[0], make_cells("fluctuating", rng), cell_static, t1_slices=np.zeros((0, 2), np.int32))
    for F, C, N0 in (kdecay.isf_self(**a),
                     kdecay.isf_distinct(**distinct_args(traj[1], traj[2], None, a["cell"], cell_static, False,
                                                         t1_slices=a["t1_slices"]))):
        assert np.isnan(F).all() and F.shape == (3, a["nbins"])
        assert not C.any() and not N0.any() and C.dtype == N0.dtype == np.int64


def test_repeated_row_doubles_counts_not_values(traj, rng):
    cells = make_cells("fluctuating", rng)
    one = np.array([[1, 6]], np.int32)
    two = np.array([[1, 6], [1, 6]], np.int32)
    for fn, args in ((kdecay.isf_self, lambda s: self_args(traj[0], cells, False, t1_slices=s)),
                     (kdecay.isf_distinct, lambda s: distinct_args(traj[1], traj[2], None, cells, True, False,
                                                                   t1_slices=s))):
        F1, C1, N1 = fn(**args(one))
        F2, C2, N2 = fn(**args(two))
        np.testing.assert_array_equal(C2, 2 * C1)
        np.testing.assert_array_equal(N2, 2 * N1)
        np.testing.assert_allclose(F2, F1, rtol=1e-14)


@pytest.mark.parametrize("cell_static", [True, False])
def test_self_is_one_at_lag_zero(traj, rng, cell_static):
    F, C, N0 = kdecay.isf_self(**self_args(traj[0], make_cells("fluctuating", rng), cell_static,
                                           lags=np.array([0, 2], np.int32)))
    assert (F[0][C[0] > 0] == 1.0).all()
    assert (C[0] > 0).sum() >= 3


def test_static_counts_and_empty_shell(traj, rng):
    F, C, N0 = kdecay.isf_self(**self_args(traj[0], make_cells("cubic", rng), True))
    np.testing.assert_array_equal(C, np.outer(N0, [3, 3, 3, 2, 0]))
    assert np.isnan(F[:, 4]).all() and not np.isnan(F[:, :4]).any()


def test_rows_below_the_smallest_lag_add_origins_only_where_lags_apply(traj, rng):
    a = self_args(traj[0], make_cells("cubic", rng), True, lags=np.array([3, 5], np.int32),
                  t1_slices=np.array([[0, 3], [0, 6]], np.int32))
    F, C, N0 = kdecay.isf_self(**a)
    np.testing.assert_array_equal(N0, [3, 1])
    assert_same_bits((F, C, N0), ref_self(a, list(range(N + 2))))


def test_self_decays_like_the_gaussian_displacements(rng):
    # free random walkers: <cos(q.d)> = exp(-q^2 sigma^2 lag / 2) per lag
    sigma, L = 0.05, 10.0
    pos = rng.normal(scale=sigma, size=(400, 300, 3)).cumsum(axis=0)
    q = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [2, 0, 0], [0, 2, 0], [0, 0, 2]], np.int32)
    lags = np.array([1, 10, 40], np.int32)
    F, C, N0 = kdecay.isf_self(pos, np.eye(3)[None] * L, q, np.array([0, 0, 0, 1, 1, 1], np.int32), 0.0, 2.0,
                               0.1, 2, lags, 4, np.array([[0, 400]], np.int32), True)
    qq = 2 * np.pi / L * np.array([1, 2])
    want = np.exp(-np.outer(lags, qq**2) * sigma**2 / 2)
    np.testing.assert_allclose(F, want, atol=0.01)


# --- the distinct function: identities and cells ------------------------------------------------


def test_distinct_lag_zero_is_the_collective_minus_self(traj, rng):
    """With same, posB = posA and lag 0 every sample is CA^2 + SA^2 - NA."""
    unwrap, frac, _ = traj
    q = Q_INT
    F, C, N0 = kdecay.isf_distinct(frac, frac, unwrap, make_cells("sheared", rng), q, SHELL_ID, 0.0, 1.0, 1.0,
                                   NBINS_STATIC, True, np.array([0], np.int32), 1, np.array([[0, T]], np.int32),
                                   True, atom_count=N)
    ph = 2 * np.pi * np.einsum("qc,tic->tqi", q.astype(float), frac)
    per_q = (np.cos(ph).sum(-1) ** 2 + np.sin(ph).sum(-1) ** 2 - N).sum(0)  # summed over frames
    want = np.bincount(SHELL_ID, weights=per_q, minlength=NBINS_STATIC)
    np.testing.assert_allclose(F[0, :4] * C[0, :4] * N, want[:4], rtol=1e-10, atol=1e-9)
    # the partial structure factor of the same frames and wave vectors: S = F_d + 1 per shell
    s_sum, s_count = kshells.ssf_shell_static(frac, frac, q, SHELL_ID, True, 0, T, NBINS_STATIC)
    np.testing.assert_array_equal(s_count, C[0])
    np.testing.assert_allclose(F[0, :4] + 1.0, s_sum[:4] / s_count[:4], rtol=1e-12)


def test_distinct_changing_cell_maps_origins_into_the_later_cell(traj, rng):
    """Atoms at rest while the cell changes: the origin positions carried into the
    later cell's basis make lag 1 equal lag 0 up to rounding."""
    unwrap, frac, _ = traj
    cells = make_cells("fluctuating", rng)
    cartesian = frac[0] @ SHEARED
    still = np.stack([cartesian @ np.linalg.inv(h) for h in cells])
    a = distinct_args(still, still, None, cells, False, False, lags=np.array([0, 1], np.int32),
                      t1_slices=np.array([[1, T]], np.int32))
    F, C, N0 = kdecay.isf_distinct(**a)
    np.testing.assert_array_equal(C[0], C[1])
    np.testing.assert_allclose(F[1], F[0], rtol=1e-9, atol=1e-12)
    assert_same_bits((F, C, N0), ref_distinct(a, None))


def test_singular_frames_are_skipped(traj, rng):
    unwrap, fracA, fracB = traj
    cells = make_cells("fluctuating", rng)
    cells[2] = 0.0  # singular: dropped as a later frame
    cells[5, 2] = 0.0  # a zero lattice vector
    for a, fn, rfn in ((self_args(unwrap, cells, False), kdecay.isf_self, ref_self),
                       (distinct_args(fracA, fracA, unwrap, cells, False, True, atom_count=N), kdecay.isf_distinct,
                        ref_distinct)):
        got = fn(**a)
        assert_same_bits(got, rfn(a, list(range(a.get("atom_count", N + 2)))))
        # lag 0 origins of rows [0,4) [2,7) [0,2) [6,7), less frame 2 twice and frame 5 once
        assert got[2][0] == 12 - 3


def test_singular_origin_cell_is_used_as_it_is(traj, rng):
    unwrap, fracA, fracB = traj
    cells = make_cells("fluctuating", rng)
    cells[0] = 0.0  # met only as an origin
    a = distinct_args(fracA, fracB, None, cells, False, False, lags=np.array([1], np.int32),
                      t1_slices=np.array([[1, 3]], np.int32))
    F, C, N0 = kdecay.isf_distinct(**a)
    assert N0.tolist() == [2]
    assert_same_bits((F, C, N0), ref_distinct(a, None))


@pytest.mark.parametrize("fn", ["self", "distinct"])
def test_every_cell_singular(traj, fn):
    cells = np.zeros((T, 3, 3))
    if fn == "self":
        F, C, N0 = kdecay.isf_self(**self_args(traj[0], cells, False))
    else:
        F, C, N0 = kdecay.isf_distinct(**distinct_args(traj[1], traj[2], None, cells, False, False))
    assert np.isnan(F).all() and not C.any() and not N0.any()


def test_static_nan_cell_gives_nan(traj):
    cell = np.eye(3)[None] * 4.0
    cell[0, 1, 2] = np.nan
    F, C, N0 = kdecay.isf_self(**self_args(traj[0], cell, True))
    assert np.isnan(F).all() and C.sum() > 0


def test_distinct_static_ignores_the_cell_without_same(traj):
    _, fracA, fracB = traj
    one = kdecay.isf_distinct(**distinct_args(fracA, fracB, None, np.eye(3)[None], True, False))
    other = kdecay.isf_distinct(**distinct_args(fracA, fracB, None, SHEARED[None] * 7.0, True, False))
    assert_same_bits(one, other)


def test_static_cell_uses_only_the_first_matrix(traj, rng):
    cells = make_cells("fluctuating", rng)
    a = kdecay.isf_self(**self_args(traj[0], cells, True))
    b = kdecay.isf_self(**self_args(traj[0], cells[:1].copy(), True))
    assert_same_bits(a, b)


# --- the per-frame window ------------------------------------------------------------------------


def window_call(q, q_min, q_max, dq, nbins, cell=SHEARED):
    pos = np.zeros((1, 1, 3))
    return kdecay.isf_self(pos, cell[None], np.array(q, np.int32).reshape(-1, 3), None, q_min, q_max, dq, nbins,
                           np.array([0], np.int32), 1, np.array([[0, 1]], np.int32), False)[1][0]


def q_len(n, cell=SHEARED):
    """|q| of triple n as the selection forms it."""
    inv = ref.inverse_cell(cell, ref.first_row_det(cell))
    A = [[ref.TWO_PI * x for x in row] for row in inv]
    q = [(n[0] * A[r][0] + n[1] * A[r][1]) + n[2] * A[r][2] for r in range(3)]
    return math.sqrt((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2])


def test_window_edges():
    n = [1, 1, 0]
    qn = q_len(n)
    b = int(qn / 0.25)
    one_hot = np.eye(40, dtype=np.int64)[b]
    np.testing.assert_array_equal(window_call([n], 0.0, qn, 0.25, 40), one_hot)  # |q| = q_max is kept
    np.testing.assert_array_equal(window_call([n], 0.0, qn - 2e-12, 0.25, 40), 0)
    np.testing.assert_array_equal(window_call([n], qn, 10.0, 0.25, 40), 0)  # |q| = q_min is not
    np.testing.assert_array_equal(window_call([n], qn - 2e-12, 10.0, 0.25, 40), one_hot)
    # shells count from |q| = 0 and stop below nbins
    np.testing.assert_array_equal(window_call([n], qn * 0.9, 10.0, 0.25, 40), one_hot)
    np.testing.assert_array_equal(window_call([n], 0.0, 10.0, 0.25, b), 0)
    np.testing.assert_array_equal(window_call([n], 0.0, 10.0, 0.25, b + 1)[b], 1)


def test_shells_count_from_zero_not_from_q_min():
    cell = np.eye(3) * (2 * ref.TWO_PI)  # |q| of (11, 0, 0) is 5.5 up to rounding
    counts = window_call([[11, 0, 0]], 5.0, 6.0, 1.0, 8, cell)
    assert counts.tolist() == [0, 0, 0, 0, 0, 1, 0, 0]


@pytest.mark.parametrize("q_min", [0.0, -1e-12, -0.5, 3.0])
def test_zero_triple_never_selected(q_min):
    assert not window_call([[0, 0, 0]], q_min, 10.0, 0.5, 20).any()


def test_negative_q_min_acts_through_its_square():
    qn = q_len([1, 0, 0])
    assert window_call([[1, 0, 0]], -(qn + 0.01), 10.0, 0.5, 20).sum() == 0
    assert window_call([[1, 0, 0]], -(qn - 0.01), 10.0, 0.5, 20).sum() == 1


@pytest.mark.parametrize("q_min,q_max,dq", [(np.nan, 4.0, 0.5), (0.0, np.nan, 0.5), (0.0, 4.0, np.nan)])
def test_nan_window_selects_nothing(traj, rng, q_min, q_max, dq):
    F, C, N0 = kdecay.isf_self(**self_args(traj[0], make_cells("fluctuating", rng), False, q_min=q_min,
                                           q_max=q_max, dq_shell=dq))
    assert np.isnan(F).all() and not C.any() and N0.tolist() == [12, 10, 6]


# --- sizes beyond 32 bits ------------------------------------------------------------------------


def test_positions_indexed_beyond_32_bits(tmp_path):
    """(t * N_all + atom) * 3 beyond 2^31 for the last frames: a sparse memory map."""
    n_all = 2**28 + 3
    pos = np.memmap(tmp_path / "pos.bin", dtype=np.float32, mode="w+", shape=(3, n_all, 3))
    atoms = np.array([n_all - 1, 7, n_all - 2], np.int64)
    walk = np.random.default_rng(1).normal(size=(3, 3, 3)).astype(np.float32)
    for i, a in enumerate(atoms):
        pos[:, a] = walk[:, i]
    pos.flush()
    compact = np.ascontiguousarray(walk)
    args = dict(cell=np.eye(3)[None] * 4.0, q_int=Q_INT, shell_id=SHELL_ID, q_min=0.0, q_max=1.0, dq_shell=1.0,
                nbins=NBINS_STATIC, lags=np.array([0, 1, 2], np.int32), n_threads=2,
                t1_slices=np.array([[0, 3], [1, 3]], np.int32), cell_static=True)
    got = kdecay.isf_self(pos, atom_indices=atoms, **args)
    assert_same_bits(got, kdecay.isf_self(compact, **args))
    frac = np.random.default_rng(2).random((3, 3, 3))
    dargs = dict(args, same=True)
    got = kdecay.isf_distinct(frac.astype(np.float32), frac.astype(np.float32), pos, atom_indices=atoms, **dargs)
    assert_same_bits(got, kdecay.isf_distinct(frac.astype(np.float32), frac.astype(np.float32), compact, **dargs))


def test_result_too_large_is_a_memory_error():
    pos = np.zeros((2**16, 1, 3), np.float32)
    lags = np.arange(2**16, dtype=np.int32)
    cells = np.repeat(np.eye(3)[None], 2**16, axis=0)
    with pytest.raises(MemoryError):  # 2^16 x (2^31 - 1) sums, not a size wrapped to 32 bits
        kdecay.isf_self(pos, cells, Q_INT[:1], None, 0.0, 1.0, 1.0, 2**31 - 1, lags, 1, np.zeros((0, 2), np.int32),
                        False)


@pytest.mark.parametrize("cell_static", [True, False])
def test_misaligned_atom_indices_read_like_aligned(traj, rng, cell_static):
    unwrap, fracA, _ = traj
    cells = make_cells("fluctuating", rng)
    for dtype in (np.int64, np.int32):
        sel = np.array([4, 0, 4, 2, 1], dtype)
        a = self_args(unwrap, cells, cell_static, atom_indices=sel)
        d = distinct_args(fracA, fracA, unwrap, cells, cell_static, True, atom_indices=sel)
        assert misaligned(sel).ctypes.data % 4 != 0
        assert_same_bits(kdecay.isf_self(**dict(a, atom_indices=misaligned(sel))), kdecay.isf_self(**a))
        assert_same_bits(kdecay.isf_distinct(**dict(d, atom_indices=misaligned(sel))), kdecay.isf_distinct(**d))


# Arrays checked by their buffer format: NumPy exports a misaligned buffer with an
# explicit "=" byte-order prefix, which the exact format test refuses.
MISALIGNED_REFUSED = [
    ("posA_unwrap", "posA_unwrap dtype must be float32 or float64", "posA dtype must be float32 or float64"),
    ("cell", "cell dtype must be float64.", "cell dtype must be float64."),
    ("q_int", "q_int dtype must be int32.", "q_int dtype must be int32."),
    ("shell_id", "shell_id dtype must be int32.", "shell_id dtype must be int32."),
    ("lags", "lags dtype must be int32.", "lags dtype must be int32."),
    ("t1_slices", "t1_slices dtype must be int32.", "t1_slices dtype must be int32."),
]


@pytest.mark.parametrize("name,self_message,distinct_message", MISALIGNED_REFUSED)
def test_misaligned_arrays_are_refused_like_other_formats(traj, rng, name, self_message, distinct_message):
    unwrap, fracA, _ = traj
    a = self_args(unwrap, make_cells("cubic", rng), True)
    with pytest.raises(ValueError) as info:
        kdecay.isf_self(**dict(a, **{name: misaligned(a[name])}))
    assert str(info.value) == self_message
    d = distinct_args(fracA, fracA, unwrap, make_cells("cubic", rng), True, True, atom_count=N)
    key = "posA" if name == "posA_unwrap" else name
    with pytest.raises(ValueError) as info:
        kdecay.isf_distinct(**dict(d, **{key: misaligned(d[key])}))
    assert str(info.value) == distinct_message


# --- the sine/cosine loop form -------------------------------------------------------------------


SCRIPT = """
import sys
sys.path.insert(0, {tests!r})
import test_kdecay as t
for r in t.mode_runs():
    print(" ".join(x.tobytes().hex() for x in r))
"""


def mode_runs():
    rng = np.random.default_rng(7)
    unwrap = rng.normal(size=(4, 6, 3)).cumsum(axis=0)
    frac = rng.random((4, 6, 3))
    cells = np.stack([SHEARED * (1 + 0.01 * t) for t in range(4)])
    out = []
    for nq in [1, 3, 5, 7, 9]:
        q, sid = Q_INT[:nq], SHELL_ID[:nq]
        for static in (True, False):
            kw = dict(cell=cells, q_int=q, shell_id=sid, q_min=0.5, q_max=5.0, dq_shell=0.5, nbins=10,
                      lags=np.array([0, 1, 2], np.int32), n_threads=2, t1_slices=np.array([[0, 4]], np.int32),
                      cell_static=static)
            out.append(kdecay.isf_self(unwrap, **kw))
            out.append(kdecay.isf_distinct(frac, frac, unwrap, same=True, **kw))
    return out


@pytest.mark.parametrize("value", ["scalar", "SCALAR", "Scalar", "scalar ", "", "vector"])
def test_sincos_modes_give_equal_bits(value):
    assert run_in_sincos_mode(SCRIPT, value) == [" ".join(x.tobytes().hex() for x in r) for r in mode_runs()]


# --- the module and its bad inputs ---------------------------------------------------------------


def test_module_definition():
    assert kdecay.__doc__ == "Intermediate scattering function kernels for Velmora"
    assert kdecay.isf_self.__doc__ is None and kdecay.isf_distinct.__doc__ is None


def test_distinct_unwrap_default_needs_keywords(traj, rng):
    _, fracA, fracB = traj
    a = distinct_args(fracA, fracB, None, make_cells("cubic", rng), True, False)
    del a["posA_unwrap"]
    assert_same_bits(kdecay.isf_distinct(**a), kdecay.isf_distinct(**dict(a, posA_unwrap=None)))
    with pytest.raises(TypeError):
        kdecay.isf_distinct(fracA, fracB, a["cell"])


def ndarray_msg(name):
    return name + " must be a NumPy ndarray/memmap; implicit array conversion is not allowed."


POS = np.zeros((4, 3, 3))
CELL = np.eye(3)[None] * 4.0
ONE_ROW = np.array([[0, 4]], np.int32)
L2 = np.array([0, 1], np.int32)

SELF_ERRORS = [
    ({"posA_unwrap": POS.tolist()}, ValueError, ndarray_msg("posA_unwrap")),
    ({"posA_unwrap": POS.astype(np.int32)}, ValueError, "posA_unwrap dtype must be float32 or float64"),
    ({"posA_unwrap": POS.astype(np.float16)}, ValueError, "posA_unwrap dtype must be float32 or float64"),
    ({"posA_unwrap": POS.astype(">f8")}, ValueError, "posA_unwrap dtype must be float32 or float64"),
    ({"posA_unwrap": np.zeros((4, 6, 3))[:, ::2]}, ValueError, "posA_unwrap must be C-contiguous (stride mismatch)."),
    ({"cell": CELL.astype(np.float32)}, ValueError, "cell dtype must be float64."),
    ({"cell": [[1.0]]}, ValueError, ndarray_msg("cell")),
    ({"q_int": Q_INT.astype(np.int64)}, ValueError, "q_int dtype must be int32."),
    ({"lags": [0, 1]}, ValueError, ndarray_msg("lags")),
    ({"t1_slices": np.zeros((1, 4), np.int32)[:, ::2]}, ValueError, "t1_slices must be C-contiguous (last stride mismatch)."),
    # checks after the acquisitions, in their order
    ({"t1_slices": ONE_ROW.astype(np.int16), "nbins": 0}, ValueError, "t1_slices dtype must be int32."),
    ({"nbins": 0, "posA_unwrap": np.zeros((4, 3))}, ValueError, "nbins, dq_shell and q_max must be positive"),
    ({"q_max": 0.0}, ValueError, "nbins, dq_shell and q_max must be positive"),
    ({"dq_shell": -1.0}, ValueError, "nbins, dq_shell and q_max must be positive"),
    ({"posA_unwrap": np.zeros((4, 3, 2))}, ValueError, "posA_unwrap must be (T, N_all, 3)"),
    ({"cell": np.zeros((1, 3, 2))}, ValueError, "cell must be (T, 3, 3)"),
    ({"q_int": np.zeros((2, 2), np.int32)}, ValueError, "q_int must be (NQ, 3)"),
    ({"lags": np.zeros((1, 1), np.int32)}, ValueError, "lags must be (K,)"),
    ({"t1_slices": np.zeros((2, 3), np.int32)}, ValueError, "t1_slices must be (S, 2)"),
    ({"posA_unwrap": np.zeros((4, 0, 3))}, ValueError, "pos has empty atom dimension"),
    ({"atom_start": 3}, ValueError, "atom_start/atom_count out of range"),
    ({"atom_indices": np.array([3], np.int32)}, ValueError, "atom_indices out of range"),
    ({"q_int": np.zeros((0, 3), np.int32)}, ValueError, "empty input"),
    ({"lags": np.zeros(0, np.int32)}, ValueError, "empty input"),
    ({"posA_unwrap": np.zeros((0, 3, 3)), "cell": np.zeros((0, 3, 3))}, ValueError, "empty input"),
    ({"cell": np.stack([np.eye(3)] * 2)}, ValueError, "cell_static requires cell.shape(0) == 1 or T"),
    ({"cell": np.stack([np.eye(3)] * 2), "cell_static": False}, ValueError, "cell length mismatch"),
    ({"cell": CELL, "cell_static": False}, ValueError, "cell length mismatch"),
    ({"lags": np.array([0, 4], np.int32)}, ValueError, "lags must satisfy 0 <= lag < T"),
    ({"lags": np.array([1, 1], np.int32)}, ValueError, "lags must be strictly increasing"),
    ({"shell_id": None}, ValueError, "shell_id must be provided when cell_static=True"),
    ({"shell_id": [0] * 11}, ValueError, ndarray_msg("shell_id")),
    ({"shell_id": SHELL_ID.astype(np.int64)}, ValueError, "shell_id dtype must be int32."),
    ({"shell_id": SHELL_ID[:5]}, ValueError, "shell_id must be (NQ,) and match q_int"),
    ({"shell_id": SHELL_ID.reshape(1, -1)}, ValueError, "shell_id must be (NQ,) and match q_int"),
    ({"shell_id": SHELL_ID - 1}, ValueError, "shell_id contains out-of-range values"),
    ({"shell_id": SHELL_ID + 1, "nbins": 4}, ValueError, "shell_id contains out-of-range values"),
    ({"cell": np.diag([1.0, 1.0, 0.99e-18])[None]}, RuntimeError, "Singular cell encountered in static self ISF."),
    # the singular cell is reported before a bad shell number
    ({"cell": np.zeros((1, 3, 3)), "shell_id": SHELL_ID - 1}, RuntimeError,
     "Singular cell encountered in static self ISF."),
]


@pytest.mark.parametrize("kw,exc,message", SELF_ERRORS)
def test_self_errors(kw, exc, message):
    a = dict(posA_unwrap=POS, cell=CELL, q_int=Q_INT, shell_id=SHELL_ID, q_min=0.0, q_max=1.0, dq_shell=0.5,
             nbins=NBINS_STATIC, lags=L2, n_threads=1, t1_slices=ONE_ROW, cell_static=True)
    a.update(kw)
    with pytest.raises(exc) as info:
        kdecay.isf_self(**a)
    assert str(info.value) == message


def test_self_accepts_what_the_static_path_alone_needs():
    # a changing cell ignores shell_id; a static cell ignores q_min; a determinant of 1e-18 is usable
    base = dict(posA_unwrap=POS, q_int=Q_INT, q_min=0.0, q_max=1.0, dq_shell=0.5, nbins=3, lags=L2, n_threads=1,
                t1_slices=ONE_ROW)
    kdecay.isf_self(cell=np.repeat(CELL, 4, 0), shell_id="anything", cell_static=False, **base)
    kdecay.isf_self(cell=np.diag([1.0, 1.0, 1e-18])[None], shell_id=np.zeros(11, np.int32), cell_static=True,
                    **dict(base, q_min=np.nan))


FR = np.zeros((4, 3, 3))

DISTINCT_ERRORS = [
    ({"posA": FR.tolist()}, ValueError, ndarray_msg("posA")),
    ({"posB": FR.tolist(), "posA": FR.tolist()}, ValueError, ndarray_msg("posA")),
    ({"posB": (1, 2)}, ValueError, ndarray_msg("posB")),
    ({"posA": FR.astype(">f8")}, ValueError, "posA dtype must be float32 or float64"),
    ({"posA": FR.astype(np.int64)}, ValueError, "posA dtype must be float32 or float64"),
    ({"posB": FR.astype(np.float32)}, ValueError, "posB dtype must be float64."),
    ({"posA": FR.astype(np.float32)}, ValueError, "posB dtype must be float32."),
    # a non-contiguous posB before a bad posA_unwrap, a non-contiguous posA after it
    ({"posB": np.zeros((4, 6, 3))[:, ::2], "posA_unwrap": [1]}, ValueError, "posB must be C-contiguous (stride mismatch)."),
    ({"posA": np.zeros((4, 6, 3))[:, ::2], "posA_unwrap": [1]}, ValueError, ndarray_msg("posA_unwrap")),
    ({"posA": np.zeros((4, 6, 3))[:, ::2]}, ValueError, "posA must be C-contiguous (stride mismatch)."),
    ({"posA_unwrap": FR.astype(np.float32), "same": False}, ValueError, "posA_unwrap dtype must be float64."),
    ({"cell": CELL.astype(np.float32)}, ValueError, "cell dtype must be float64."),
    ({"q_int": Q_INT.astype(np.uint32)}, ValueError, "q_int dtype must be int32."),
    ({"lags": L2.astype(np.int64)}, ValueError, "lags dtype must be int32."),
    ({"t1_slices": [[0, 4]]}, ValueError, ndarray_msg("t1_slices")),
    ({"nbins": -1}, ValueError, "nbins, dq_shell and q_max must be positive"),
    ({"q_max": -1.0}, ValueError, "nbins, dq_shell and q_max must be positive"),
    ({"posA": np.zeros((4, 3))}, ValueError, "posA must be (T, NA, 3)"),
    ({"posB": np.zeros((4, 3, 1))}, ValueError, "posB must be (T, NB, 3)"),
    ({"cell": np.zeros((3, 3))}, ValueError, "cell must be (T, 3, 3)"),
    ({"q_int": np.zeros(3, np.int32)}, ValueError, "q_int must be (NQ, 3)"),
    ({"lags": np.zeros((2, 1), np.int32)}, ValueError, "lags must be (K,)"),
    ({"t1_slices": np.zeros(2, np.int32)}, ValueError, "t1_slices must be (S, 2)"),
    ({"posB": np.zeros((3, 3, 3))}, ValueError, "frame length mismatch"),
    ({"posB": np.zeros((4, 0, 3))}, ValueError, "empty input"),
    ({"q_int": np.zeros((0, 3), np.int32)}, ValueError, "empty input"),
    # same with unequal atom counts fails even without posA_unwrap
    ({"posB": np.zeros((4, 2, 3)), "posA_unwrap": None}, ValueError,
     "same=True requires posA and posB to have the same atom count"),
    ({"cell": np.stack([np.eye(3)] * 3)}, ValueError, "cell_static requires cell.shape(0) == 1 or T"),
    ({"cell": CELL, "cell_static": False}, ValueError, "frame length mismatch"),
    ({"lags": np.array([2, 1], np.int32)}, ValueError, "lags must be strictly increasing"),
    ({"posA_unwrap": None}, ValueError, "same=True requires posA_unwrap"),
    ({"posA_unwrap": np.zeros((4, 3))}, ValueError, "posA_unwrap must be (T, N_all, 3)"),
    ({"posA_unwrap": np.zeros((5, 3, 3))}, ValueError, "posA and posA_unwrap frame lengths must match"),
    ({"posA_unwrap": np.zeros((4, 0, 3))}, ValueError, "pos has empty atom dimension"),
    ({"atom_indices": [0, 1, 2]}, ValueError, ndarray_msg("atom_indices")),
    ({"posA_unwrap": np.zeros((4, 5, 3))}, ValueError, "posA atom count must match selected posA_unwrap atom count"),
    ({"shell_id": None}, ValueError, "shell_id must be provided when cell_static=True"),
    ({"shell_id": SHELL_ID[:-1]}, ValueError, "shell_id must be (NQ,) and match q_int"),
    ({"shell_id": SHELL_ID * 2}, ValueError, "shell_id contains out-of-range values"),
    ({"cell": np.zeros((1, 3, 3)), "shell_id": SHELL_ID * 2}, RuntimeError,
     "Singular cell encountered in static distinct ISF."),
]


@pytest.mark.parametrize("kw,exc,message", DISTINCT_ERRORS)
def test_distinct_errors(kw, exc, message):
    a = dict(posA=FR, posB=FR, posA_unwrap=FR, cell=CELL, q_int=Q_INT, shell_id=SHELL_ID, q_min=0.0, q_max=1.0,
             dq_shell=0.5, nbins=NBINS_STATIC, same=True, lags=L2, n_threads=1, t1_slices=ONE_ROW, cell_static=True)
    a.update(kw)
    with pytest.raises(exc) as info:
        kdecay.isf_distinct(**a)
    assert str(info.value) == message


def test_distinct_without_same_ignores_unwrap_shape_and_selection():
    a = dict(posA=FR, posB=np.zeros((4, 2, 3)), posA_unwrap=np.zeros((2, 7)), cell=CELL, q_int=Q_INT,
             shell_id=SHELL_ID, q_min=-3.0, q_max=1.0, dq_shell=0.5, nbins=NBINS_STATIC, same=False, lags=L2,
             n_threads=1, t1_slices=ONE_ROW, cell_static=True, atom_start=-5, atom_indices="x")
    F, C, N0 = kdecay.isf_distinct(**a)
    assert N0.tolist() == [4, 3]

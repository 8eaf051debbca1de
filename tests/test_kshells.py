"""kshells: the shell-accumulated partial structure factor against NumPy evaluations
of the same sums (tests/kspace_reference.py), compared bit for bit."""
import math

import numpy as np
import pytest

import kspace_reference as ref
import support
from support import misaligned, run_in_sincos_mode
from velmora import kshells

I32 = np.int32
CUBIC = np.eye(3) * 10.0
TRICLINIC = np.array([[9.0, 0.0, 0.0], [3.5, 8.0, 0.0], [-2.0, 1.5, 7.5]])

# Every triple in [-2, 2]^3 (125 of them: the last lane block holds 5), zero included.
K_ALL = np.array([[a, b, c] for a in range(-2, 3) for b in range(-2, 3) for c in range(-2, 3)], dtype=I32)


def shells_by_norm(k_int, nbins):
    return np.minimum(np.floor(np.sqrt((k_int.astype(float) ** 2).sum(1))), nbins - 1).astype(I32)


def frames_of(rng, T, N, dtype, spread=1.0):
    return (rng.random((T, N, 3)) * spread - 0.25 * spread).astype(dtype)


def changing_cells(base, T):
    """A cell that breathes and shears a little from frame to frame."""
    cells = np.empty((T, 3, 3))
    for f in range(T):
        cells[f] = base * (1.0 + 0.03 * f)
        cells[f][1][0] += 0.2 * f
    return cells


def assert_same_bits(got, want):
    """(shell_sum, shell_count): float64 and int64, the bytes of want's."""
    assert got[0].dtype == np.float64 and got[1].dtype == np.int64
    support.assert_same_bits(got, want)


def static_args(posA, posB, k_int, nbins, same, start=0, stop=None, n_threads=1, frame_stride=1):
    stop = posA.shape[0] if stop is None else stop
    return (posA, posB, k_int, shells_by_norm(k_int, nbins), same, start, stop, nbins, n_threads, frame_stride)


# ------------------------------------------------------------------ values


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("same", [True, False])
@pytest.mark.parametrize(
    "start, stop, frame_stride, n_threads",
    [
        (0, 7, 1, 1),
        (0, 7, 1, 3),  # chunks of 3, 2 and 2 frames
        (0, 7, 1, 100),  # one frame per chunk
        (-4, 99, 2, 2),  # clamped range, strided
        (1, 6, 3, 8),
        (2, 3, 1, 4),
        (3, 7, 2**63 - 1, 2),  # the step past the last frame would overflow
    ],
)
def test_static_matches_reference(rng, dtype, same, start, stop, frame_stride, n_threads):
    posA = frames_of(rng, 7, 11, dtype)
    posB = frames_of(rng, 7, 6, dtype)
    k_int = np.ascontiguousarray(K_ALL[::3])  # 42 triples: a last block of 2 lanes
    args = static_args(posA, posB, k_int, 4, same, start, stop, n_threads, frame_stride)
    assert_same_bits(kshells.ssf_shell_static(*args), ref.ssf_static(*args))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("same", [True, False])
@pytest.mark.parametrize("base", [CUBIC, TRICLINIC], ids=["cubic", "triclinic"])
@pytest.mark.parametrize("start, stop, frame_stride, n_threads", [(0, 6, 1, 1), (0, 6, 1, 4), (-1, 50, 2, 2), (1, 6, 4, 3)])
def test_varcell_matches_reference(rng, dtype, same, base, start, stop, frame_stride, n_threads):
    posA = frames_of(rng, 6, 9, dtype)
    posB = frames_of(rng, 6, 5, dtype)
    cells = changing_cells(base, 6)
    args = (posA, posB, cells, K_ALL, 0.1, 1.6, 0.3, same, start, stop, 5, n_threads, frame_stride)
    got = kshells.ssf_shell_varcell(*args)
    assert_same_bits(got, ref.ssf_varcell(*args))
    assert got[1].sum() > 0


def test_thread_count_regroups_only_the_frame_sums(rng):
    """Each thread count gives its own chunked fold (more chunks than cores included):
    equal counts, sums equal to rounding."""
    posA = frames_of(rng, 30, 20, np.float64)
    args = list(static_args(posA, posA, K_ALL, 4, True))
    results = {}
    for p in (1, 2, 4, 9, 10**6):
        args[8] = p
        results[p] = kshells.ssf_shell_static(*args)
        assert_same_bits(results[p], ref.ssf_static(*args))
    for p in (2, 4, 9, 10**6):
        np.testing.assert_array_equal(results[p][1], results[1][1])
        np.testing.assert_allclose(results[p][0], results[1][0], rtol=1e-12)


@pytest.mark.parametrize("n_threads", [1, 2, 3, 8])
def test_many_small_frames(rng, n_threads):
    """Hundreds of tiny frames: several frames share a unit of work, chunk ends inside the run."""
    T = 301
    posA = frames_of(rng, T, 3, np.float64)
    posB = frames_of(rng, T, 2, np.float64)
    k_int = K_ALL[60:69]
    args = static_args(posA, posB, k_int, 3, False, 0, T, n_threads)
    assert_same_bits(kshells.ssf_shell_static(*args), ref.ssf_static(*args))
    cells = changing_cells(CUBIC, T)
    args = (posA, posA, cells, k_int, 0.0, 2.0, 0.5, True, 1, T, 4, n_threads, 2)
    assert_same_bits(kshells.ssf_shell_varcell(*args), ref.ssf_varcell(*args))


@pytest.mark.parametrize("same", [True, False])
def test_zero_triple_counts_whole_groups(rng, same):
    posA = frames_of(rng, 3, 7, np.float64)
    posB = frames_of(rng, 3, 4, np.float64)
    k_int = np.zeros((1, 3), I32)
    s, c = kshells.ssf_shell_static(posA, posB, k_int, np.zeros(1, I32), same, 0, 3, 1)
    assert c.tolist() == [3]
    assert s[0] == pytest.approx(3 * (7 if same else math.sqrt(28)), rel=1e-14)


def test_static_shell_sharing_and_empty_table(rng):
    posA = frames_of(rng, 4, 5, np.float64)
    k_int = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0]], I32)
    shell_id = np.array([2, 2, 2, 0], I32)
    args = (posA, posA, k_int, shell_id, False, 0, 4, 3, 2, 1)
    s, c = kshells.ssf_shell_static(*args)
    assert c.tolist() == [4, 0, 12]
    assert s[1] == 0.0
    assert_same_bits((s, c), ref.ssf_static(*args))
    s, c = kshells.ssf_shell_static(posA, posA, np.zeros((0, 3), I32), np.zeros(0, I32), True, 0, 4, 3)
    assert s.tolist() == [0.0] * 3 and c.tolist() == [0] * 3


def test_same_ignores_posB(rng):
    posA = frames_of(rng, 4, 6, np.float64)
    posB = np.full((4, 2, 3), np.nan)
    k_int = K_ALL[:9]
    want = kshells.ssf_shell_static(*static_args(posA, posA, k_int, 3, True))
    assert_same_bits(kshells.ssf_shell_static(*static_args(posA, posB, k_int, 3, True)), want)
    cells = changing_cells(CUBIC, 4)
    want = kshells.ssf_shell_varcell(posA, posA, cells, K_ALL, 0.0, 2.0, 0.5, True, 0, 4, 4)
    assert_same_bits(kshells.ssf_shell_varcell(posA, posB, cells, K_ALL, 0.0, 2.0, 0.5, True, 0, 4, 4), want)


def test_integer_shifts_change_nothing_beyond_rounding(rng):
    posA = frames_of(rng, 2, 8, np.float64)
    shifted = posA + rng.integers(-3, 4, size=posA.shape)
    a = kshells.ssf_shell_static(*static_args(posA, posA, K_ALL, 4, True))
    b = kshells.ssf_shell_static(*static_args(shifted, shifted, K_ALL, 4, True))
    np.testing.assert_allclose(b[0], a[0], rtol=1e-9)


# ------------------------------------------------------------ shell window


def unit_k(H, m):
    """|k| as the kernel forms it for triple m in cell H."""
    det = ref.first_column_det(H)
    return math.sqrt(ref.wave_vector_sq(ref.reciprocal_basis(H, det), np.asarray(m, float)))


@pytest.mark.parametrize(
    "k_min, k_max, dk, nbins, expected_counts",
    [
        (0.0, 1.0, 0.25, 4, [0, 0, 2, 0]),  # |k| = 0.628: shell 2
        (0.0, 0.5, 0.25, 4, [0, 0, 0, 0]),  # beyond k_max
        (0.0, 1.0, 0.25, 2, [0, 0]),  # shell number reaches nbins: dropped
        (0.0, "k", 0.25, 4, [0, 0, 2, 0]),  # |k| == k_max is kept
        (0.0, "k-", 0.25, 4, [0, 0, 0, 0]),  # just below the margin
        ("k", 1.0, 0.25, 4, [0, 0, 0, 0]),  # |k| == k_min is not
        ("k-", 1.0, 0.25, 4, [0, 0, 2, 0]),
        (5.0, 6.0, 1.0, 4, [0, 0, 0, 0]),
        (0.0, 1.0, math.nan, 4, [0, 0, 0, 0]),  # NaN passes the checks, selects nothing
        (math.nan, 1.0, 0.25, 4, [0, 0, 0, 0]),
        (0.0, math.nan, 0.25, 4, [0, 0, 0, 0]),
        (0.0, 1.0, 1e-300, 4, [0, 0, 0, 0]),  # shell number beyond 32 bits
    ],
)
def test_shell_window(rng, k_min, k_max, dk, nbins, expected_counts):
    k = unit_k(CUBIC, (1, 0, 0))
    resolve = {"k": k, "k-": k - 2e-12}
    k_min, k_max = resolve.get(k_min, k_min), resolve.get(k_max, k_max)
    posA = frames_of(rng, 2, 5, np.float64)
    k_int = np.array([[0, 0, 0], [1, 0, 0], [0, 0, 0]], I32)
    cells = np.stack([CUBIC, CUBIC])
    args = (posA, posA, cells, k_int, k_min, k_max, dk, True, 0, 2, nbins)
    s, c = kshells.ssf_shell_varcell(*args)
    assert c.tolist() == expected_counts
    assert_same_bits((s, c), ref.ssf_varcell(*args))


def test_window_follows_the_frame_cell(rng):
    """A cell that grows moves a wave vector from one shell to the next."""
    posA = frames_of(rng, 2, 4, np.float64)
    cells = np.stack([CUBIC, CUBIC * 1.5])  # |k| = 0.628, then 0.419
    s, c = kshells.ssf_shell_varcell(posA, posA, cells, np.array([[1, 0, 0]], I32), 0.0, 1.0, 0.25, True, 0, 2, 4)
    assert c.tolist() == [0, 1, 1, 0]


# ------------------------------------------------------------- singular cell


@pytest.mark.parametrize("n_threads", [1, 3])
@pytest.mark.parametrize("nk", [0, 2])
def test_singular_sampled_cell_fails(rng, n_threads, nk):
    posA = frames_of(rng, 5, 3, np.float64)
    cells = changing_cells(CUBIC, 5)
    cells[2] = np.diag([1e-10, 1e-5, 1e-5])  # det 1e-20
    k_int = K_ALL[:nk]
    with pytest.raises(RuntimeError, match=r"^Singular cell encountered in variable-cell SSF\.$"):
        kshells.ssf_shell_varcell(posA, posA, cells, k_int, 0.0, 2.0, 0.5, True, 0, 5, 4, n_threads)
    # Frame 2 is not sampled with a stride of 3 (frames 0 and 3) or by the range 3..5.
    for start, stride in [(0, 3), (3, 1)]:
        args = (posA, posA, cells, k_int, 0.0, 2.0, 0.5, True, start, 5, 4, n_threads, stride)
        assert_same_bits(kshells.ssf_shell_varcell(*args), ref.ssf_varcell(*args))


def test_nan_cell_adds_nothing(rng):
    posA = frames_of(rng, 2, 3, np.float64)
    cells = np.stack([CUBIC, np.full((3, 3), np.nan)])
    s, c = kshells.ssf_shell_varcell(posA, posA, cells, K_ALL, 0.0, 2.0, 0.5, True, 1, 2, 4)
    assert s.tolist() == [0.0] * 4 and c.tolist() == [0] * 4


# ---------------------------------------------------------- sine/cosine mode

MODE_SCRIPT = r"""
import sys
import numpy as np
sys.path[:0] = [{tests!r}]
from velmora import kshells
from test_kshells import mode_workload
for name, args in mode_workload():
    s, c = getattr(kshells, name)(*args)
    print(s.tobytes().hex(), c.tobytes().hex())
"""


def mode_workload():
    """Calls whose last lane block holds 1, 3, 5 and 7 lanes, on fixed data."""
    rng = np.random.default_rng(7)
    posA = frames_of(rng, 3, 6, np.float64)
    posB = frames_of(rng, 3, 4, np.float32)
    cells = changing_cells(TRICLINIC, 3)
    calls = []
    for nk in (1, 3, 5, 7, 9, 11, 13, 15):
        k_int = K_ALL[nk : 2 * nk]
        calls.append(("ssf_shell_static", static_args(posA, posA, k_int, 3, True, n_threads=2)))
        calls.append(("ssf_shell_static", static_args(posB, posB, k_int, 3, False, n_threads=1)))
    calls.append(("ssf_shell_varcell", (posA, posA, cells, K_ALL, 0.0, 2.0, 0.4, True, 0, 3, 5, 2)))
    return calls


@pytest.mark.parametrize("value", ["scalar", "SCALAR", "Scalar", "scalar ", "", None])
def test_modes_give_identical_bits(value):
    lines = run_in_sincos_mode(MODE_SCRIPT, value)
    calls = mode_workload()
    assert len(lines) == len(calls)
    for line, (name, args) in zip(lines, calls):
        s, c = getattr(kshells, name)(*args)
        assert line == f"{s.tobytes().hex()} {c.tobytes().hex()}"
        want = ref.ssf_static(*args) if name == "ssf_shell_static" else ref.ssf_varcell(*args)
        assert_same_bits((s, c), want)


# ------------------------------------------------------------ array layouts


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_misaligned_arrays_read_as_aligned(rng, dtype):
    posA = frames_of(rng, 3, 5, dtype)
    posB = frames_of(rng, 3, 4, dtype)
    k_int = np.ascontiguousarray(K_ALL[::7])
    shell_id = shells_by_norm(k_int, 4)
    want = kshells.ssf_shell_static(posA, posB, k_int, shell_id, False, 0, 3, 4)
    got = kshells.ssf_shell_static(misaligned(posA), misaligned(posB), misaligned(k_int), misaligned(shell_id),
                                   False, 0, 3, 4)
    assert_same_bits(got, want)
    cells = changing_cells(TRICLINIC, 3)
    want = kshells.ssf_shell_varcell(posA, posB, cells, K_ALL, 0.0, 2.0, 0.5, False, 0, 3, 4)
    got = kshells.ssf_shell_varcell(misaligned(posA), misaligned(posB), misaligned(cells), misaligned(K_ALL),
                                    0.0, 2.0, 0.5, False, 0, 3, 4)
    assert_same_bits(got, want)


def test_memmap_and_read_only_inputs(rng, tmp_path):
    posA = frames_of(rng, 2, 3, np.float64)
    mm = np.lib.format.open_memmap(tmp_path / "pos.npy", mode="w+", dtype=np.float64, shape=posA.shape)
    mm[...] = posA
    ro = posA.copy()
    ro.flags.writeable = False
    want = kshells.ssf_shell_static(*static_args(posA, posA, K_ALL, 3, True))
    assert_same_bits(kshells.ssf_shell_static(*static_args(mm, ro, K_ALL, 3, False)),
                     kshells.ssf_shell_static(*static_args(posA, posA, K_ALL, 3, False)))
    assert_same_bits(kshells.ssf_shell_static(*static_args(ro, ro, K_ALL, 3, True)), want)


# -------------------------------------------------------------- bad inputs


def good_static():
    pos = np.zeros((3, 2, 3))
    k = np.array([[1, 0, 0], [0, 1, 0]], I32)
    return dict(posA=pos, posB=pos.copy(), k_int=k, shell_id=np.array([0, 1], I32), same=False, start=0,
                stop=3, nbins=2, n_threads=1, frame_stride=1)


def good_varcell():
    pos = np.zeros((3, 2, 3))
    return dict(posA=pos, posB=pos.copy(), cell=np.tile(CUBIC, (3, 1, 1)), k_int=np.array([[1, 0, 0]], I32),
                k_min=0.0, k_max=1.0, dk_shell=0.25, same=False, start=0, stop=3, nbins=4, n_threads=1,
                frame_stride=1)


def swapped(a):
    return a.astype(a.dtype.newbyteorder())


def fortran(a):
    return np.asfortranarray(a)


def every_other(a):
    return np.repeat(a, 2, axis=0)[::2]


def wide(a):
    return np.concatenate([a, a], axis=1)[:, : a.shape[1]]  # last axis stride fine, row stride not


RE = RuntimeError
VE = ValueError

STATIC_CASES = [
    # shapes, in check order
    (dict(posA=np.zeros((3, 2))), RE, "posA must have shape (T, NA, 3)."),
    (dict(posA=np.zeros((3, 2, 2)), posB=np.zeros((3, 2))), RE, "posA must have shape (T, NA, 3)."),
    (dict(posB=np.zeros((3, 2, 4))), RE, "posB must have shape (T, NB, 3)."),
    (dict(k_int=np.zeros((2, 2), I32)), RE, "k_int must have shape (NK, 3)."),
    (dict(k_int=np.zeros(3, I32)), RE, "k_int must have shape (NK, 3)."),
    (dict(shell_id=np.zeros(3, I32)), RE, "shell_id must have shape (NK,) and match k_int."),
    (dict(shell_id=np.zeros((2, 1), I32)), RE, "shell_id must have shape (NK,) and match k_int."),
    (dict(posB=np.zeros((4, 2, 3))), RE, "posA and posB must have same number of frames."),
    # shape before dtype
    (dict(posA=np.zeros((3, 2), I32)), RE, "posA must have shape (T, NA, 3)."),
    # dtypes
    (dict(posA=np.zeros((3, 2, 3), np.int64)), RE, "posA dtype must be float32 or float64."),
    (dict(posA=np.zeros((3, 2, 3), np.float16)), RE, "posA dtype must be float32 or float64."),
    (dict(posA=np.zeros((3, 2, 3), np.complex128)), RE, "posA dtype must be float32 or float64."),
    (dict(posA=swapped(np.zeros((3, 2, 3)))), RE, "posA dtype must be float32 or float64."),
    (dict(posA=swapped(np.zeros((3, 2, 3), np.float32))), RE, "posA dtype must be float32 or float64."),
    (dict(posB=np.zeros((3, 2, 3), np.float32)), RE, "posB dtype must match posA dtype."),
    (dict(posB=swapped(np.zeros((3, 2, 3)))), RE, "posB dtype must match posA dtype."),
    (dict(k_int=np.zeros((2, 3), np.int64)), RE, "k_int dtype must be int32."),
    (dict(k_int=np.zeros((2, 3), np.uint32)), RE, "k_int dtype must be int32."),
    (dict(k_int=swapped(np.zeros((2, 3), I32))), RE, "k_int dtype must be int32."),
    (dict(shell_id=np.zeros(2, np.int64)), RE, "shell_id dtype must be int32."),
    (dict(shell_id=swapped(np.zeros(2, I32))), RE, "shell_id dtype must be int32."),
    # dtype before layout
    (dict(posB=fortran(np.zeros((3, 2, 3), np.float32))), RE, "posB dtype must match posA dtype."),
    # layouts
    (dict(posA=fortran(np.zeros((3, 2, 3)))), RE, "posA must be C-contiguous (last stride mismatch)."),
    (dict(posA=every_other(np.zeros((3, 2, 3)))), RE, "posA must be C-contiguous (stride mismatch)."),
    (dict(posB=np.zeros((3, 2, 6))[:, :, ::2]), RE, "posB must be C-contiguous (last stride mismatch)."),
    (dict(k_int=fortran(np.zeros((2, 3), I32))), RE, "k_int must be C-contiguous (last stride mismatch)."),
    (dict(shell_id=np.zeros(4, I32)[::2]), RE, "shell_id must be C-contiguous (last stride mismatch)."),
    # frames and sizes
    (dict(start=3), RE, "Invalid frame range."),
    (dict(start=-5, stop=0), RE, "Invalid frame range."),
    (dict(start=2, stop=1, frame_stride=0), RE, "Invalid frame range."),
    (dict(posA=np.zeros((0, 2, 3)), posB=np.zeros((0, 2, 3))), RE, "Invalid frame range."),
    (dict(frame_stride=0), RE, "frame_stride must be >= 1."),
    (dict(frame_stride=-2, nbins=0), RE, "frame_stride must be >= 1."),
    (dict(posA=np.zeros((3, 0, 3))), RE, "NA/NB must be positive."),
    (dict(posB=np.zeros((3, 0, 3)), same=True), RE, "NA/NB must be positive."),
    (dict(nbins=0, shell_id=np.array([0, 5], I32)), RE, "nbins must be >= 1."),
    (dict(shell_id=np.array([0, 2], I32)), RE, "shell_id contains out-of-range sid; expect [0, nbins)."),
    (dict(shell_id=np.array([-1, 0], I32), n_threads=0), RE, "shell_id contains out-of-range sid; expect [0, nbins)."),
    (dict(n_threads=0), VE, "n_threads must be >= 1"),
    (dict(n_threads=-3), VE, "n_threads must be >= 1"),
]

VARCELL_CASES = [
    (dict(posA=np.zeros((3, 2))), RE, "posA must have shape (T, NA, 3)."),
    (dict(posB=np.zeros((3, 2, 2))), RE, "posB must have shape (T, NB, 3)."),
    (dict(cell=np.zeros((3, 3, 2))), RE, "cell must have shape (T, 3, 3)."),
    (dict(cell=np.zeros((3, 9)), k_int=np.zeros(3, I32)), RE, "cell must have shape (T, 3, 3)."),
    (dict(k_int=np.zeros((1, 4), I32)), RE, "k_int must have shape (NK, 3)."),
    (dict(cell=np.tile(CUBIC, (2, 1, 1))), RE, "posA/posB/cell must have same number of frames."),
    (dict(posB=np.zeros((2, 2, 3))), RE, "posA/posB/cell must have same number of frames."),
    (dict(posA=np.zeros((3, 2, 3), I32)), RE, "posA dtype must be float32 or float64."),
    (dict(posB=np.zeros((3, 2, 3), np.float32)), RE, "posB dtype must match posA dtype."),
    (dict(cell=np.tile(CUBIC, (3, 1, 1)).astype(np.float32)), RE, "cell dtype must be float64."),
    (dict(cell=swapped(np.tile(CUBIC, (3, 1, 1)))), RE, "cell dtype must be float64."),
    (dict(k_int=np.zeros((1, 3), np.int16)), RE, "k_int dtype must be int32."),
    (dict(k_int=swapped(np.array([[1, 0, 0]], I32))), RE, "k_int dtype must be int32."),
    (dict(cell=fortran(np.tile(CUBIC, (3, 1, 1)))), RE, "cell must be C-contiguous (last stride mismatch)."),
    (dict(cell=every_other(np.tile(CUBIC, (3, 1, 1)))), RE, "cell must be C-contiguous (stride mismatch)."),
    (dict(k_int=wide(np.zeros((2, 3), I32))), RE, "k_int must be C-contiguous (stride mismatch)."),
    (dict(stop=0), RE, "Invalid frame range."),
    (dict(frame_stride=0), RE, "frame_stride must be >= 1."),
    (dict(posA=np.zeros((3, 0, 3))), RE, "NA/NB must be positive."),
    (dict(nbins=-1), RE, "nbins must be >= 1."),
    (dict(dk_shell=0.0), RE, "dk_shell must be > 0."),
    (dict(dk_shell=-1.0, k_min=2.0), RE, "dk_shell must be > 0."),
    (dict(k_max=0.0, k_min=0.0), RE, "Invalid k_min/k_max."),
    (dict(k_max=0.5, k_min=0.5), RE, "Invalid k_min/k_max."),
    (dict(k_min=-0.1), RE, "Invalid k_min/k_max."),
    (dict(k_min=-2.0, k_max=-1.0), RE, "Invalid k_min/k_max."),
    (dict(n_threads=0, k_min=-1.0), RE, "Invalid k_min/k_max."),
    (dict(n_threads=0), VE, "n_threads must be >= 1"),
]


BAD_CALLS = [("ssf_shell_static", good_static, case) for case in STATIC_CASES] + [
    ("ssf_shell_varcell", good_varcell, case) for case in VARCELL_CASES
]


@pytest.mark.parametrize("name, good, case", BAD_CALLS, ids=[f"{n}-{c[2]}" for n, _, c in BAD_CALLS])
def test_bad_inputs(name, good, case):
    changes, exc, message = case
    with pytest.raises(exc) as info:
        getattr(kshells, name)(**(good() | changes))
    assert type(info.value) is exc and str(info.value) == message


@pytest.mark.parametrize("name", ["posA", "posB", "k_int", "shell_id"])
def test_non_arrays_refused_by_the_binding(name):
    kw = good_static()
    kw[name] = kw[name].tolist()
    with pytest.raises(TypeError):
        kshells.ssf_shell_static(**kw)


def test_module_interface():
    assert kshells.__doc__ == (
        "Velmora SSF extension: shell-accumulated partial SSF. Provides static-cell and variable-cell kernels."
    )
    assert kshells.ssf_shell_static.__doc__ is None and kshells.ssf_shell_varcell.__doc__ is None
    kw = good_static()
    for k in ("n_threads", "frame_stride"):
        del kw[k]
    s, c = kshells.ssf_shell_static(*kw.values())
    assert s.shape == (2,) and c.tolist() == [3, 3]
    s, c = kshells.ssf_shell_static(**(good_static() | dict(same=np.True_)))
    assert c.tolist() == [3, 3]
    assert s.flags.writeable and s.flags.c_contiguous

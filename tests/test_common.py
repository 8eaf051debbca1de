"""Checks shared by every module: the atom selection (here through msd_tensor), array checks, lag
lists, thread counts, misaligned inputs, and the symbols of the sanitizer build."""
import numpy as np
import pytest

from support import MODULES, UNDER_ASAN, misaligned
from velmora import dispsq

N = 5


@pytest.fixture
def pos(rng):
    return rng.normal(size=(4, N, 3)).cumsum(axis=0)


def selected_msd(pos, atoms):
    return dispsq.msd_tensor(pos[:, atoms].copy(), 1, lags=[1])


@pytest.mark.parametrize(
    "kwargs,atoms",
    [
        ({}, list(range(N))),
        ({"atom_start": 2, "atom_count": N - 2}, [2, 3, 4]),
        ({"atom_start": 1, "atom_count": -7}, [1, 2, 3, 4]),
        ({"atom_start": 4, "atom_count": 1}, [4]),
        ({"atom_indices": np.array([3, 3, 0], np.int32)}, [3, 3, 0]),
        ({"atom_indices": np.array([4, 1], np.int64)}, [4, 1]),
        # the range arguments are ignored with an index list
        ({"atom_indices": np.array([2], np.int64), "atom_start": 99, "atom_count": 0}, [2]),
    ],
)
def test_selection(pos, kwargs, atoms):
    np.testing.assert_allclose(dispsq.msd_tensor(pos, 1, lags=[1], **kwargs), selected_msd(pos, atoms), rtol=1e-14)


def test_memmap_indices_pass(pos, tmp_path):
    mm = np.memmap(tmp_path / "idx.bin", dtype=np.int64, mode="w+", shape=(2,))
    mm[:] = [0, 3]
    np.testing.assert_allclose(dispsq.msd_tensor(pos, 1, lags=[1], atom_indices=mm), selected_msd(pos, [0, 3]))


NDARRAY_MSG = "atom_indices must be a NumPy ndarray/memmap; implicit array conversion is not allowed."
OTHER_I8 = np.dtype(np.int64, metadata={"tag": 1})  # equal to int64, but a separate descriptor object

SELECTION_ERRORS = [
    ({"atom_start": N}, "atom_start/atom_count out of range"),
    ({"atom_start": -1}, "atom_start/atom_count out of range"),
    ({"atom_start": N + 1, "atom_count": 1}, "atom_start/atom_count out of range"),
    ({"atom_count": 0}, "atom_start/atom_count out of range"),
    ({"atom_start": 2, "atom_count": N - 1}, "atom_start/atom_count out of range"),
    ({"atom_start": 2**62, "atom_count": -1}, "atom_start/atom_count out of range"),
    ({"atom_start": -(2**63), "atom_count": -1}, "atom_start/atom_count out of range"),
    ({"atom_start": 1, "atom_count": 2**63 - 1}, "atom_start/atom_count out of range"),
    ({"atom_indices": [0, 1]}, NDARRAY_MSG),
    ({"atom_indices": (0, 1)}, NDARRAY_MSG),
    ({"atom_indices": memoryview(np.array([0, 1]))}, NDARRAY_MSG),
    ({"atom_indices": np.zeros((2, 1), np.int64)}, "atom_indices must be a 1D integer array"),
    ({"atom_indices": np.zeros(0, np.int64)}, "atom_indices must be non-empty"),
    ({"atom_indices": np.array([0, 1], np.uint32)}, "atom_indices must have dtype int64 or int32"),
    ({"atom_indices": np.array([0, 1], np.int16)}, "atom_indices must have dtype int64 or int32"),
    ({"atom_indices": np.array([0, 1], np.float64)}, "atom_indices must have dtype int64 or int32"),
    ({"atom_indices": np.array([0, 1], ">i8")}, "atom_indices must have dtype int64 or int32"),
    ({"atom_indices": np.array([0, 1], np.longlong)}, "atom_indices must have dtype int64 or int32"),
    ({"atom_indices": np.array([0, 1]).astype(OTHER_I8)}, "atom_indices must have dtype int64 or int32"),
    ({"atom_indices": np.arange(4, dtype=np.int64)[::2]}, "atom_indices must be C-contiguous"),
    ({"atom_indices": np.arange(4, dtype=np.int32)[::2]}, "atom_indices must be C-contiguous"),
    ({"atom_indices": np.array([0, N], np.int64)}, "atom_indices out of range"),
    ({"atom_indices": np.array([-1], np.int64)}, "atom_indices out of range"),
    ({"atom_indices": np.array([N], np.int32)}, "atom_indices out of range"),
    ({"atom_indices": np.array([-1], np.int32)}, "atom_indices out of range"),
]


@pytest.mark.parametrize("kwargs,message", SELECTION_ERRORS)
def test_selection_errors(pos, kwargs, message):
    with pytest.raises(ValueError) as info:
        dispsq.msd_tensor(pos, 1, lags=[1], **kwargs)
    assert str(info.value) == message


def test_empty_atom_dimension_reported_first():
    pos = np.zeros((3, 0, 3))
    with pytest.raises(ValueError, match="^pos has empty dimensions$"):
        dispsq.msd_tensor(pos, 1, atom_indices=[1])


def test_buffer_refusal_propagates(pos):
    # NumPy refuses to export a timedelta buffer; its own error reaches the caller.
    with pytest.raises(ValueError, match="cannot include dtype"):
        dispsq.msd_tensor(pos, 1, lags=[1], atom_indices=np.array([1], "datetime64[s]").view("m8[s]"))


# --- Array argument checks, through pairhist.rdf (posA, posB, cell) -------------------------------

from velmora import pairhist  # noqa: E402

RDF_POS = np.zeros((2, 4, 3))
RDF_CELL = np.stack([np.eye(3) * 10.0] * 2)


def call_rdf(posA=RDF_POS, posB=RDF_POS, cell=RDF_CELL):
    return pairhist.rdf(posA, posB, cell, False, True, 0, 2, 1.0, 0.5, 4, 1)


def ndarray_msg(name):
    return name + " must be a NumPy ndarray/memmap; implicit array conversion is not allowed."


def extent1_odd_stride(a):
    """The same values with an unusual stride on the extent-1 leading dimension."""
    return np.lib.stride_tricks.as_strided(a, shape=a.shape, strides=(8,) + a.strides[1:])


ARRAY_CHECK_ERRORS = [
    ({"posA": RDF_POS.tolist()}, ndarray_msg("posA")),
    ({"posA": tuple(RDF_POS.tolist())}, ndarray_msg("posA")),
    ({"posA": memoryview(RDF_POS)}, ndarray_msg("posA")),
    ({"posB": RDF_POS.tolist()}, ndarray_msg("posB")),
    ({"cell": memoryview(RDF_CELL)}, ndarray_msg("cell")),
    ({"posB": RDF_POS.astype(np.float32)}, "posB dtype must be float64."),
    ({"posA": RDF_POS.astype(np.float32)}, "posB dtype must be float32."),
    ({"posB": RDF_POS.astype(">f8")}, "posB dtype must be float64."),
    ({"posA": RDF_POS.astype(">f8")}, "posA dtype must be float32 or float64"),
    ({"posA": RDF_POS.astype(np.float16)}, "posA dtype must be float32 or float64"),
    ({"cell": RDF_CELL.astype(np.float32)}, "cell dtype must be float64."),
    ({"cell": RDF_CELL.astype(np.int64)}, "cell dtype must be float64."),
    ({"posB": np.zeros((2, 3, 4)).transpose(0, 2, 1)}, "posB must be C-contiguous (last stride mismatch)."),
    ({"cell": np.zeros((2, 3, 6))[:, :, ::2]}, "cell must be C-contiguous (last stride mismatch)."),
    ({"posB": np.zeros((2, 8, 3))[:, ::2]}, "posB must be C-contiguous (stride mismatch)."),
    ({"posB": RDF_POS[:, ::-1]}, "posB must be C-contiguous (stride mismatch)."),
    ({"cell": np.zeros((4, 3, 3))[::2]}, "cell must be C-contiguous (stride mismatch)."),
    ({"posA": np.zeros((4, 4, 3))[::2]}, "posA must be C-contiguous (stride mismatch)."),
]


@pytest.mark.parametrize("kwargs,message", ARRAY_CHECK_ERRORS)
def test_array_check_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        call_rdf(**kwargs)
    assert str(info.value) == message


def test_extent1_dimension_stride_is_packed_in_the_buffer_view():
    # NumPy exports the canonical stride for an extent-1 dimension of a C-contiguous array,
    # so the exact stride test sees a packed layout and accepts it.
    cell = np.eye(3)[None] * 10.0
    odd = extent1_odd_stride(cell)
    assert odd.strides[0] == 8 and memoryview(odd).strides[0] == 72
    pos = np.random.default_rng(5).random((1, 6, 3))
    got = pairhist.rdf(pos, pos, odd, True, True, 0, 1, 1.0, 0.5, 4, 1)
    want = pairhist.rdf(pos, pos, cell, True, True, 0, 1, 1.0, 0.5, 4, 1)
    np.testing.assert_array_equal(got[0], want[0])


def test_memmap_arrays_pass(tmp_path):
    mm = np.memmap(tmp_path / "pos.bin", dtype=np.float64, mode="w+", shape=RDF_POS.shape)
    mm[:] = np.random.default_rng(3).random(RDF_POS.shape)
    got = call_rdf(posA=mm, posB=mm)
    want = call_rdf(posA=np.array(mm), posB=np.array(mm))
    np.testing.assert_array_equal(got[0], want[0])


def test_zero_dim_array_passes_layout_check():
    # a 0-d array has no strides to check; the failure comes from its missing frame axis
    with pytest.raises(IndexError):
        call_rdf(posA=np.array(0.5))


# --- Lag list check, through pairtrace.vhf_self (T frames, lags, one row) ------------------------

from velmora import pairtrace  # noqa: E402


def call_vhf_self_lags(lags, T):
    pos = np.zeros((T, 2, 3))
    return pairtrace.vhf_self(pos, np.eye(3)[None], 1.0, 0.5, 2, 1, 1, lags, np.array([[0, 9]], np.int32), True)


@pytest.mark.parametrize("lags,T", [([0], 1), ([0, 1, 2], 3), ([1, 4], 5)])
def test_lags_pass(lags, T):
    _, counts = call_vhf_self_lags(np.array(lags, np.int32), T)
    np.testing.assert_array_equal(counts, T - np.array(lags))


@pytest.mark.parametrize(
    "lags,T,message",
    [
        ([], 3, "lags must be non-empty"),
        ([0, 1, 3], 3, "lags must satisfy 0 <= lag < T"),
        ([2, 2], 3, "lags must be strictly increasing"),
        ([3, 1], 10, "lags must be strictly increasing"),
        ([-1, 0], 3, "lags must satisfy 0 <= lag < T"),
        ([4, -1], 3, "lags must satisfy 0 <= lag < T"),  # the first element decides
        ([1, 0, 7], 3, "lags must be strictly increasing"),
    ],
)
def test_lags_errors(lags, T, message):
    with pytest.raises(ValueError) as exc:
        call_vhf_self_lags(np.array(lags, np.int32), T)
    assert str(exc.value) == message


# --- Arrays at any alignment -----------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_misaligned_atom_indices_read_like_aligned(pos, dtype):
    idx = np.array([4, 0, 0, 2], dtype)
    want = dispsq.msd_tensor(pos, 1, lags=[1, 2], atom_indices=idx)
    np.testing.assert_array_equal(dispsq.msd_tensor(pos, 1, lags=[1, 2], atom_indices=misaligned(idx)), want)


@pytest.mark.parametrize("idx,message", [([0, N], "atom_indices out of range"), ([-1], "atom_indices out of range")])
def test_misaligned_atom_indices_checked_like_aligned(pos, idx, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        dispsq.msd_tensor(pos, 1, lags=[1], atom_indices=misaligned(np.array(idx, np.int64)))


# --- n_threads far above the machine's cores -------------------------------------------------------
# The logical workers (and so the values) are those of n_threads; they run on at
# most as many threads as the machine has, so a huge count is cheap.

from velmora import groupdisp, nongauss, quartic, segmoments  # noqa: E402

HUGE = 10**6


def as_list(result):
    return list(result) if isinstance(result, tuple) else [result]


def single_curve_calls(pos):
    T = pos.shape[0]
    # (call, the n_threads that gives the same logical workers as HUGE)
    return [
        (lambda n: dispsq.msd_tensor(pos, n), T),
        (lambda n: groupdisp.cmsd_tensor(pos, n), T),
        (lambda n: nongauss.alpha2(pos, n), T - 1),
        (lambda n: quartic.kappa4(pos, n), T - 1),
        (lambda n: segmoments.msd_block_tensor(pos, np.arange(0, 40, 3), np.array([0, 20, 60]), n), 8),
        (lambda n: segmoments.cmsd_block_tensor(pos, np.arange(0, 40, 3), np.array([0, 20, 60]), n), 8),
    ]


@pytest.mark.parametrize("case", range(6))
def test_huge_n_threads_gives_the_values_of_its_logical_workers(rng, case):
    pos = rng.normal(size=(100, 3, 3)).cumsum(axis=0)
    call, same_workers = single_curve_calls(pos)[case]
    for got, want in zip(as_list(call(HUGE)), as_list(call(same_workers))):
        np.testing.assert_array_equal(got, want)
    for got, want in zip(as_list(call(HUGE)), as_list(call(8))):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)


def test_huge_n_threads_pair_histograms(rng):
    T, n = 12, 20
    frac = rng.random((T, n, 3))
    cell = np.stack([np.eye(3) * 6.0] * T)
    lags = np.array([0, 1, 3], np.int32)
    rows = np.array([[t, t + 1] for t in range(T)], np.int32)
    # one t1 row (or lag row) per unit: the values do not depend on the thread count
    got = pairtrace.vhf_distinct(frac, frac, cell, False, True, 2.5, 0.25, 10, 1, HUGE, lags, rows)
    want = pairtrace.vhf_distinct(frac, frac, cell, False, True, 2.5, 0.25, 10, 1, 8, lags, rows)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    lag_rows = np.array([[k, k + 1] for k in range(3)], np.int32)
    got = pairtrace.vhf_self(frac * 6.0, cell, 2.5, 0.25, 10, 1, HUGE, lags, lag_rows, False)
    want = pairtrace.vhf_self(frac * 6.0, cell, 2.5, 0.25, 10, 1, 8, lags, lag_rows, False)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    # rdf: one chunk per sampled frame either way
    got = pairhist.rdf(frac, frac, cell, False, True, 0, T, 2.5, 0.25, 10, 1, HUGE)
    want = pairhist.rdf(frac, frac, cell, False, True, 0, T, 2.5, 0.25, 10, 1, T)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


def misaligned_cases(pos, drift, lags32, edges):
    """(call(transform), error): transform is applied to one argument. Arguments
    checked by descriptor identity or converted by NumPy reach the kernels at any
    alignment; those checked by their buffer format are refused, because NumPy
    exports a misaligned buffer with an explicit "=" prefix."""
    S = pos.sum(axis=1)
    lags64 = lags32.astype(np.int64)
    edges32 = edges.astype(np.int32)
    pos_msg = "pos dtype must be float32 or float64"
    return {
        "msd lags": (lambda m: dispsq.msd_tensor(pos, 2, lags=m(lags32)), None),
        "alpha2 lags": (lambda m: nongauss.alpha2(pos, 2, lags=m(lags32)), None),
        "kappa4 lags": (lambda m: quartic.kappa4(pos, 2, lags=m(lags32)), None),
        "block msd pos": (lambda m: segmoments.msd_block_tensor(m(pos), lags32, edges, 2), None),
        "block msd pos float32": (
            lambda m: segmoments.msd_block_tensor(m(pos.astype(np.float32)), lags32, edges, 2), None),
        "block msd lags int32": (lambda m: segmoments.msd_block_tensor(pos, m(lags32), edges, 2), None),
        "block msd lags int64": (lambda m: segmoments.msd_block_tensor(pos, m(lags64), edges, 2), None),
        "block msd edges int64": (lambda m: segmoments.msd_block_tensor(pos, lags32, m(edges), 2), None),
        "block msd edges int32": (lambda m: segmoments.msd_block_tensor(pos, lags32, m(edges32), 2), None),
        "block cmsd pos": (lambda m: segmoments.cmsd_block_tensor(m(pos), lags32, edges, 2), None),
        "block cmsd lags int64": (lambda m: segmoments.cmsd_block_tensor(pos, m(lags64), edges, 2), None),
        "msd pos": (lambda m: dispsq.msd_tensor(m(pos), 2, lags=lags32), pos_msg),
        "msd drift_center": (lambda m: dispsq.msd_tensor(pos, 2, lags=lags32, drift_center=m(drift)),
                             "drift_center dtype must be float64"),
        "cmsd sum_pos": (lambda m: groupdisp.cmsd_tensor(pos, 2, lags=lags32, sum_pos=m(S)),
                         "sum_pos dtype must be float64"),
        "block cmsd sum_pos": (lambda m: segmoments.cmsd_block_tensor(pos, lags32, edges, 2, None, m(S)),
                               "sum_pos dtype must be float64"),
    }


@pytest.fixture
def walk(rng):
    pos = rng.normal(size=(30, 4, 3)).cumsum(axis=0)
    return misaligned_cases(pos, pos.mean(axis=1) * 0.5, np.array([0, 1, 4, 9], np.int32), np.array([0, 7, 21]))


@pytest.mark.parametrize("name", list(misaligned_cases(np.zeros((2, 1, 3)), None, np.zeros(1, np.int32), np.zeros(2))))
def test_misaligned_displacement_inputs(walk, name):
    call, error = walk[name]
    if error is not None:
        with pytest.raises(ValueError, match=f"^{error}$"):
            call(misaligned)
        return
    for got, want in zip(as_list(call(misaligned)), as_list(call(lambda a: a))):
        np.testing.assert_array_equal(got, want)


def elf_section_names(path):
    """The section names of a 64-bit little-endian ELF file."""
    import struct

    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    strtab_off, strtab_size = headers[shstrndx][4], headers[shstrndx][5]
    strtab = data[strtab_off:strtab_off + strtab_size]
    return {strtab[h[0]:strtab.index(b"\0", h[0])].decode() for h in headers}


@pytest.mark.skipif(not UNDER_ASAN, reason="the sanitizer build only (bash tests/run --sanitize)")
@pytest.mark.parametrize("name", MODULES.split(", "))
def test_sanitizer_modules_keep_symbols_and_line_tables(name):
    """A sanitizer report names functions, files and lines: the modules are not stripped."""
    import importlib

    sections = elf_section_names(importlib.import_module(f"velmora.{name}").__file__)
    assert {".symtab", ".debug_line"} <= sections

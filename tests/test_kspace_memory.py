"""Memory of the k-space functions and s4: a buffer that cannot be allocated, on a worker thread or
the calling one, ends the call with a MemoryError naming it and its size; the row records in flight
stay within the call's scratch budget (its result plus 256 MiB) whatever the thread count."""
import pytest

from support import memory_error_text, run_limited

# Small trajectories, built in the child: T frames of N atoms, four wave vectors (their static
# shells far apart), a static cell (1, 3, 3) or one per frame (T, 3, 3).
SETUP = """
T, N = 6, 16
rng = np.random.default_rng(5)
pos = rng.random((T, N, 3))
q = np.array([[1, 0, 0], [0, 1, 0], [1, 1, 0], [0, 0, 1]], I32)
shell_id = np.array([0, 3, 7, 11], I32)
cell1 = (np.eye(3) * 8.0)[None]
cells = np.repeat(cell1, T, 0)
"""

NBINS = 50_000_000  # 381.47 MiB of doubles
ROW_SUMS = f"Unable to allocate 381.47 MiB for {{}} ({NBINS} elements of 8 bytes)"

# (call, MiB above the child's baseline, buffer named). Each limit holds the calling thread's
# buffers (result arrays, a static shell table of nbins int64, s4's K x nbins totals) with room
# for the threads, but not a row record of nbins doubles, which the workers allocate.
WORKER_CASES = {
    "isf_self static": (
        f"kdecay.isf_self(pos, cell1, q, shell_id, 0.0, 1.0, 1e-8, {NBINS}, np.array([0], I32), {{threads}}, "
        "np.array([[0, 6]] * 8, I32), True)", 3 * 381 + 190, "ISF row sums"),
    "isf_self changing": (
        f"kdecay.isf_self(pos, cells, q, None, 0.0, 1.0, 1e-8, {NBINS}, np.array([0], I32), {{threads}}, "
        "np.array([[0, 6]] * 8, I32), False)", 2 * 381 + 190, "ISF row sums"),
    "isf_distinct static": (
        f"kdecay.isf_distinct(pos, pos, pos, cell1, q, shell_id, 0.0, 1.0, 1e-8, {NBINS}, True, "
        "np.array([0], I32), {threads}, np.array([[0, 6]] * 8, I32), True)", 3 * 381 + 190, "ISF row sums"),
    "isf_distinct changing": (
        f"kdecay.isf_distinct(pos, pos, pos, cells, q, None, 0.0, 1.0, 1e-8, {NBINS}, False, "
        "np.array([0], I32), {threads}, np.array([[0, 6]] * 8, I32), False)", 2 * 381 + 190, "ISF row sums"),
    "s4 static": (
        f"tetrad.s4(pos, pos, cell1, q, shell_id, 0.0, 1.0, 1e-8, {NBINS}, 0.5, np.array([0], I32), "
        "{threads}, np.array([[0, 6]] * 8, I32), True)", 5 * 381 + 500, "s4 row sums"),
    "s4 changing": (
        f"tetrad.s4(pos, pos, cells, q, None, 0.0, 1.0, 1e-8, {NBINS}, 0.5, np.array([0], I32), {{threads}}, "
        "np.array([[0, 6]] * 8, I32), False)", 4 * 381 + 500, "s4 row sums"),
}


@pytest.mark.parametrize("threads", [2, 8])
@pytest.mark.parametrize("name", list(WORKER_CASES))
def test_worker_allocation_failure_names_the_buffer(name, threads):
    """A row record that does not fit fails on its worker thread: a MemoryError with the buffer's
    name and size, never a bare std::bad_alloc, the other threads ending cleanly."""
    call, limit_mib, buffer = WORKER_CASES[name]
    text = memory_error_text(SETUP + call.format(threads=threads), limit_mib, above_baseline=True)
    assert text == ROW_SUMS.format(buffer)


@pytest.mark.parametrize("threads", [2, 8])
@pytest.mark.parametrize("call,text", [
    ("kshells.ssf_shell_static(pos, pos, q, shell_id, True, 0, 6, 2**31 - 1, {threads})",
     "Unable to allocate 16.00 GiB for kshells shell table (2147483647 elements of 8 bytes)"),
    ("kshells.ssf_shell_varcell(pos, pos, cells, q, 0.0, 1.0, 1e-8, True, 0, 6, 2**31 - 1, {threads})",
     "Unable to allocate 16.00 GiB for kshells shell sums (2147483647 elements of 8 bytes)"),
])
def test_kshells_large_nbins_names_the_buffer(call, text, threads):
    """kshells keeps its nbins-sized buffers on the calling thread; they are named too."""
    assert memory_error_text(SETUP + call.format(threads=threads)) == text


def test_kshells_unit_plan_of_one_chunk_per_frame_names_the_buffer():
    """2^24 frames of one atom (built before the limit) and n_threads beyond them: one frame chunk
    per frame (256 MiB of ranges) fits in 300 MiB more, the units' offsets into the chunks
    (128 MiB more) do not, and are named."""
    setup = "T = 1 << 24; p = np.zeros((T, 1, 3), np.float32)"
    call = "kshells.ssf_shell_static(p, p, np.array([[1, 0, 0]], I32), np.array([0], I32), True, 0, T, 1, 2**31 - 1)"
    assert run_limited(call, 300, above_baseline=True, setup=setup) == (
        "MemoryError", "Unable to allocate 128.00 MiB for kshells unit offsets (16777217 elements of 8 bytes)")


# The shapes, shrunk: K = 10 lags reaching back over the whole trajectory, 64 rows of two
# later frames each (every row's record is live almost from the start), 8 threads. The child
# prints its peak resident memory above the baseline (MiB), then whether the shells of the large
# call equal those of the same call with 16 shells, bit for bit (the shells above 15 hold nothing).
PEAK = """
import resource
call = {call}
T, N = 128, 8
rng = np.random.default_rng(9)
frac = rng.random((T, N, 3))
unwrap = np.cumsum(rng.normal(scale=0.4, size=(T, N, 3)), axis=0)
q = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [1, 0, 1], [0, 1, 1], [1, 1, 1], [2, 0, 0]], I32)
shell_id = np.array([0, 0, 0, 1, 1, 1, 2, 15], I32)
cell = (np.eye(3) * 6.0)[None]
lags = np.array([0, 14, 28, 42, 56, 70, 84, 98, 112, 126], I32)
rows = np.array([[2 * i, 2 * i + 2] for i in range(64)], I32)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
big = call({nbins})
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) // 1024)
small = call(16)
print(all(b[..., :16].tobytes() == s.tobytes() if b.ndim == 2 else b.tobytes() == s.tobytes()
          for b, s in zip(big, small)))
"""

PEAK_CASES = {
    # result 10 x 1e6 (160 MB); row sums of 80 MB, up to 4 per thread in flight before
    "isf_self": ("lambda nbins: kdecay.isf_self(unwrap, cell, q, shell_id, 0.0, 1.0, 0.1, nbins, lags, 8, rows, True)",
                 1_000_000),
    # result 10 x 1e5 (16 MB); a record of 24 MB per live row, about 57 live at once before
    "s4": ("lambda nbins: tetrad.s4(frac, unwrap, cell, q, shell_id, 0.0, 1.0, 0.1, nbins, 0.5, lags, 8, rows, True)",
           100_000),
}


@pytest.mark.parametrize("name", list(PEAK_CASES))
def test_row_records_in_flight_fit_the_budget(name):
    """Peak memory above the baseline stays within the result plus the scratch budget (the result
    again plus 256 MiB), with 64 MiB to spare; the values are those of a call with few shells."""
    call, nbins = PEAK_CASES[name]
    result_mib = 10 * nbins * 16 / 2**20
    outcome, text = run_limited(PEAK.format(call=call, nbins=nbins), 8192)
    assert outcome == "ok", text
    peak_mib, same = text.splitlines()
    assert same == "True"
    assert int(peak_mib) <= 2 * result_mib + 256 + 64

"""Scratch memory of the pair histograms (rdf, vhf_self, vhf_distinct) and the four-point
functions chi4 and g4: a failed allocation on a worker thread ends the call with a MemoryError
that names the buffer, and the per-thread copies stay within the call's scratch budget (its
result plus 256 MiB) however many threads are asked for."""
import re

import pytest

from support import run_limited

MIB = 1 << 20
ALLOWANCE = 256 * MIB  # kScratchAllowance

# Inputs (built before the limit) and a call of n threads and nbins bins for each function.
CALLS = {
    "rdf": ("pos = np.random.default_rng(0).random((4, 100, 3)); cell = (np.eye(3) * 8)[None]",
            "pairhist.rdf(pos, pos, cell, True, True, 0, 4, 1.0, 3.0 / {nbins}, {nbins}, 1, {n})"),
    "vhf_self": ("pos = np.random.default_rng(0).random((4, 100, 3)) * 8; cell = (np.eye(3) * 8)[None]",
                 "pairtrace.vhf_self(pos, cell, 3.0, 3.0 / {nbins}, {nbins}, 1, {n}, np.array([1, 2], I32), "
                 "np.array([[0, 1], [1, 2]], I32), True)"),
    "vhf_distinct": ("pos = np.random.default_rng(0).random((8, 100, 3)); cell = (np.eye(3) * 8)[None]",
                     "pairtrace.vhf_distinct(pos, pos, cell, True, True, 3.0, 3.0 / {nbins}, {nbins}, 1, {n}, "
                     "np.array([0, 1], I32), np.array([[0, 8]], I32))"),
    "g4": ("pos = np.random.default_rng(0).random((8, 100, 3)); pu = pos * 8; cell = (np.eye(3) * 8)[None]",
           "tetrad.g4(pos, pu, cell, 0.5, 3.0, 3.0 / {nbins}, {nbins}, np.array([1], I32), {n}, "
           "np.array([[0, 8]], I32), True)"),
}

# Address space the calling thread allocates before any worker starts (results, shell
# measures, rdf's count histogram), then what one worker may still take: every worker
# buffer named here is larger than the slack, which covers thread stacks and small scratch.
SLACK = 80
WORKER_FAILURES = [
    # function, nbins, MiB allowed above the inputs, names of the buffers a worker may fail on
    ("rdf", 1 << 24, 512 + SLACK, {"rdf denominators"}),
    ("vhf_self", 1 << 24, 384 + SLACK, {"vhf_self lag sums"}),
    # one thread's pair counts fit, the next thread's do not, and its next frame must not run
    ("vhf_distinct", 1 << 23, 192 + 128 + SLACK, {"vhf_distinct pair counts"}),
    ("g4", 1 << 22, 128 + SLACK, {"g4 pair sums", "g4 mobility lanes"}),
]

ALLOCATION = re.compile(r"Unable to allocate [0-9.]+ (bytes|KiB|MiB|GiB) for (.+) \(\d+ elements of \d+ bytes\)")


@pytest.mark.parametrize("n_threads", [2, 8])
@pytest.mark.parametrize("name,nbins,limit,buffers", WORKER_FAILURES, ids=[w[0] for w in WORKER_FAILURES])
def test_failed_worker_allocation_is_a_named_memory_error(name, nbins, limit, buffers, n_threads):
    """A warm-up call leaves the threads' stacks and arenas in place; the limit then lets the
    calling thread allocate its buffers and stops a worker's: a MemoryError naming it, never a
    crash or a bare std::bad_alloc."""
    inputs, call = CALLS[name]
    setup = inputs + "\n" + call.format(n=n_threads, nbins=16)
    outcome, text = run_limited(call.format(n=n_threads, nbins=nbins), limit, above_baseline=True, setup=setup)
    assert outcome == "MemoryError", text
    m = ALLOCATION.fullmatch(text)
    assert m and m.group(2) in buffers, text


def test_chi4_row_sums_of_many_lags_are_a_named_memory_error():
    """2^23 lags of 2^23 frames (one atom): the row's three sums of K entries do not fit."""
    setup = ("T = 1 << 23; pu = np.zeros((T, 1, 3)); lags = np.arange(T, dtype=I32)\n"
             "tetrad.chi4(pu, 0.5, lags[:2], 8, np.array([[T - 1, T]], I32))")
    for n_threads in (2, 8):
        outcome, text = run_limited(f"tetrad.chi4(pu, 0.5, lags, {n_threads}, np.array([[T - 1, T]], I32))",
                                    192 + 128 + SLACK, above_baseline=True, setup=setup)
        assert outcome == "MemoryError", text
        assert text == "Unable to allocate 64.00 MiB for chi4 row sums (8388608 elements of 8 bytes)"


# The issue's calls with many bins, shrunk to run in a fraction of a second: nbins, and the
# bytes of the result and of the shell measures, which the calling thread holds besides the
# scratch.
PEAKS = [
    ("g4", 10**6, 3 * 8 * 10**6 + 3 * 8, 8 * 10**6),
    ("vhf_distinct", 10**6, 2 * 8 * 10**6 + 4 * 8, 8 * 10**6),
    ("rdf", 10**7, 2 * 8 * 10**7, 8 * 10**7),
    ("vhf_self", 10**7, 2 * 8 * 10**7 + 2 * 8, 8 * 10**7),
]


@pytest.mark.parametrize("name,nbins,result,shell", PEAKS, ids=[p[0] for p in PEAKS])
def test_peak_memory_stays_within_the_scratch_budget(name, nbins, result, shell):
    """Eight threads asked for: the peak resident memory of the call is at most its result, its
    shell measures and the scratch budget (result + 256 MiB), where one histogram per thread
    used to take nbins-sized copies per thread (g4: 16 lanes of nbins per thread)."""
    inputs, call = CALLS[name]
    code = ("before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            + call.format(n=8, nbins=nbins) + "\n"
            "print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)")
    outcome, text = run_limited(code, 4096, above_baseline=True, setup=inputs)
    assert outcome == "ok", text
    bound = result + shell + (result + ALLOWANCE) + 32 * MIB
    assert int(text) <= bound, (int(text) / MIB, bound / MIB)

"""Helpers shared by the test modules: arrays at odd addresses, a fresh interpreter
with a given sine/cosine loop form, a fresh interpreter under an address-space limit."""
import os
import subprocess
import sys

import numpy as np

TESTS = os.path.dirname(os.path.abspath(__file__))


def misaligned(a):
    """A copy of `a` whose data start one byte past an aligned address."""
    a = np.ascontiguousarray(a)
    buf = bytearray(a.nbytes + 1)
    out = np.frombuffer(buf, a.dtype, a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def run_in_sincos_mode(script, value):
    """The output lines of `script` (its {tests} replaced by this folder) run by a new
    interpreter, on this one's import path, with VELMORA_SINCOS_BACKEND set to `value`
    (left unset for None)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([p for p in sys.path if p]))
    env.pop("VELMORA_SINCOS_BACKEND", None)
    if value is not None:
        env["VELMORA_SINCOS_BACKEND"] = value
    out = subprocess.run([sys.executable, "-c", script.format(tests=TESTS)], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.split("\n")[:-1]


def assert_same_bits(got, want):
    """Every result array has the dtype, the shape and the bytes of the reference's
    (NaN payloads and the sign of zero included)."""
    assert len(got) == len(want)
    for g, w in zip(got, want):
        w = np.asarray(w)
        assert g.dtype == w.dtype and g.shape == w.shape
        assert np.ascontiguousarray(g).tobytes() == np.ascontiguousarray(w).tobytes()


UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

MODULES = "dispsq, groupdisp, nongauss, quartic, segmoments, pairhist, pairtrace, kdecay, kshells, tetrad"


def run_limited(code, limit_mib, timeout=300, above_baseline=False, setup=""):
    """Runs `code` (a statement block) in a fresh interpreter whose address space is limited to
    limit_mib (with above_baseline, to limit_mib more than the interpreter holds once every
    module is imported), with np, I32 (np.int32) and every velmora module imported, and returns
    (outcome, text): ("MemoryError", message) when it raised MemoryError, ("ok", printed
    output) when it finished. Any other end (another exception, a signal, a hang) fails the
    test. Skipped under AddressSanitizer, whose shadow memory alone exceeds such a limit and
    whose allocator aborts where malloc would return null.

    `setup` (a statement block) runs before the limit is set and, with above_baseline, before
    the baseline is taken: the inputs, and a warm-up call whose thread stacks and malloc arenas
    then count in the baseline, so that the limit bounds what the call itself allocates."""
    import textwrap

    import pytest

    if UNDER_ASAN:
        pytest.skip("no address-space limit under AddressSanitizer (bash tests/run --sanitize)")
    script = (
        "import resource, sys\n"
        "import numpy as np\n"
        f"from velmora import {MODULES}\n"
        "I32 = np.int32\n"
        + textwrap.dedent(setup).strip("\n") + "\n"
        f"limit = ({limit_mib} << 20) + "
        + ("int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n" if above_baseline else "0\n")
        + "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "try:\n"
        + textwrap.indent(textwrap.dedent(code).strip("\n"), "    ") + "\n"
        "except MemoryError as e:\n"
        "    print('MemoryError:', e)\n"
        "    sys.exit(3)\n"
    )
    # One malloc arena: each further one reserves 64 MiB of address space for the first thread that
    # meets contention, which would make the room left under the limit depend on timing.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([p for p in sys.path if p]), MALLOC_ARENA_MAX="1")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=timeout)
    if out.returncode == 3:
        return "MemoryError", out.stdout.strip().splitlines()[-1][len("MemoryError: "):]
    assert out.returncode == 0, f"exit {out.returncode}: {out.stderr[-2000:]}"
    return "ok", out.stdout.strip()


def memory_error_text(call, limit_mib=1024, above_baseline=False):
    """The MemoryError text of the expression `call` run by run_limited under limit_mib."""
    outcome, text = run_limited(call, limit_mib, above_baseline=above_baseline)
    assert outcome == "MemoryError", f"no MemoryError; printed {text!r}"
    return text

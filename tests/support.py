"""Helpers shared by the test modules: arrays at odd addresses, a fresh interpreter
with a given sine/cosine loop form."""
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

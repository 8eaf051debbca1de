"""Timing helpers shared by the benchmark scripts."""
import os
import shutil
import sys
import tempfile
import time


def best_of(fn, repeat=1):
    """Best wall time of `repeat` calls of fn, and the last call's result."""
    best = float("inf")
    result = None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def import_baseline(directory, scratch):
    """The velmora package under `directory` (another build, timed beside this one), copied to
    `scratch` as velmora_baseline; returns that package name."""
    shutil.copytree(os.path.join(directory, "velmora"), os.path.join(scratch, "velmora_baseline"))
    sys.path.insert(0, scratch)
    return "velmora_baseline"


def velmora_builds(baseline, modules):
    """{"this": velmora} with `modules` imported, and with a baseline directory (see
    import_baseline) also {"baseline": that build's package}."""
    builds = {"this": __import__("velmora", fromlist=modules)}
    if baseline:
        builds["baseline"] = __import__(import_baseline(baseline, tempfile.mkdtemp()), fromlist=modules)
    return builds

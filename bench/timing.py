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


def processor_level():
    """The widest instruction level the processor offers of those the kernels are built for:
    "AVX-512" (avx512f, avx512vl, avx512dq and avx512bw), "AVX2" or "baseline"."""
    flags = set()
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    break
    except OSError:  # not Linux: the x86 levels are not probed here
        pass
    if {"avx512f", "avx512vl", "avx512dq", "avx512bw"} <= flags:
        return "AVX-512"
    return "AVX2" if "avx2" in flags else "baseline"


def build_level(package):
    """The level a velmora package runs its kernels at here: the processor's, or the cap the
    build was configured with (VELMORA_SIMD_CAP, a benchmark option) where that is lower."""
    order = ["baseline", "AVX2", "AVX-512"]
    level = processor_level()
    path = os.path.join(os.path.dirname(package.__file__), "SIMD_CAP")
    if os.path.exists(path):
        with open(path) as fh:
            cap = {"BASELINE": "baseline", "AVX2": "AVX2"}.get(fh.read().strip(), level)
        level = order[min(order.index(level), order.index(cap))]
    return level


def simd_header(builds=None):
    """One line for a benchmark's header: the level the processor offers and, per build of
    `builds` (velmora_builds), the level its kernels run at."""
    import velmora

    builds = builds or {"this": velmora}
    runs = ", ".join(f"{name} build {build_level(pkg)}" for name, pkg in builds.items())
    return f"instruction level: processor {processor_level()}; {runs}"

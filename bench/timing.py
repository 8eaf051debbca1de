"""Timing helper shared by the benchmark scripts."""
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

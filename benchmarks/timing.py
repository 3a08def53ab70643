"""Wall-clock timing shared by the benchmark scripts."""
import time


def timed(call):
    """(seconds, result) of call()."""
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result

"""Wall-clock figures of whole interpreters: start and exit, and the import statement."""

import random
import statistics
import subprocess
import time

# A start runs slower right after a heavy one (cuda-bindings' import takes 50 ms): a fixed rotation
# would keep the same neighbours, so each round is shuffled.
SHUFFLE = random.Random(1)
WARM_ROUNDS = 2  # the first rounds warm the page cache and are not counted


def interleaved(variants, runs, measure):
    """Median of `runs` results of `measure(variant)` for each variant, the runs interleaved, in a
    new order each round."""
    samples = {label: [] for label in variants}
    labels = list(variants)
    for round_ in range(runs + WARM_ROUNDS):
        SHUFFLE.shuffle(labels)
        for label in labels:
            value = measure(variants[label])
            if round_ >= WARM_ROUNDS:
                samples[label].append(value)
    return {label: statistics.median(values) for label, values in samples.items()}


def starts(variants, runs):
    """Median wall time of an interpreter's start and exit for each variant (argv, env, cwd)."""
    def measure(variant):
        argv, env, cwd = variant
        start = time.perf_counter_ns()
        subprocess.run(argv, env=env, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return time.perf_counter_ns() - start
    return interleaved(variants, runs, measure)


IMPORT_TIMER = """
import sys, time
start = time.perf_counter_ns()
import {module}
sys.stdout.write(str(time.perf_counter_ns() - start))
"""


def import_ns(variants, runs):
    """Median time of the import statement itself, each run in a fresh interpreter; `variants` maps
    a label to (python, module, env, cwd)."""
    def measure(variant):
        python, module, env, cwd = variant
        process = subprocess.run([str(python), "-c", IMPORT_TIMER.format(module=module)], env=env, cwd=cwd,
                                 capture_output=True, text=True, check=True)
        return int(process.stdout)
    return interleaved(variants, runs, measure)

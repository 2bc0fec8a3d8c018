"""What the benchmark counts under callgrind, and the stage it counts it on.

A build's counts are to come out the same wherever it was built and whoever runs the benchmark, so
that builds of other commits can be set against each other. Every run sees only the stage: a
folder of one length under the system's temporary folder, holding copies of the modules, the
device table and the worker script; the interpreter the venv was made from, without site-packages
(-S); an environment of the few variables the runs need; and only the module it counts, so that
keldrin's build does not move the baseline's counts, nor the other way round. What a call costs
still follows where its blocks fall in memory: pymalloc's pools make a call's count jump by some 17
instructions with what else the process holds, so the runs use the C library's allocator
(PYTHONMALLOC=malloc), with which a construction moves by 5 at the most.
"""

import contextlib
import hashlib
import shutil
import sys
import tempfile
import time
from pathlib import Path

import callgrind
from project import ROOT, WORKERS

CALL_SET_SIDES = ("keldrin", "baseline")
FAIL_LABELS = [f"fail/{side}" for side in CALL_SET_SIDES]


def counted_env(**variables):
    return {"PYTHONHASHSEED": "0", "PYTHONMALLOC": "malloc", **{k: str(v) for k, v in variables.items()}}


@contextlib.contextmanager
def stage(standin_module, installed_module, baseline_module, device_table):
    """The stage's folder, filled; one per checkout, so that two checkouts can count at once."""
    checkout = hashlib.sha256(str(ROOT).encode()).hexdigest()[:8]
    folder = Path(tempfile.gettempdir()) / f"keldrin-instructions-{checkout}"
    shutil.rmtree(folder, ignore_errors=True)
    try:
        for name, module in (("standin", standin_module), ("real", installed_module),
                             ("baseline", baseline_module)):
            (folder / name).mkdir(parents=True)
            shutil.copy2(module, folder / name)
        (folder / "work").mkdir()
        (folder / "no-driver").mkdir()
        (folder / "no-driver" / "libcuda.so.1").write_text("not a driver library\n")
        shutil.copy2(device_table, folder / "devices.txt")
        shutil.copy2(WORKERS, folder / "workers.py")
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def alone(args, labels):
    """Worker arguments for each label, loading only the side its statement is of."""
    return {label: {**args, "sides": [side for side in CALL_SET_SIDES if label.endswith(f"/{side}")]}
            for label in labels}


def count_all(valgrind, folder, call_labels, real_texts, bindings_python, bindings_module):
    """Every instruction figure of the table: per call of the stand-in set, of the real failing calls
    and of cuda-bindings' call without a driver; per import. `real_texts` maps a set's name to the
    text its runtime fails with, and whether it runs without a driver."""
    python = [Path(sys._base_executable), "-S"]
    script = folder / "workers.py"
    work = folder / "work"
    common = {"standin": str(folder / "standin"), "baseline": str(folder / "baseline"),
              "site": str(folder / "real")}
    no_driver = folder / "no-driver"
    jobs = callgrind.call_jobs("calls", python, script, alone({**common, "set": "standin"}, call_labels),
                               counted_env(PYTHONPATH=folder / "standin",
                                           KELDRIN_STANDIN_DEVICES=folder / "devices.txt"), work)
    for key, (text, without_driver) in real_texts.items():
        loader = {"LD_LIBRARY_PATH": no_driver} if without_driver else {}
        env = counted_env(PYTHONPATH=folder / "real", **loader)
        cases = alone({**common, "set": "real", "expect": text}, FAIL_LABELS)
        jobs.update(callgrind.call_jobs(key, python, script, cases, env, work))
    for side, module in (("keldrin", "keldrin"), ("baseline", "keldrin_baseline")):
        place = folder / ("real" if side == "keldrin" else "baseline")
        jobs.update(callgrind.import_jobs(side, python, module, counted_env(PYTHONPATH=place), work))
    if bindings_module:
        # cuda-bindings retries its failed driver start at every call when there is no device,
        # some 23 ms each: under callgrind, thousands of them would take hours. Only the call
        # without a driver is counted.
        jobs.update(callgrind.call_jobs("cb", [bindings_python], script, {"call": {"set": "cuda-bindings"}},
                                        counted_env(LD_LIBRARY_PATH=no_driver), work))
        jobs.update(callgrind.import_jobs("cb import", [bindings_python], bindings_module, counted_env(),
                                          work))

    started = time.perf_counter_ns()
    totals = callgrind.count(valgrind, jobs, folder / "out")
    counts = {"calls": callgrind.per_call(totals, "calls", call_labels),
              "real": {key: callgrind.per_call(totals, key, FAIL_LABELS) for key in real_texts},
              "imports": {side: callgrind.per_import(totals, side) for side in CALL_SET_SIDES},
              "runs": len(jobs), "seconds": (time.perf_counter_ns() - started) / 1e9}
    if bindings_module:
        counts["bindings"] = {"no driver": callgrind.per_call(totals, "cb", ["call"])["call"]}
        counts["imports"]["cb"] = callgrind.per_import(totals, "cb import")
    return counts

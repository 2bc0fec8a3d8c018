"""The benchmark's measuring side. `python workers.py NAME ARGS` runs one worker in a fresh
interpreter and prints one JSON object. Standard library only: it also runs in the cuda-bindings venv.

A case set names the statements a worker can run, each a label -> (statement, globals), and what
the set learnt on the way. The timing worker times a whole set; the loop worker runs one statement
of it a given number of times, for callgrind to count.
"""

import json
import random
import statistics
import sys
import time
import timeit
from pathlib import Path

REPEATS = 25            # timings per figure; the median is reported
REPEAT_NS = 5_000_000   # each timing runs the statement for at least this long
WARM_UP = 100           # calls before a counted loop, so that the interpreter has specialised it

PROPERTIES = ("id", "name", "computeCapability", "totalGlobalVmem", "pciId", "isTccDriver")

# A timing runs slower right after a heavy one: a fixed rotation would keep the same neighbours,
# so each round is shuffled.
SHUFFLE = random.Random(1)


def import_baseline(directory):
    sys.path.insert(0, directory)
    try:
        import keldrin_baseline
    finally:
        sys.path.remove(directory)
    return keldrin_baseline


def import_keldrin(expected_dir):
    import keldrin
    where = Path(keldrin.__file__).resolve().parent
    if where != Path(expected_dir).resolve():
        raise SystemExit(f"imported keldrin from {where}, expected {expected_dir}")
    return keldrin


def imported_sides(args, keldrin_dir):
    """The modules a set measures, by side: both unless `sides` names fewer. A count under callgrind
    loads only the module it counts, so that the other's build cannot move where its blocks fall."""
    sides = args.get("sides", ["keldrin", "baseline"])
    modules = {}
    if "keldrin" in sides:
        modules["keldrin"] = import_keldrin(keldrin_dir)
    if "baseline" in sides:
        modules["baseline"] = import_baseline(args["baseline"])
    return modules


def standin_cases(args):
    modules = imported_sides(args, args["standin"])
    if "keldrin" in modules and modules["keldrin"].getCudaDeviceCount() != 2:
        raise SystemExit("the stand-in does not see the benchmark's two devices")
    cases = {"empty": ("pass", {})}
    for side, module in modules.items():
        names = {"count": module.getCudaDeviceCount, "Info": module.CudaDeviceInfo,
                 "d": module.CudaDeviceInfo(0)}
        cases[f"count/{side}"] = ("count()", names)
        cases[f"construct/{side}"] = ("Info(0)", names)
        for name in PROPERTIES:
            cases[f"{name}/{side}"] = (f"d.{name}", names)
        cases[f"repr/{side}"] = ("repr(d)", names)
    return {}, cases


FAIL_STMT = """
try:
    count()
except error:
    pass
"""


def real_cases(args):
    modules = imported_sides(args, args["site"])
    info, cases = {}, {}
    if "keldrin" in modules:
        keldrin = modules["keldrin"]
        try:
            keldrin.getCudaDeviceCount()
            raise SystemExit("the real runtime found a device")
        except keldrin.CudaError as error:
            info["text"] = str(error)
        if info["text"] != args["expect"]:
            raise SystemExit(f"the real runtime said {info['text']!r}, expected {args['expect']!r}")
        cases["fail/keldrin"] = (FAIL_STMT, {"count": keldrin.getCudaDeviceCount, "error": keldrin.CudaError})
    if "baseline" in modules:
        baseline = modules["baseline"]
        cases["fail/baseline"] = (FAIL_STMT, {"count": baseline.failDeviceCount, "error": baseline.CudaError})
    return info, cases


def find_device_count():
    """cuda-bindings' runtime-API cudaGetDeviceCount: cuda.bindings.runtime in current releases,
    cuda.cudart in old ones. Found by what the package offers, not assumed."""
    import importlib
    import pkgutil
    candidates = []
    try:
        import cuda.bindings
        candidates += [f"cuda.bindings.{m.name}" for m in pkgutil.iter_modules(cuda.bindings.__path__)
                       if m.name == "runtime"]
    except ImportError:
        pass
    candidates.append("cuda.cudart")
    for name in candidates:
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        function = getattr(module, "cudaGetDeviceCount", None)
        if function is not None and "number of compute-capable devices" in (function.__doc__ or ""):
            return name, function
    raise SystemExit(f"no runtime cudaGetDeviceCount in {candidates}")


def cuda_bindings_cases(args):
    from importlib import metadata
    name, function = find_device_count()
    try:
        outcome = repr(function())
    except Exception as error:  # noqa: BLE001 - whatever it raises is the outcome being timed
        outcome = f"raises {type(error).__name__}: {error}"
    stmt = "try:\n    count()\nexcept Exception:\n    pass\n"
    info = {"module": name, "version": metadata.version("cuda-bindings"), "outcome": outcome}
    return info, {"call": (stmt, {"count": function})}


CASE_SETS = {"standin": standin_cases, "real": real_cases, "cuda-bindings": cuda_bindings_cases}


def time_interleaved(cases):
    """Median nanoseconds per run of each statement."""
    timers = {}
    for label, (stmt, names) in cases.items():
        timer = timeit.Timer(stmt, timer=time.perf_counter_ns, globals=names)
        number = 1  # some calls take milliseconds (cuda-bindings retries a failed driver start)
        while timer.timeit(number) < REPEAT_NS:
            number *= 2
        timers[label] = (timer, number)
    samples = {label: [] for label in cases}
    labels = list(cases)
    for _ in range(REPEATS):
        # A new order each round, so that no case always follows the same one.
        SHUFFLE.shuffle(labels)
        for label in labels:
            timer, number = timers[label]
            samples[label].append(timer.timeit(number) / number)
    return {label: statistics.median(values) for label, values in samples.items()}


def worker_time(args):
    info, cases = CASE_SETS[args["set"]](args)
    return {"info": info, "ns": time_interleaved(cases)}


def worker_loop(args):
    """One statement of a set, `calls * rounds` times after the warm-up. timeit runs it with the
    collector off, as in the timings, so that no collection falls into one count and not another."""
    _, cases = CASE_SETS[args["set"]](args)
    stmt, names = cases[args["label"]]
    timer = timeit.Timer(stmt, globals=names)
    timer.timeit(args.get("warm_up", WARM_UP))
    timer.timeit(args["calls"] * args["rounds"])
    return {}


def worker_memory(args):
    import gc
    import resource
    if args["side"] == "keldrin":
        module = import_keldrin(args["standin"])
    else:
        module = import_baseline(args["baseline"])
    Info = module.CudaDeviceInfo

    def cycles(n):
        for _ in range(n):
            d = Info(0)
            d.id, d.name, d.computeCapability, d.totalGlobalVmem, d.pciId, d.isTccDriver
            del d

    cycles(1000)  # the runtime's first call and the interpreter's caches, before the baseline
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter_ns()
    cycles(args["cycles"])
    elapsed = time.perf_counter_ns() - start
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {"growth_kib": after - before, "peak_kib": after, "ns_per_cycle": elapsed / args["cycles"]}


WORKERS = {"time": worker_time, "loop": worker_loop, "memory": worker_memory}

if __name__ == "__main__":
    name, arguments = sys.argv[1:]
    print(json.dumps(WORKERS[name](json.loads(arguments))))

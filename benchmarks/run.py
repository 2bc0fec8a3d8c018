"""Times keldrin's calls, import and memory against a plain pybind11 module built here, and against
NVIDIA's cuda-bindings where PyPI has it. Prints one table. Not a test; CI does not run it.

    .venv/bin/python benchmarks/run.py                      # from any directory
    bash -c '. scripts/common.sh; "$PYTHON" benchmarks/run.py'

Started by another interpreter, it re-runs itself with the project's venv. It needs g++-11 (found on
PATH, or CXX), the stand-in build in build/standin and the pip-installed module in the venv; it
builds nothing of the project. Each measured set runs in a fresh interpreter of its own: the
stand-in build and the real module have the same name, and the CUDA runtime picks its driver once
per process. cuda-bindings goes into a venv of its own, kept in build/benchmarks between runs.

Every figure is the median of repeated timings; its baseline is measured in the same run, in the
same process where the two can share one, with the repeats of the two interleaved.
"""

import argparse
import json
import os
import random
import shlex
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import timeit
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
VENV = ROOT / ".venv"
STANDIN_BUILD = ROOT / "build" / "standin"
CACHE = ROOT / "build" / "benchmarks"
TABLE_VARIABLE = "KELDRIN_STANDIN_DEVICES"
# The CUDA runtime keldrin links is 11.8; compare with the bindings of the same release.
CUDA_BINDINGS = "cuda-bindings==11.8.*"

REPEATS = 25            # timings per figure; the median is reported
REPEAT_NS = 5_000_000   # each timing runs the statement for at least this long
IMPORTS = 30            # fresh interpreters timing the import statement
STARTS = 100            # wall-clock runs per start+exit figure (noisy: about 2 ms between runs)
CYCLES = 1_000_000      # construct-read-drop cycles for the memory figure

DEVICE_LINE = "device 8 6 25393692672 1 0 0 0 NVIDIA GeForce RTX 3090\n"
NO_DRIVER_TEXT = "CUDA driver version is insufficient for CUDA runtime version"
NO_DEVICE_TEXT = "no CUDA-capable device is detected"

# Shaped like keldrin's bindings, with every CUDA call replaced by constants: what pybind11 costs
# by itself. Compiled with the flags CMakeLists.txt gives the module.
BASELINE_SOURCE = r"""
#include <cstddef>
#include <exception>
#include <string>
#include <tuple>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

class BaselineError : public std::exception {
public:
    explicit BaselineError(const char* message) : message(message) {}
    const char* what() const noexcept override { return message; }

private:
    const char* message;
};

int deviceCount = 2;

// Out of line, as keldrin's own functions are (they live in another file).
__attribute__((noinline)) int getDeviceCount() { return deviceCount; }

__attribute__((noinline)) int failDeviceCount() {
    throw BaselineError("CUDA driver version is insufficient for CUDA runtime version");
}

class Record {
public:
    __attribute__((noinline)) explicit Record(int device)
        : id(device), name("NVIDIA GeForce RTX 3090"), computeCapability(8, 6),
          totalGlobalVmem(25393692672u), pciId(1, 0, 0), isTccDriver(false) {}

    int getId() const { return id; }
    std::string getName() const { return name; }
    std::tuple<int, int> getComputeCapability() const { return computeCapability; }
    std::size_t getTotalGlobalVmem() const { return totalGlobalVmem; }
    std::tuple<int, int, int> getPciId() const { return pciId; }
    bool getIsTccDriver() const { return isTccDriver; }

private:
    int id;
    std::string name;
    std::tuple<int, int> computeCapability;
    std::size_t totalGlobalVmem;
    std::tuple<int, int, int> pciId;
    bool isTccDriver;
};

// The same eight lines as keldrin's text, stored rather than formatted.
std::string describe(const Record&) {
    return "{\n\t.Id = 0\n\t.Name = NVIDIA GeForce RTX 3090\n\t.Compute Capability = 8.6\n"
           "\t.Total Global Video Memory = 24217.3MBytes\n\t.PCI Id = 1.0.0\n"
           "\t Is using TCC driver = False\n}\n";
}

}  // namespace

PYBIND11_MODULE(keldrin_baseline, m) {
    py::class_<Record>(m, "CudaDeviceInfo")
        .def(py::init<int>())
        .def_property_readonly("id", &Record::getId)
        .def_property_readonly("name", &Record::getName)
        .def_property_readonly("computeCapability", &Record::getComputeCapability)
        .def_property_readonly("totalGlobalVmem", &Record::getTotalGlobalVmem)
        .def_property_readonly("pciId", &Record::getPciId)
        .def_property_readonly("isTccDriver", &Record::getIsTccDriver)
        .def("__repr__", &describe);
    m.def("getCudaDeviceCount", &getDeviceCount);
    m.def("failDeviceCount", &failDeviceCount);
    py::register_local_exception<BaselineError>(m, "CudaError", PyExc_Exception);
}
"""

# A start or a timing runs slower right after a heavy one (cuda-bindings' import takes 50 ms): a
# fixed rotation would keep the same neighbours, so each round is shuffled.
SHUFFLE = random.Random(1)

PROPERTIES = ("id", "name", "computeCapability", "totalGlobalVmem", "pciId", "isTccDriver")


# ---------------------------------------------------------------------------------------------
# Worker side: runs in a fresh interpreter, prints one JSON object. Standard library only, since
# it also runs in the cuda-bindings venv.

def time_interleaved(cases):
    """Median nanoseconds per run of each statement; `cases` maps a label to (stmt, globals)."""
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


def worker_standin(args):
    keldrin = import_keldrin(args["standin"])
    baseline = import_baseline(args["baseline"])
    if keldrin.getCudaDeviceCount() != 2:
        raise SystemExit("the stand-in does not see the benchmark's two devices")
    cases = {"empty": ("pass", {})}
    for side, module in (("keldrin", keldrin), ("baseline", baseline)):
        names = {"count": module.getCudaDeviceCount, "Info": module.CudaDeviceInfo,
                 "d": module.CudaDeviceInfo(0)}
        cases[f"count/{side}"] = ("count()", names)
        cases[f"construct/{side}"] = ("Info(0)", names)
        for name in PROPERTIES:
            cases[f"{name}/{side}"] = (f"d.{name}", names)
        cases[f"repr/{side}"] = ("repr(d)", names)
    return time_interleaved(cases)


FAIL_STMT = """
try:
    count()
except error:
    pass
"""


def worker_real(args):
    keldrin = import_keldrin(args["site"])
    baseline = import_baseline(args["baseline"])
    try:
        keldrin.getCudaDeviceCount()
        raise SystemExit("the real runtime found a device")
    except keldrin.CudaError as error:
        text = str(error)
    if text != args["expect"]:
        raise SystemExit(f"the real runtime said {text!r}, expected {args['expect']!r}")
    cases = {
        "keldrin": (FAIL_STMT, {"count": keldrin.getCudaDeviceCount, "error": keldrin.CudaError}),
        "baseline": (FAIL_STMT, {"count": baseline.failDeviceCount, "error": baseline.CudaError}),
    }
    return {"text": text, **time_interleaved(cases)}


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


def worker_cuda_bindings(args):
    from importlib import metadata
    name, function = find_device_count()
    try:
        outcome = repr(function())
    except Exception as error:  # noqa: BLE001 - whatever it raises is the outcome being timed
        outcome = f"raises {type(error).__name__}: {error}"
    stmt = "try:\n    count()\nexcept Exception:\n    pass\n"
    figures = time_interleaved({"call": (stmt, {"count": function})})
    return {"module": name, "version": metadata.version("cuda-bindings"), "outcome": outcome, **figures}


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


WORKERS = {"standin": worker_standin, "real": worker_real, "cuda-bindings": worker_cuda_bindings,
           "memory": worker_memory}


# ---------------------------------------------------------------------------------------------
# Driver side.

def fail(message):
    raise SystemExit(f"benchmarks/run.py: {message}")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in (TABLE_VARIABLE, "PYTHONPATH", "PYTHONHOME")}
    env.update(extra)
    return env


def run_worker(python, name, args, env, cwd):
    process = subprocess.run([str(python), str(Path(__file__).resolve()), "--worker", name, json.dumps(args)],
                             env=env, cwd=cwd, capture_output=True, text=True, timeout=300)
    if process.returncode != 0:
        fail(f"worker {name} failed:\n{process.stderr}{process.stdout}")
    return json.loads(process.stdout.splitlines()[-1])


def find_gxx():
    candidates = [shutil.which("g++-11"), os.environ.get("CXX")]
    for candidate in candidates:
        if not candidate:
            continue
        version = subprocess.run([candidate, "-dumpversion"], capture_output=True, text=True)
        if version.returncode == 0 and version.stdout.strip().split(".")[0] == "11":
            return candidate
    fail("g++-11 not found on PATH nor as CXX (scripts/toolchain.sh installs it)")


def build_baseline(directory):
    import pybind11
    if pybind11.__version__ != "2.11.1":
        fail(f"pybind11 {pybind11.__version__} in {sys.prefix}; the module is built with 2.11.1")
    gxx = find_gxx()
    source = directory / "keldrin_baseline.cpp"
    source.write_text(BASELINE_SOURCE)
    exports = directory / "exports.map"
    exports.write_text("{\n    global: PyInit_keldrin_baseline;\n    local: *;\n};\n")
    target = directory / ("keldrin_baseline" + sysconfig.get_config_var("EXT_SUFFIX"))
    includes = subprocess.run([sys.executable, "-m", "pybind11", "--includes"], capture_output=True,
                              text=True, check=True).stdout
    # CMakeLists.txt: Release (-O3 -DNDEBUG), PIC, hidden visibility with inlines hidden, C++17 with
    # CMake's default GNU extensions, the exports map; pybind11_add_module NO_EXTRAS adds no LTO/strip.
    command = [gxx, "-O3", "-DNDEBUG", "-fPIC", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
               "-std=gnu++17", *shlex.split(includes), "-shared",
               f"-Wl,--version-script={exports}", "-Wl,--no-undefined-version",
               "-o", str(target), str(source)]
    process = subprocess.run(command, capture_output=True, text=True)
    if process.returncode != 0:
        fail(f"building the baseline module failed:\n{shlex.join(command)}\n{process.stderr}")
    version = subprocess.run([gxx, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return version


def starts(variants, runs):
    """Median wall time of an interpreter's start and exit for each variant (argv, env, cwd), the
    runs interleaved, in a new order each round."""
    samples = {label: [] for label in variants}
    labels = list(variants)
    for round_ in range(runs + 2):
        SHUFFLE.shuffle(labels)
        for label in labels:
            argv, env, cwd = variants[label]
            start = time.perf_counter_ns()
            subprocess.run(argv, env=env, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            elapsed = time.perf_counter_ns() - start
            if round_ >= 2:  # the first two warm the page cache
                samples[label].append(elapsed)
    return {label: statistics.median(values) for label, values in samples.items()}


IMPORT_TIMER = """
import sys, time
start = time.perf_counter_ns()
import {module}
sys.stdout.write(str(time.perf_counter_ns() - start))
"""


def import_ns(variants, runs):
    """Median time of the import statement itself, each run in a fresh interpreter; `variants` maps
    a label to (python, module, env, cwd). Runs interleaved, in a new order each round."""
    samples = {label: [] for label in variants}
    labels = list(variants)
    for round_ in range(runs + 2):
        SHUFFLE.shuffle(labels)
        for label in labels:
            python, module, env, cwd = variants[label]
            process = subprocess.run([str(python), "-c", IMPORT_TIMER.format(module=module)], env=env,
                                     cwd=cwd, capture_output=True, text=True, check=True)
            if round_ >= 2:
                samples[label].append(int(process.stdout))
    return {label: statistics.median(values) for label, values in samples.items()}


def cuda_bindings_venv():
    """Python of a venv holding cuda-bindings (made once, kept in build/benchmarks), or the reason
    there is none."""
    venv = CACHE / "cuda-bindings-venv"
    python = venv / "bin" / "python"
    stamp = venv / "benchmark-requirement.txt"
    if python.exists() and stamp.exists() and stamp.read_text() == CUDA_BINDINGS:
        return python, None
    shutil.rmtree(venv, ignore_errors=True)
    base = Path(sys.base_prefix) / "bin" / f"python{sys.version_info.major}.{sys.version_info.minor}"
    if not base.exists():
        base = Path(getattr(sys, "_base_executable", sys.executable))
    made = subprocess.run([str(base), "-m", "venv", str(venv)], capture_output=True, text=True)
    if made.returncode != 0:
        shutil.rmtree(venv, ignore_errors=True)
        return None, f"no venv for it: {(made.stderr or made.stdout).strip()}"
    print(f"installing {CUDA_BINDINGS} into {venv.relative_to(ROOT)} (once)", file=sys.stderr)
    try:
        process = subprocess.run([str(python), "-m", "pip", "install", "--disable-pip-version-check",
                                  "--no-input", "--quiet", CUDA_BINDINGS], capture_output=True,
                                 text=True, env=clean_env(), timeout=600)
    except subprocess.TimeoutExpired:
        shutil.rmtree(venv, ignore_errors=True)
        return None, f"pip did not install {CUDA_BINDINGS} within 10 minutes"
    if process.returncode != 0:
        shutil.rmtree(venv, ignore_errors=True)
        lines = (process.stderr or process.stdout).strip().splitlines()
        return None, f"pip could not install {CUDA_BINDINGS}: {lines[-1] if lines else 'no output'}"
    stamp.write_text(CUDA_BINDINGS)
    return python, None


def ns(value):
    return f"{value:,.0f} ns" if value >= 100 else f"{value:.1f} ns"


def ms(value_ns):
    return f"{value_ns / 1e6:.2f} ms"


def kib(value):
    return f"{value:,} KiB"


def render(rows):
    header = ("measurement", "keldrin", "baseline", "ratio", "target", "met")
    widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(len(header))]
    line = lambda row: "  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip()
    return "\n".join([line(header), line(["-" * w for w in widths]), *map(line, rows)])


def main():
    started = time.perf_counter_ns()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--worker", nargs=2, metavar=("NAME", "ARGS"), help=argparse.SUPPRESS)
    parser.add_argument("--no-cuda-bindings", action="store_true",
                        help="leave cuda-bindings out (no venv, no download)")
    options = parser.parse_args()
    if options.worker:
        name, args = options.worker
        print(json.dumps(WORKERS[name](json.loads(args))))
        return

    # Started by another interpreter: run again with the project's venv.
    venv_python = VENV / "bin" / "python"
    if Path(sys.prefix).resolve() != VENV.resolve() and venv_python.exists():
        os.execv(str(venv_python), [str(venv_python), str(Path(__file__).resolve()), *sys.argv[1:]])
    if sys.version_info[:2] != (3, 12):
        fail(f"needs the project's CPython 3.12 venv, not {sys.executable}")

    site = sysconfig.get_paths()["platlib"]
    if not list(Path(site).glob("keldrin.*.so")):
        fail(f"no pip-installed keldrin in {site} (bash scripts/example.sh installs it)")
    if not list(STANDIN_BUILD.glob("keldrin.*.so")):
        fail(f"no stand-in build in {STANDIN_BUILD} (bash scripts/test.sh makes it)")

    with tempfile.TemporaryDirectory(prefix="keldrin-bench-") as scratch:
        scratch = Path(scratch)
        work = scratch / "cwd"  # holds no module, so nothing is imported from the working directory
        work.mkdir()
        baseline_dir = scratch / "baseline"
        baseline_dir.mkdir()
        gxx_version = build_baseline(baseline_dir)
        table = scratch / "devices.txt"
        table.write_text(DEVICE_LINE * 2)
        no_driver = scratch / "no-driver"
        no_driver.mkdir()
        (no_driver / "libcuda.so.1").write_text("not a driver library\n")  # not ELF: dlopen fails
        no_driver_path = os.pathsep.join(filter(None, [str(no_driver), os.environ.get("LD_LIBRARY_PATH")]))

        standin_env = clean_env(PYTHONPATH=str(STANDIN_BUILD), **{TABLE_VARIABLE: str(table)})
        common = {"standin": str(STANDIN_BUILD), "baseline": str(baseline_dir), "site": site}

        calls = run_worker(sys.executable, "standin", common, standin_env, work)
        fail_no_driver = run_worker(sys.executable, "real", {**common, "expect": NO_DRIVER_TEXT},
                                    clean_env(LD_LIBRARY_PATH=no_driver_path), work)
        fail_no_device = run_worker(sys.executable, "real", {**common, "expect": NO_DEVICE_TEXT},
                                    clean_env(), work)
        memory = {side: run_worker(sys.executable, "memory", {**common, "side": side, "cycles": CYCLES},
                                   standin_env, work)
                  for side in ("keldrin", "baseline")}

        plain = clean_env()
        baseline_env = clean_env(PYTHONPATH=str(baseline_dir))
        bindings = None
        bindings_python, missing = (None, "left out (--no-cuda-bindings)") if options.no_cuda_bindings \
            else cuda_bindings_venv()
        if bindings_python:
            bindings = {
                "no driver": run_worker(bindings_python, "cuda-bindings", {},
                                        clean_env(LD_LIBRARY_PATH=no_driver_path), work),
                "no device": run_worker(bindings_python, "cuda-bindings", {}, plain, work),
            }
            bindings_module = bindings["no device"]["module"]

        imports = {"keldrin": (sys.executable, "keldrin", plain, work),
                   "baseline": (sys.executable, "keldrin_baseline", baseline_env, work)}
        variants = {"bare": ([sys.executable, "-c", "pass"], plain, work),
                    "keldrin": ([sys.executable, "-c", "import keldrin"], plain, work)}
        if bindings:
            imports["cb"] = (bindings_python, bindings_module, plain, work)
            variants["cb bare"] = ([str(bindings_python), "-c", "pass"], plain, work)
            variants["cb"] = ([str(bindings_python), "-c", f"import {bindings_module}"], plain, work)
        import_times = import_ns(imports, IMPORTS)
        start_times = starts(variants, STARTS)

    def ratio(value, base):
        r = value / base
        return f"{r:.2f}x" if r >= 0.1 else f"1/{1 / r:,.0f}x"

    rows = []
    empty = calls["empty"]
    count, count_base = calls["count/keldrin"], calls["count/baseline"]
    count_ratio = max(count / count_base, (count - empty) / (count_base - empty))
    rows.append(("getCudaDeviceCount(), stand-in build", ns(count), ns(count_base),
                 f"{ratio(count, count_base)}, net {ratio(count - empty, count_base - empty)}",
                 "<= 1.5x", "yes" if count_ratio <= 1.5 else "NO"))
    for label, case in [("CudaDeviceInfo(0), stand-in build", "construct"),
                        *[(f"  .{name}", name) for name in PROPERTIES], ("  repr()", "repr")]:
        k, b = calls[f"{case}/keldrin"], calls[f"{case}/baseline"]
        rows.append((label, ns(k), ns(b), ratio(k, b), "-", "-"))
    for label, result in [("CudaError raised, real, non-ELF libcuda", fail_no_driver),
                          ("CudaError raised, real, no device", fail_no_device)]:
        rows.append((label, ns(result["keldrin"]), ns(result["baseline"]),
                     ratio(result["keldrin"], result["baseline"]), "-", "-"))

    imported = import_times["keldrin"]
    rows.append(("import keldrin (real): the import itself", ms(imported), ms(import_times["baseline"]),
                 ratio(imported, import_times["baseline"]), "< 5 ms", "yes" if imported < 5e6 else "NO"))
    bare = start_times["bare"]
    start_delta = start_times["keldrin"] - bare
    rows.append(("  start+exit over bare `python -c pass`", ms(start_delta), f"bare {ms(bare)}", "-",
                 "< 5 ms", "yes" if start_delta < 5e6 else "NO"))

    growth = memory["keldrin"]["growth_kib"]
    rows.append((f"max RSS growth, {CYCLES:,} cycles", kib(growth), kib(memory["baseline"]["growth_kib"]),
                 "-", "< 1 MiB", "yes" if growth < 1024 else "NO"))

    if bindings:
        rows.append((f"cuda-bindings {bindings['no device']['version']}: import {bindings_module}",
                     ms(imported), ms(import_times["cb"]), ratio(imported, import_times["cb"]), "-", "-"))
        cb_delta = start_times["cb"] - start_times["cb bare"]
        rows.append(("  start+exit over its venv's bare start", ms(start_delta), ms(cb_delta),
                     ratio(start_delta, cb_delta) if start_delta > 0 else "-", "-", "-"))
        for label, key, figure in [("  cudaGetDeviceCount(), non-ELF libcuda", "no driver", fail_no_driver),
                                   ("  cudaGetDeviceCount(), no device", "no device", fail_no_device)]:
            theirs = bindings[key]["call"]
            rows.append((label, ns(figure["keldrin"]), ns(theirs), ratio(figure["keldrin"], theirs), "-", "-"))
    else:
        rows.append(("cuda-bindings", "-", "not measured", "-", "-", "-"))

    print(render(rows))
    print()
    print(f"Call figures: median of {REPEATS} timings of >= {REPEAT_NS // 1_000_000} ms each (timeit, "
          f"perf_counter_ns), interleaved with the baseline's in one process; they include the timing "
          f"loop's own {ns(empty)} a statement (net: without it).")
    print(f"Baseline: a module of the same shape built here with pybind11 {__import__('pybind11').__version__}, "
          f"{gxx_version}, -O3 -DNDEBUG -fPIC -fvisibility=hidden -std=gnu++17; constants for every CUDA "
          f"call, a stored string for repr(), a registered exception thrown for CudaError.")
    print(f"CudaError rows: the pip-installed module, texts {fail_no_driver['text']!r} and "
          f"{fail_no_device['text']!r} (the Debian driver library, no device).")
    print(f"Imports: median of {IMPORTS} fresh interpreters timing the import statement; start+exit: "
          f"median of {STARTS} wall-clock runs of each command, interleaved.")
    print(f"Memory: ru_maxrss after {CYCLES:,} construct-read-all-drop cycles over after 1,000, stand-in build "
          f"(peak {kib(memory['keldrin']['peak_kib'])}, {ns(memory['keldrin']['ns_per_cycle'])} a cycle).")
    if bindings:
        print(f"cuda-bindings rows: keldrin's figure against cuda-bindings' in the baseline column, each in "
              f"its own process and venv. cuda-bindings with a non-ELF libcuda: "
              f"{bindings['no driver']['outcome']}; with no device: {bindings['no device']['outcome']}.")
    else:
        print(f"cuda-bindings: {missing}.")
    print(f"Run took {(time.perf_counter_ns() - started) / 1e9:.0f} s.")


if __name__ == "__main__":
    main()

"""Measures keldrin's calls, import and memory against a plain pybind11 module built here, and against
NVIDIA's cuda-bindings where PyPI has it: times, and instructions counted by callgrind where
valgrind is installed. Prints one table and its notes. Not a test; CI does not run it.

    .venv/bin/python benchmarks/run.py                      # from any directory
    bash -c '. scripts/common.sh; "$PYTHON" benchmarks/run.py'

Started by another interpreter, it re-runs itself with the project's venv (made first, with the
pip-installed module, if there is none). Through scripts/, it installs the module into the venv
when it is missing and brings the stand-in build up to date; it builds the baseline
(benchmarks/baseline) with CMake in build/benchmarks, with the compiler and flags of the module's
build. Each measured set runs in a fresh interpreter of its own: the stand-in build and the real
module have the same name, and the CUDA runtime picks its driver once per process. cuda-bindings
goes into a venv of its own, kept in build/benchmarks between runs.

Every time is the median of repeated timings; its baseline is measured in the same run, in the same
process where the two can share one, with the repeats of the two interleaved. Every instruction
figure is exact, and a build's are the same at every run, wherever it was built
(instruction_counts.py says how).
"""

import argparse
import os
import shutil
import sys
import sysconfig
import tempfile
import textwrap
import time
from pathlib import Path

import builds
import callgrind
import instruction_counts
from cuda_bindings_venv import cuda_bindings_python
from process_timings import import_ns, starts
from project import STANDIN_BUILD, TABLE_VARIABLE, VENV, clean_env, fail, run_project_step, run_worker
from table import instr, kib, ms, net_ratio, ns, ratio, render
from workers import PROPERTIES, REPEAT_NS, REPEATS, WARM_UP

IMPORTS = 30            # fresh interpreters timing the import statement
STARTS = 100            # wall-clock runs per start+exit figure (noisy: about 2 ms between runs)
CYCLES = 1_000_000      # construct-read-drop cycles for the memory figure
NOTE_WIDTH = 110

DEVICE_LINE = "device 8 6 25393692672 1 0 0 0 NVIDIA GeForce RTX 3090\n"
# The real runtime's failures: its text, and whether it runs without a usable driver.
REAL_FAILURES = {"no driver": ("CUDA driver version is insufficient for CUDA runtime version", True),
                 "no device": ("no CUDA-capable device is detected", False)}

CALL_LABELS = ["empty", *[f"{case}/{side}" for case in ("count", "construct", *PROPERTIES, "repr")
                          for side in ("keldrin", "baseline")]]


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--no-cuda-bindings", action="store_true",
                        help="leave cuda-bindings out (no venv, no download)")
    parser.add_argument("--no-callgrind", action="store_true",
                        help="leave the instruction counts out (a shorter run)")
    parser.add_argument("--standin-build", type=Path, default=STANDIN_BUILD, metavar="DIR",
                        help="measure the stand-in build in DIR as it is, e.g. one of another commit "
                             "(default: build/standin, brought up to date)")
    return parser.parse_args()


def use_project_venv():
    """Re-runs this command with the project's venv when another interpreter started it."""
    venv_python = VENV / "bin" / "python"
    if Path(sys.prefix).resolve() == VENV.resolve():
        if sys.version_info[:2] != (3, 12):
            fail(f"needs the project's CPython 3.12 venv, not {sys.executable}")
        return
    if not venv_python.exists():
        run_project_step("install_module")  # makes the venv on the way
    os.execv(str(venv_python), [str(venv_python), str(Path(__file__).resolve()), *sys.argv[1:]])


class Setting:
    """The environments, folders and modules the timings share."""

    def __init__(self, scratch, standin_build, baseline_dir, bindings_python):
        self.work = scratch / "work"        # every worker's working folder, kept empty
        self.work.mkdir()
        self.device_table = scratch / "devices.txt"
        self.device_table.write_text(DEVICE_LINE * 2)
        no_driver = scratch / "no-driver"
        no_driver.mkdir()
        (no_driver / "libcuda.so.1").write_text("not a driver library\n")  # not ELF: dlopen fails
        no_driver_path = os.pathsep.join(filter(None, [str(no_driver), os.environ.get("LD_LIBRARY_PATH")]))
        self.standin_env = clean_env(PYTHONPATH=str(standin_build),
                                     **{TABLE_VARIABLE: str(self.device_table)})
        no_driver_env = clean_env(LD_LIBRARY_PATH=no_driver_path)
        self.plain_env = clean_env()
        self.baseline_env = clean_env(PYTHONPATH=str(baseline_dir))
        self.common = {"standin": str(standin_build), "baseline": str(baseline_dir),
                       "site": sysconfig.get_paths()["platlib"]}
        self.bindings_python = bindings_python
        self.real_sets = {key: ({**self.common, "set": "real", "expect": text},
                                no_driver_env if without_driver else self.plain_env)
                          for key, (text, without_driver) in REAL_FAILURES.items()}
        self.bindings_sets = {"no driver": ({"set": "cuda-bindings"}, no_driver_env),
                              "no device": ({"set": "cuda-bindings"}, self.plain_env)}


def measure_times(s):
    python = sys.executable
    times = {"calls": run_worker(python, "time", {**s.common, "set": "standin"}, s.standin_env, s.work)["ns"]}
    times["real"] = {key: run_worker(python, "time", args, env, s.work)
                     for key, (args, env) in s.real_sets.items()}
    times["memory"] = {side: run_worker(python, "memory", {**s.common, "side": side, "cycles": CYCLES},
                                        s.standin_env, s.work)
                       for side in ("keldrin", "baseline")}
    imports = {"keldrin": (python, "keldrin", s.plain_env, s.work),
               "baseline": (python, "keldrin_baseline", s.baseline_env, s.work)}
    variants = {"bare": ([python, "-c", "pass"], s.plain_env, s.work),
                "keldrin": ([python, "-c", "import keldrin"], s.plain_env, s.work)}
    if s.bindings_python:
        times["bindings"] = {key: run_worker(s.bindings_python, "time", args, env, s.work)
                             for key, (args, env) in s.bindings_sets.items()}
        module = times["bindings module"] = times["bindings"]["no device"]["info"]["module"]
        imports["cb"] = (s.bindings_python, module, s.plain_env, s.work)
        variants["cb bare"] = ([str(s.bindings_python), "-c", "pass"], s.plain_env, s.work)
        variants["cb"] = ([str(s.bindings_python), "-c", f"import {module}"], s.plain_env, s.work)
    times["imports"] = import_ns(imports, IMPORTS)
    times["starts"] = starts(variants, STARTS)
    return times


def looked_up(tree, path):
    for key in path:
        if not isinstance(tree, dict) or key not in tree:
            return None
        tree = tree[key]
    return tree


def instr_cells(counts, mine, theirs, ratio_of=ratio):
    """A row's three instruction cells, from the counts at two key paths; dashes where callgrind was
    left out or did not count."""
    a, b = looked_up(counts, mine), looked_up(counts, theirs)
    if a is None or b is None:
        return ("-", "-", "-")
    return (instr(a), instr(b), ratio_of(a, b))


def table_rows(times, counts):
    rows = []
    calls = times["calls"]
    empty = calls["empty"]
    count, count_base = calls["count/keldrin"], calls["count/baseline"]
    count_ratio = max(count / count_base, (count - empty) / (count_base - empty))
    rows.append(("getCudaDeviceCount(), stand-in build", ns(count), ns(count_base),
                 net_ratio(count, count_base, empty),
                 *instr_cells(counts, ("calls", "count/keldrin"), ("calls", "count/baseline"),
                              lambda k, b: net_ratio(k, b, counts["calls"]["empty"])),
                 "<= 1.5x", "yes" if count_ratio <= 1.5 else "NO"))
    for label, case in [("CudaDeviceInfo(0), stand-in build", "construct"),
                        *[(f"  .{name}", name) for name in PROPERTIES], ("  repr()", "repr")]:
        k, b = calls[f"{case}/keldrin"], calls[f"{case}/baseline"]
        rows.append((label, ns(k), ns(b), ratio(k, b),
                     *instr_cells(counts, ("calls", f"{case}/keldrin"), ("calls", f"{case}/baseline")),
                     "-", "-"))
    for label, key in [("CudaError raised, real, non-ELF libcuda", "no driver"),
                       ("CudaError raised, real, no device", "no device")]:
        k, b = times["real"][key]["ns"]["fail/keldrin"], times["real"][key]["ns"]["fail/baseline"]
        rows.append((label, ns(k), ns(b), ratio(k, b),
                     *instr_cells(counts, ("real", key, "fail/keldrin"), ("real", key, "fail/baseline")),
                     "-", "-"))

    imported = times["imports"]["keldrin"]
    rows.append(("import keldrin (real): the import itself", ms(imported), ms(times["imports"]["baseline"]),
                 ratio(imported, times["imports"]["baseline"]),
                 *instr_cells(counts, ("imports", "keldrin", "import"), ("imports", "baseline", "import")),
                 "< 5 ms", "yes" if imported < 5e6 else "NO"))
    bare = times["starts"]["bare"]
    start_delta = times["starts"]["keldrin"] - bare
    start_cells = instr_cells(counts, ("imports", "keldrin", "start_exit"), ("imports", "keldrin", "bare"))
    rows.append(("  start+exit over bare `python -c pass`", ms(start_delta), f"bare {ms(bare)}", "-",
                 start_cells[0], f"bare {start_cells[1]}" if start_cells[1] != "-" else "-", "-",
                 "< 5 ms", "yes" if start_delta < 5e6 else "NO"))

    growth = times["memory"]["keldrin"]["growth_kib"]
    rows.append((f"max RSS growth, {CYCLES:,} cycles", kib(growth),
                 kib(times["memory"]["baseline"]["growth_kib"]), "-", "-", "-", "-", "< 1 MiB",
                 "yes" if growth < 1024 else "NO"))

    if "bindings" in times:
        bindings, module = times["bindings"], times["bindings module"]
        cb_import = times["imports"]["cb"]
        rows.append((f"cuda-bindings {bindings['no device']['info']['version']}: import {module}",
                     ms(imported), ms(cb_import), ratio(imported, cb_import),
                     *instr_cells(counts, ("imports", "keldrin", "import"), ("imports", "cb", "import")),
                     "-", "-"))
        cb_delta = times["starts"]["cb"] - times["starts"]["cb bare"]
        rows.append(("  start+exit over its venv's bare start", ms(start_delta), ms(cb_delta),
                     ratio(start_delta, cb_delta) if start_delta > 0 else "-",
                     *instr_cells(counts, ("imports", "keldrin", "start_exit"),
                                  ("imports", "cb", "start_exit")),
                     "-", "-"))
        for label, key in [("  cudaGetDeviceCount(), non-ELF libcuda", "no driver"),
                           ("  cudaGetDeviceCount(), no device", "no device")]:
            mine, theirs = times["real"][key]["ns"]["fail/keldrin"], bindings[key]["ns"]["call"]
            rows.append((label, ns(mine), ns(theirs), ratio(mine, theirs),
                         *instr_cells(counts, ("real", key, "fail/keldrin"), ("bindings", key)), "-", "-"))
    else:
        rows.append(("cuda-bindings", "-", "not measured", "-", "-", "-", "-", "-", "-"))
    return rows


def notes(times, counts, baseline, valgrind_version, bindings_missing, standin_build):
    real = times["real"]
    memory = times["memory"]["keldrin"]
    lines = [f"Call times: median of {REPEATS} timings of >= {REPEAT_NS // 1_000_000} ms each (timeit, "
             f"perf_counter_ns), interleaved with the baseline's in one process; they include the timing "
             f"loop's own {ns(times['calls']['empty'])} a statement (net: without it)."]
    if counts:
        lines.append(
            f"Instructions ({valgrind_version} callgrind, {counts['runs']} runs, {counts['seconds']:.0f} s): "
            f"a call's are the difference between {callgrind.CALLS:,} and {2 * callgrind.CALLS:,} calls "
            f"after {WARM_UP} warm-up calls, each run in a fresh interpreter, over {callgrind.CALLS:,}; they "
            f"include the timing loop's own {instr(counts['calls']['empty'])} (net: without it). An import's "
            f"are those of `python -c 'import X'` up to {callgrind.FINALIZATION} over `python -c pass`'s; "
            f"start+exit: the whole runs'. Every run: a copy of the one module it counts, in a folder of "
            f"its own, the venv's base interpreter with -S, PYTHONHASHSEED=0, PYTHONMALLOC=malloc and no "
            f"other variable it does not need, so that a build counts the same wherever it was built.")
    lines.append(
        f"Baseline: benchmarks/baseline, pybind11 {baseline['pybind11']}, built with the module build's "
        f"{Path(baseline['compiler']).name} ({baseline['version']}) and C++ flags `{baseline['compile']}` "
        f"(CMake's file API: the same for both); constants for every CUDA call, keldrin's record class "
        f"under a name as long, a stored string for repr(), keldrin's CudaError thrown and translated.")
    if standin_build != STANDIN_BUILD:
        lines.append(f"Stand-in build: {standin_build}, as it was.")
    lines += [
        f"CudaError rows: the pip-installed module, texts {real['no driver']['info']['text']!r} and "
        f"{real['no device']['info']['text']!r} (the Debian driver library, no device).",
        f"Imports: median of {IMPORTS} fresh interpreters timing the import statement; start+exit: median "
        f"of {STARTS} wall-clock runs of each command, interleaved.",
        f"Memory: ru_maxrss after {CYCLES:,} construct-read-all-drop cycles over after 1,000, stand-in "
        f"build (peak {kib(memory['peak_kib'])}, {ns(memory['ns_per_cycle'])} a cycle).",
    ]
    if "bindings" in times:
        no_driver, no_device = times["bindings"]["no driver"], times["bindings"]["no device"]
        lines.append(
            f"cuda-bindings rows: keldrin's figure against cuda-bindings' in the baseline column, each in "
            f"its own process and venv; its call with no device, {ms(no_device['ns']['call'])} each, is not "
            f"counted. cuda-bindings with a non-ELF libcuda: {no_driver['info']['outcome']}; with no "
            f"device: {no_device['info']['outcome']}.")
    else:
        lines.append(f"cuda-bindings: {bindings_missing}.")
    return lines


def main():
    started = time.perf_counter_ns()
    options = parse_options()
    use_project_venv()
    standin_build = options.standin_build.resolve()
    standin_module, installed_module = builds.prepare_module_builds(standin_build)
    baseline_module, baseline = builds.build_baseline(standin_build)

    valgrind, valgrind_missing = None, "left out (--no-callgrind)"
    if not options.no_callgrind:
        valgrind = shutil.which("valgrind")
        valgrind_missing = "valgrind is not installed"
    bindings_python, bindings_missing = (None, "left out (--no-cuda-bindings)") if options.no_cuda_bindings \
        else cuda_bindings_python()

    counts = None
    with tempfile.TemporaryDirectory(prefix="keldrin-bench-") as scratch:
        setting = Setting(Path(scratch), standin_build, baseline_module.parent, bindings_python)
        times = measure_times(setting)
        if valgrind:
            with instruction_counts.stage(standin_module, installed_module, baseline_module,
                                          setting.device_table) as folder:
                counts = instruction_counts.count_all(valgrind, folder, CALL_LABELS, REAL_FAILURES,
                                                      bindings_python, times.get("bindings module"))

    print(render(table_rows(times, counts)))
    print()
    lines = notes(times, counts, baseline, valgrind and callgrind.version(valgrind), bindings_missing,
                  standin_build)
    if not counts:
        lines.append(f"Instructions: {valgrind_missing}.")
    lines.append(f"Run took {(time.perf_counter_ns() - started) / 1e9:.0f} s.")
    for line in lines:
        print(textwrap.fill(line, NOTE_WIDTH, break_on_hyphens=False, break_long_words=False))


if __name__ == "__main__":
    main()

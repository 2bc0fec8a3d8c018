"""Where the benchmark finds the project's pieces, and how it runs its steps and workers."""

import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
VENV = ROOT / ".venv"
STANDIN_BUILD = ROOT / "build" / "standin"
CACHE = ROOT / "build" / "benchmarks"   # kept between runs: the baseline build, the cuda-bindings venv
WORKERS = Path(__file__).resolve().parent / "workers.py"
TABLE_VARIABLE = "KELDRIN_STANDIN_DEVICES"


def fail(message):
    raise SystemExit(f"benchmarks/run.py: {message}")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in (TABLE_VARIABLE, "PYTHONPATH", "PYTHONHOME")}
    env.update(extra)
    return env


def worker_argv(interpreter, script, name, args):
    return [*map(str, interpreter), str(script), name, json.dumps(args)]


def run_worker(python, name, args, env, cwd):
    process = subprocess.run(worker_argv([python], WORKERS, name, args), env=env, cwd=cwd,
                             capture_output=True, text=True, timeout=300)
    if process.returncode != 0:
        fail(f"worker {name} failed:\n{process.stderr}{process.stdout}")
    return json.loads(process.stdout.splitlines()[-1])


def run_project_step(step):
    """One of the shell functions scripts/ defines for the project's commands, run from the root.
    Its output is shown only when it fails (scripts/common.sh's `quietly`)."""
    print(f"benchmarks/run.py: running scripts' {step}", file=sys.stderr, flush=True)
    process = subprocess.run(["bash", "-c", f". scripts/common.sh && {step}"], cwd=ROOT,
                             stdin=subprocess.DEVNULL)
    if process.returncode != 0:
        fail(f"scripts' {step} failed (its output above)")


"""Instructions counted by valgrind's callgrind, which do not move with the machine's load.

Per call: two fresh interpreters run the same statement CALLS and 2 * CALLS times; start-up,
import, warm-up and exit are the same in both, so the difference of their totals over CALLS is the
statement's own. Per import: whole runs of `python -c`, split where finalization starts, set against
a bare run.
"""

import os
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from project import fail, worker_argv

CALLS = 4000
FINALIZATION = "Py_FinalizeEx"


def call_jobs(name, interpreter, script, cases, env, cwd):
    """Jobs for each statement of a worker `script`, CALLS and 2 * CALLS times; `cases` maps a
    statement's label to the worker's arguments for it. Only `rounds` differs between the two runs,
    a digit long, so that not even their arguments do. `interpreter` is an argv: the Python and its
    options."""
    return {(name, label, rounds): (worker_argv(interpreter, script, "loop",
                                                {**args, "label": label, "calls": CALLS, "rounds": rounds}),
                                    env, cwd, False)
            for label, args in cases.items() for rounds in (1, 2)}


def import_jobs(name, interpreter, module, env, cwd):
    """Jobs for `python -c 'import MODULE'` and a bare `python -c pass` beside it."""
    return {(name, "import"): ([*interpreter, "-c", f"import {module}"], env, cwd, True),
            (name, "bare"): ([*interpreter, "-c", "pass"], env, cwd, True)}


def per_call(totals, name, labels):
    return {label: (sum(totals[(name, label, 2)]) - sum(totals[(name, label, 1)])) / CALLS
            for label in labels}


def per_import(totals, name):
    """The import up to finalization, and the whole run, each over the bare run's; the bare run."""
    imported, bare = totals[(name, "import")], totals[(name, "bare")]
    return {"import": imported[0] - bare[0], "start_exit": sum(imported) - sum(bare), "bare": sum(bare)}


def count(valgrind, jobs, out_dir):
    """Runs every job under callgrind, as many at once as there are cores; returns each job's
    instruction totals, one per part (two where the job is split at finalization)."""
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)

    def run(numbered):
        index, (argv, env, cwd, split) = numbered
        out = out_dir / f"job{index}.out"
        command = [valgrind, "--tool=callgrind", "-q", f"--callgrind-out-file={out}",
                   *([f"--dump-before={FINALIZATION}"] if split else []), *argv]
        process = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, timeout=600)
        if process.returncode != 0:
            fail(f"callgrind run failed (--no-callgrind leaves it out):\n{' '.join(command)}\n"
                 f"{process.stderr}{process.stdout}")
        parts = read_parts([out, *out_dir.glob(f"{out.name}.*")])
        if len(parts) != (2 if split else 1):
            fail(f"callgrind wrote {len(parts)} parts for {' '.join(argv)}")
        return parts

    keys = list(jobs)
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        results = list(pool.map(run, enumerate(jobs[key] for key in keys)))
    return dict(zip(keys, results))


def read_parts(files):
    """Each dump's instruction total, in the order of its parts."""
    parts = {}
    for file in files:
        part, total = 1, None
        for line in file.read_text().splitlines():
            if line.startswith("part:"):
                part = int(line.split()[1])
            elif line.startswith(("totals:", "summary:")):
                total = int(line.split()[1])
        if total is not None:
            parts[part] = total
    return [parts[part] for part in sorted(parts)]


def version(valgrind):
    return subprocess.run([valgrind, "--version"], capture_output=True, text=True).stdout.strip()

"""NVIDIA's cuda-bindings of the CUDA release keldrin links, in a venv of its own kept between runs."""

import shutil
import subprocess
import sys
from pathlib import Path

from project import CACHE, ROOT, clean_env

REQUIREMENT = "cuda-bindings==11.8.*"
VENV = CACHE / "cuda-bindings-venv"


def cuda_bindings_python():
    """The venv's Python (the venv made once), or None and the reason there is none."""
    python = VENV / "bin" / "python"
    stamp = VENV / "benchmark-requirement.txt"
    if python.exists() and stamp.exists() and stamp.read_text() == REQUIREMENT:
        return python, None
    shutil.rmtree(VENV, ignore_errors=True)
    base = Path(sys.base_prefix) / "bin" / f"python{sys.version_info.major}.{sys.version_info.minor}"
    if not base.exists():
        base = Path(getattr(sys, "_base_executable", sys.executable))
    made = subprocess.run([str(base), "-m", "venv", str(VENV)], capture_output=True, text=True)
    if made.returncode != 0:
        shutil.rmtree(VENV, ignore_errors=True)
        return None, f"no venv for it: {(made.stderr or made.stdout).strip()}"
    print(f"installing {REQUIREMENT} into {VENV.relative_to(ROOT)} (once)", file=sys.stderr)
    try:
        process = subprocess.run([str(python), "-m", "pip", "install", "--disable-pip-version-check",
                                  "--no-input", "--quiet", REQUIREMENT], capture_output=True,
                                 text=True, env=clean_env(), timeout=600)
    except subprocess.TimeoutExpired:
        shutil.rmtree(VENV, ignore_errors=True)
        return None, f"pip did not install {REQUIREMENT} within 10 minutes"
    if process.returncode != 0:
        shutil.rmtree(VENV, ignore_errors=True)
        lines = (process.stderr or process.stdout).strip().splitlines()
        return None, f"pip could not install {REQUIREMENT}: {lines[-1] if lines else 'no output'}"
    stamp.write_text(REQUIREMENT)
    return python, None

"""Shared fixtures.

This test process imports the module built against the CUDA runtime stand-in, with the device table
SESSION_DEVICES. Scenarios that need a runtime of their own (another table, the real CUDA runtime, a
failed initialisation) run in a fresh interpreter through `run_python`.
"""

import atexit
import dataclasses
import importlib
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
STANDIN_BUILD = Path(os.environ.get("KELDRIN_STANDIN_BUILD", ROOT / "build" / "standin")).resolve()
TABLE_VARIABLE = "KELDRIN_STANDIN_DEVICES"


@dataclasses.dataclass(frozen=True)
class Device:
    """One line of the stand-in's device table (tests/cuda_standin/README.md)."""

    name: bytes = b"NVIDIA GeForce RTX 3090"
    major: int = 8
    minor: int = 6
    total_global_mem: int = 25393692672
    pci_bus: int = 1
    pci_device: int = 0
    pci_domain: int = 0
    tcc_driver: int = 0

    def line(self) -> bytes:
        numbers = (self.major, self.minor, self.total_global_mem, self.pci_bus, self.pci_device,
                   self.pci_domain, self.tcc_driver)
        return b"device " + b" ".join(b"%d" % n for n in numbers) + b" " + self.name + b"\n"


def write_table(path: Path, devices=(), status=None) -> Path:
    """Writes a device table; `status` makes the runtime's initialisation fail with it."""
    text = b"".join(device.line() for device in devices)
    if status is not None:
        text += b"status %d\n" % status
    path.write_bytes(text)
    return path


# The devices this test process sees, one per field case worth reading.
SESSION_DEVICES = (
    Device(),
    Device(name=b"", major=5, minor=2, total_global_mem=2**32 + 5, pci_bus=23, pci_device=0,
           pci_domain=1, tcc_driver=1),
    Device(name=b"x" * 255, major=7, minor=0, total_global_mem=2**63 + 1, pci_bus=65, tcc_driver=7),
    Device(name=b"\xff\xfeGPU", major=9, minor=10, total_global_mem=2**64 - 1, pci_bus=-1,
           pci_device=-2, pci_domain=-3),
    Device(name="Ünïcode GPU ✓".encode(), major=0, minor=0, total_global_mem=0, pci_bus=2**31 - 1,
           pci_device=0, pci_domain=0),
)

if not (STANDIN_BUILD / "CMakeCache.txt").exists():
    raise pytest.UsageError(f"no stand-in build in {STANDIN_BUILD}: run the tests with scripts/test.sh")

_session_dir = Path(tempfile.mkdtemp(prefix="keldrin-tests-"))
atexit.register(shutil.rmtree, _session_dir, ignore_errors=True)
os.environ[TABLE_VARIABLE] = str(write_table(_session_dir / "devices.txt", SESSION_DEVICES))


@pytest.fixture(scope="session")
def keldrin():
    """The stand-in build of the module, imported into this process."""
    sys.path.insert(0, str(STANDIN_BUILD))
    try:
        module = importlib.import_module("keldrin")
    finally:
        sys.path.remove(str(STANDIN_BUILD))
    assert Path(module.__file__).parent == STANDIN_BUILD
    return module


@pytest.fixture
def run_python(tmp_path):
    """Runs `code` in a fresh interpreter and returns the finished process (text output).

    module="real" imports the pip-installed module (linked to the CUDA runtime); module="standin"
    imports the stand-in build, which reads `devices` and `status` as its table. `env` adds or, with
    None values, removes variables. With check=True a non-zero exit fails the test.
    """

    def run(code, *, module="real", devices=(), status=None, env=None, python=sys.executable,
            args=(), check=True, timeout=120):
        environment = {k: v for k, v in os.environ.items() if k not in (TABLE_VARIABLE, "PYTHONPATH")}
        if module == "standin":
            environment["PYTHONPATH"] = str(STANDIN_BUILD)
            environment[TABLE_VARIABLE] = str(write_table(tmp_path / "devices.txt", devices, status))
        else:
            assert module == "real" and not devices and status is None
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        process = subprocess.run([str(python), "-c", textwrap.dedent(code), *args], cwd=tmp_path,
                                 env=environment, capture_output=True, timeout=timeout,
                                 encoding="utf-8", errors="backslashreplace")
        if check:
            assert process.returncode == 0, process.stderr
        return process

    return run

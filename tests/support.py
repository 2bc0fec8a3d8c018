"""What the tests share besides fixtures: paths, build caches, other interpreters, the stand-in's
device tables, the real runtime's situations without a GPU, impostor objects."""

import dataclasses
import os
import shutil
import subprocess
import unittest.mock
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
STANDIN_BUILD = Path(os.environ.get("KELDRIN_STANDIN_BUILD", ROOT / "build" / "standin")).resolve()
TABLE_VARIABLE = "KELDRIN_STANDIN_DEVICES"


def cmake_cache_entry(build: Path, name: str) -> str:
    """The value of `name` in the CMake cache of the build folder `build`."""
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise LookupError(name)


def pyenv_python(series: str) -> Path:
    """pyenv's newest CPython of `series` ("3.11"); skips the test where pyenv has none."""
    root = os.environ.get("PYENV_ROOT")
    if not root and shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True).stdout.strip()
    found = sorted(Path(root).glob(f"versions/{series}.*/bin/python{series}")) if root else []
    if not found:
        pytest.skip(f"no CPython {series} under pyenv")
    return found[-1]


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

    @property
    def reported_name(self) -> bytes:
        """The name the record holds: the field's bytes up to its first NUL."""
        return self.name.split(b"\0")[0]

    def line(self) -> bytes:
        numbers = (self.major, self.minor, self.total_global_mem, self.pci_bus, self.pci_device,
                   self.pci_domain, self.tcc_driver)
        name = b"".join(b"\\\\" if byte == 0x5C else b"\\x%02x" % byte if byte < 0x20 or byte == 0x7F
                        else bytes([byte]) for byte in self.name)
        return b"device " + b" ".join(b"%d" % n for n in numbers) + b" " + name + b"\n"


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
    # A field the name fills to its last byte, with no NUL; a NUL inside; a line break inside.
    Device(name=b"y" * 256, major=6, minor=1, total_global_mem=1048576, pci_bus=3, pci_device=4, pci_domain=5),
    Device(name=b"before\0after", major=7, minor=5, total_global_mem=1572864, pci_bus=6),
    Device(name=b"first line\nsecond line", major=8, minor=9, total_global_mem=512, pci_bus=7, pci_device=1),
)


# The real CUDA runtime on a machine without a GPU: each situation the tests can make, and the text
# that every call then fails with.
DRIVER_SITUATIONS = {
    "unloadable-driver": "CUDA driver version is insufficient for CUDA runtime version",  # status 35
    "stub-driver": "CUDA driver is a stub library",  # status 34: the toolkit's stub driver
    "no-device": "no CUDA-capable device is detected",  # status 100: the machine's driver library
}


def driver_environment(situation, folder: Path) -> dict:
    """The variables under which the real runtime meets `situation`: `folder`, holding what the
    situation names libcuda.so.1 (nothing when there is no device), first on LD_LIBRARY_PATH."""
    folder.mkdir(exist_ok=True)
    if situation == "unloadable-driver":
        (folder / "libcuda.so.1").write_text("not a shared library\n")
    elif situation == "stub-driver":
        listing = subprocess.run(["dpkg", "-L", "nvidia-cuda-dev"], capture_output=True, text=True,
                                 check=True).stdout.split()
        (folder / "libcuda.so.1").symlink_to(next(p for p in listing if p.endswith("/stubs/libcuda.so")))
    else:
        assert situation == "no-device"
    return {"LD_LIBRARY_PATH": os.pathsep.join(filter(None, [str(folder), os.environ.get("LD_LIBRARY_PATH")]))}


IMPOSTOR_KINDS = ("mock", "claims-the-class", "class-raises")


def impostors(cls):
    """Objects that claim through __class__ to be instances of `cls`, or whose __class__ raises,
    without being instances: by kind."""

    class Claims:
        __class__ = property(lambda self: cls)

    class Raises:
        @property
        def __class__(self):
            raise LookupError("no class")

    return {"mock": unittest.mock.NonCallableMock(spec=cls), "claims-the-class": Claims(),
            "class-raises": Raises()}

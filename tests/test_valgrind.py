"""Memory errors and leaks in the module's own code, under valgrind's memcheck.

Every scenario runs in a fresh interpreter under memcheck, twice: once to its normal end, so that the
interpreter's finalisation and the library's exit clean-up are checked too, and once ending in
os._exit() right after the work, for the leak check. At a normal end CPython 3.12 leaves much of what
it allocated (interned strings, type objects, module state) unfreed with the pointers to it gone, so
the import alone would show as "definitely lost"; at os._exit() everything the live interpreter still
holds is reachable, and a definitely lost block is one that really lost its last pointer.

"The module's own code" is keldrin's shared object, which includes the statically linked CUDA runtime:
a finding counts if any of its stacks (where it happened, where the block was allocated or freed) has
a frame in that object. The interpreter's own noise never has one, so no suppression file of ours is
needed; CPython's, where the machine has it, is used as well.
"""

import concurrent.futures
import dataclasses
import functools
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from support import (DRIVER_SITUATIONS, SESSION_DEVICES, STANDIN_BUILD, TABLE_VARIABLE, driver_environment,
                     write_table)

VALGRIND = shutil.which("valgrind")

# The session's table, as plain values for the scenarios' code: (reported name, major, minor,
# totalGlobalMem, pciBus, pciDevice, pciDomain, tcc).
DEVICES = tuple((device.reported_name, device.major, device.minor, device.total_global_mem, device.pci_bus,
                 device.pci_device, device.pci_domain, device.tcc_driver) for device in SESSION_DEVICES)

INSUFFICIENT_DRIVER = DRIVER_SITUATIONS["unloadable-driver"]
NO_DEVICE = DRIVER_SITUATIONS["no-device"]

# Shared by every scenario. Each path runs REPEAT times, so a leak per call shows as REPEAT blocks
# while the runtime's once-per-process set-up shows as one.
PRELUDE = """\
import gc, os, sys
from pathlib import Path
import keldrin

REPEAT = 3
assert Path(keldrin.__file__).resolve().parent == Path(EXPECTED_DIR), keldrin.__file__

def refused(call, error, text=None):
    try:
        call()
    except error as caught:
        assert text is None or caught.args == (text,), caught.args
        return caught
    raise AssertionError(f"{call} raised no {error.__name__}")
"""

# Where the module is mapped, so that a report can give offsets into a stripped object.
REPORT_BASE = """
with open("/proc/self/maps") as maps:
    for line in maps:
        fields = line.split()
        if len(fields) == 6 and fields[2] == "00000000" and Path(fields[5]) == Path(keldrin.__file__).resolve():
            print("keldrin-object", fields[0].split("-")[0], fields[5])
            break
"""

ENDINGS = {
    "exit": REPORT_BASE,
    "leaks": REPORT_BASE + "gc.collect()\nsys.stdout.flush()\nos._exit(0)\n",
}

DEVICE_READS = """
assert keldrin.getCudaDeviceCount() == len(DEVICES)
for _ in range(REPEAT):
    for ordinal, (name, major, minor, memory, bus, device, domain, tcc) in enumerate(DEVICES):
        info = keldrin.CudaDeviceInfo(ordinal)
        assert (info.id, info.computeCapability, info.totalGlobalVmem, info.pciId, info.isTccDriver) == (
            ordinal, (major, minor), memory, (bus, device, domain), tcc != 0)
        try:
            text = name.decode()
        except UnicodeDecodeError:
            for read in (lambda: info.name, lambda: str(info), lambda: repr(info)):
                refused(read, UnicodeDecodeError)
        else:
            assert info.name == text
            assert str(info) == repr(info) and f"\\t.Name = {text}\\n" in str(info)
        info.__init__((ordinal + 1) % len(DEVICES))  # a second __init__ leaves the record as it was
        assert info.id == ordinal
"""

REFUSALS = """
import unittest.mock

Info = keldrin.CudaDeviceInfo
readers = [lambda o, p=p: getattr(Info, p).fget(o)
           for p in ("id", "name", "computeCapability", "totalGlobalVmem", "pciId", "isTccDriver")]
readers += [Info.__str__, Info.__repr__]


class Claims:  # an impostor: claims the class through __class__
    __class__ = property(lambda self: Info)


class Raises:
    @property
    def __class__(self):
        raise LookupError("no class")


class Unformattable(str):  # a keyword name
    def __format__(self, spec):
        raise ValueError("formatted")


impostors = (None, 42, object(), unittest.mock.NonCallableMock(spec=Info), Claims(), Raises())
for _ in range(REPEAT):
    for ordinal in (len(DEVICES), -1, 2**31 - 1, -2**31):
        refused(lambda: Info(ordinal), keldrin.CudaError, "invalid device ordinal")
    for args in ((), ("0",), (0.5,), (None,), (2**31,), (-2**31 - 1,), (0, 1)):
        refused(lambda: Info(*args), TypeError)
    refused(lambda: Info(device=0), TypeError)
    refused(lambda: keldrin.getCudaDeviceCount(0), TypeError)
    blank = Info.__new__(Info)
    for read in readers:
        assert "holds no device record" in str(refused(lambda: read(blank), TypeError))
        for other in impostors:
            refused(lambda: read(other), TypeError)
    del blank
    functions = [keldrin.getCudaDeviceCount, Info, Info.__new__(Info).__init__, *readers]
    for names in (["\\udcff"], [Unformattable("x")], [Unformattable("\\udcff")], ["\\udcff", "\\\\udcff"],
                  ["a\\0b", "std::"]):
        for function in functions:
            refused(lambda: function(**{name: number for number, name in enumerate(names)}), TypeError)
"""

# __init__ run again on the object from its own argument's conversion.
REENTERED_INIT = """
Info = keldrin.CudaDeviceInfo


class Reenters:
    def __init__(self, target):
        self.target = target

    def __index__(self):
        Info.__init__(self.target, 1)
        return 0


class Mixin(Info.__base__):
    pass


for _ in range(REPEAT):
    target = Info.__new__(Info)
    Info.__init__(target, Reenters(target))
    assert target.id == 1
    del target
    # ... and while the object's class stops deriving from the bound one
    Fresh = type("Fresh", (Mixin, Info), {})
    target = Fresh.__new__(Fresh)

    class Changes:
        def __index__(self):
            Info.__init__(target, 1)
            Fresh.__bases__ = (Mixin,)
            return 0

    Info.__init__(target, Changes())
    refused(lambda: Info.id.fget(target), TypeError)
    del target, Fresh, Changes
    gc.collect()
"""

# pybind11's shared base and metaclass, and its type cache's weak-reference callbacks.
SHARED_OBJECTS = """
import weakref
Info = keldrin.CudaDeviceInfo
Base = Info.__base__
StaticProperty = next(t for t in property.__subclasses__() if t.__name__ == "pybind11_static_property")


class Mixin(Base):
    pass


class Raises:
    @property
    def __class__(self):
        raise LookupError("no class")


class Claims:
    __class__ = property(lambda self: StaticProperty)


for _ in range(REPEAT):
    for make in (Base, Mixin, lambda: type(Info).__call__(Base)):
        refused(make, RuntimeError)
    Device = type("Device", (Mixin, Info), {})
    assert Device(1).id == 1
    for impostor in (Raises(), Claims()):
        Info.attribute = impostor
        Info.attribute = 1
        type(Info).__setattr__(Info, "attribute", impostor)
        del Info.attribute
    store = []
    Info.counter = StaticProperty(lambda cls: store[-1], lambda cls, value: store.append(value))
    Info.counter = Raises()
    assert isinstance(Info.counter, Raises)
    del Info.counter
    Sub = type("Sub", (Info,), {})
    moved = Sub(2)
    (reference,) = [r for r in weakref.getweakrefs(Sub) if r.__callback__ is not None]
    callback = reference.__callback__
    for call in (lambda: callback(moved), lambda: callback(reference), lambda: callback(**{"\\udcff": 0})):
        refused(call, TypeError)
    Later = type("Later", (Info,), {})

    class Ordinal:
        def __index__(self):
            target.__class__ = Later
            return 1

    target = Sub.__new__(Sub)
    Info.__init__(target, Ordinal())
    assert type(target) is Later and target.id == 1
    refused(lambda: setattr(moved, "__class__", Base), TypeError)
    del Device, Sub, moved, reference, target, Later, Ordinal
    gc.collect()
    refused(lambda: callback(None), TypeError)
    del callback
"""

INIT_FAILURE = """
for _ in range(REPEAT):
    refused(keldrin.getCudaDeviceCount, keldrin.CudaError, EXPECTED_TEXT)
    for ordinal in (0, -1, 7):
        refused(lambda: keldrin.CudaDeviceInfo(ordinal), keldrin.CudaError, EXPECTED_TEXT)
"""

# Faults made on purpose while the module's argument conversion is on the stack (it calls __index__):
# one read of a freed block and one lost block. The check must see both as the module's, in the
# stand-in build and in the stripped pip-installed one.
PLANTED_FAULTS = """
import ctypes
libc = ctypes.CDLL(None)
libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]

class Ordinal:
    def __index__(self):
        freed = libc.malloc(40)
        libc.free(freed)
        ctypes.string_at(freed, 8)
        libc.malloc(24)
        return 0

try:
    keldrin.CudaDeviceInfo(Ordinal())
except keldrin.CudaError:
    pass
"""


@dataclasses.dataclass(frozen=True)
class Scenario:
    code: str
    module: str = "standin"  # or "real", the pip-installed module
    status: int | None = None  # the stand-in's initialisation failure
    fake_driver: bool = False  # a non-ELF libcuda.so.1 first on LD_LIBRARY_PATH
    expected_text: str | None = None


SCENARIOS = {
    "import": Scenario("assert keldrin.CudaError.__bases__ == (Exception,)"),
    "device reads": Scenario(DEVICE_READS),
    "refused calls": Scenario(REFUSALS),
    "re-entered __init__": Scenario(REENTERED_INIT),
    "shared objects": Scenario(SHARED_OBJECTS),
    "stand-in init failure": Scenario(INIT_FAILURE, status=35, expected_text=INSUFFICIENT_DRIVER),
    "real, non-ELF driver": Scenario(INIT_FAILURE, module="real", fake_driver=True,
                                     expected_text=INSUFFICIENT_DRIVER),
    "real, no device": Scenario(INIT_FAILURE, module="real", expected_text=NO_DEVICE),
}
PLANTED = {
    "stand-in": Scenario(PLANTED_FAULTS),
    "real": Scenario(PLANTED_FAULTS, module="real"),
}

MEMCHECK_OPTIONS = [
    "--tool=memcheck",
    "--xml=yes",
    "--num-callers=500",  # the most valgrind keeps: reaches from any fault down to the interpreter's main
    "--error-limit=no",
    "--keep-debuginfo=yes",  # names the driver library in stacks even after the runtime unloaded it
    # In XML mode memcheck checks for leaks at every exit; the run that goes through finalisation has
    # its leak records ignored.
    "--leak-check=full",
    "--show-leak-kinds=definite",
    "--errors-for-leak-kinds=definite",
]


@functools.cache
def cpython_suppressions():
    """CPython's memcheck suppressions, where this machine has them: Debian ships them in its python3
    package; a source tree keeps them in Misc/."""
    names = ("valgrind-python.supp", "python3.supp")
    places = [Path(sysconfig.get_config_var("srcdir") or sys.base_prefix) / "Misc",
              Path(sys.base_prefix) / "lib" / "valgrind"]
    if shutil.which("dpkg-query"):
        listing = subprocess.run(["dpkg-query", "-S", *names], capture_output=True, text=True).stdout
        places += [Path(line.split(": ", 1)[1]).parent for line in listing.splitlines() if ": " in line]
    found = {place / name for place in places for name in names if (place / name).is_file()}
    return sorted(found)


def run_memcheck(scenario, ending, directory: Path):
    directory.mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k not in (TABLE_VARIABLE, "PYTHONPATH")}
    env["PYTHONMALLOC"] = "malloc"  # every object its own malloc block, which memcheck can follow
    if scenario.module == "standin":
        expected_dir = STANDIN_BUILD
        env["PYTHONPATH"] = str(STANDIN_BUILD)
        env[TABLE_VARIABLE] = str(write_table(directory / "devices.txt", SESSION_DEVICES, scenario.status))
    else:
        expected_dir = Path(sysconfig.get_path("platlib")).resolve()
    if scenario.fake_driver:
        env.update(driver_environment("unloadable-driver", directory / "driver"))
    code = (f"DEVICES = {DEVICES!r}\nEXPECTED_DIR = {str(expected_dir)!r}\n"
            f"EXPECTED_TEXT = {scenario.expected_text!r}\n"
            + PRELUDE + textwrap.dedent(scenario.code) + ending)
    xml = directory / "memcheck.xml"
    command = [VALGRIND, *MEMCHECK_OPTIONS, f"--xml-file={xml}",
               *(f"--suppressions={path}" for path in cpython_suppressions()),
               sys.executable, "-c", code]
    process = subprocess.run(command, cwd=directory, env=env, capture_output=True, text=True,
                             errors="backslashreplace", timeout=300)
    assert process.returncode == 0, f"scenario failed under valgrind:\n{process.stderr[-4000:]}"
    return Report.read(xml, process.stdout)


@dataclasses.dataclass
class Frame:
    ip: int
    obj: str
    fn: str
    where: str


@dataclasses.dataclass
class Finding:
    kind: str
    what: str
    blocks: int
    stacks: list  # where it happened, then where the block involved was freed and allocated
    notes: list  # what each later stack is

    def frames(self):
        return [frame for stack in self.stacks for frame in stack]


@dataclasses.dataclass
class Report:
    findings: list
    module_object: str
    module_base: int

    @classmethod
    def read(cls, xml: Path, stdout: str):
        marker = [line.split() for line in stdout.splitlines() if line.startswith("keldrin-object ")]
        assert marker, f"the scenario did not get to its end:\n{stdout[-2000:]}"
        _, base, path = marker[-1]
        findings = []
        for error in ElementTree.parse(xml).getroot().iter("error"):
            xwhat = error.find("xwhat")
            stacks = [[Frame(int(f.findtext("ip"), 16), f.findtext("obj") or "", f.findtext("fn") or "",
                             ":".join(filter(None, (f.findtext("file"), f.findtext("line")))))
                       for f in stack.iter("frame")] for stack in error.iter("stack")]
            findings.append(Finding(
                kind=error.findtext("kind"),
                what=xwhat.findtext("text") if xwhat is not None else error.findtext("what"),
                blocks=int(xwhat.findtext("leakedblocks") or 0) if xwhat is not None else 0,
                stacks=stacks,
                notes=[aux.text for aux in error.iter("auxwhat")]))
        return cls(findings, path, int(base, 16))

    def is_module(self, frame):
        return frame.obj == self.module_object

    def module_findings(self):
        return [f for f in self.findings if any(self.is_module(frame) for frame in f.frames())]

    def describe(self, findings, most=5):
        lines = [f"{len(findings)} finding(s) with frames in {Path(self.module_object).name}"]
        for finding in findings[:most]:
            lines.append(f"{finding.kind}: {finding.what}")
            for number, stack in enumerate(finding.stacks):
                notes = finding.notes[number - 1:number] if number else []
                lines.append(f"  {notes[0] if notes else 'where' if number == 0 else 'and'}:")
                for frame in stack:
                    if self.is_module(frame):
                        place = f"keldrin.so+{frame.ip - self.module_base:#x}"
                    else:
                        place = Path(frame.obj).name or hex(frame.ip)
                    lines.append(f"    {frame.fn or '???'}  ({place}{' ' + frame.where if frame.where else ''})")
        if len(findings) > most:
            lines.append(f"... and {len(findings) - most} more")
        return "\n".join(lines)


def is_driver_setup_leak(finding):
    """The driver's once-per-process set-up: blocks that libcuda allocates during its initialisation,
    entered once from the runtime's set-up (pthread_once) inside the first query. When no device is
    found the runtime unloads the driver, whose own variables held those blocks, so memcheck sees them
    as lost; with the driver kept loaded they stay reachable. NVIDIA's driver, not keldrin's code."""
    stack = finding.stacks[0]
    caller = next((f for f in stack if "vgpreload" not in Path(f.obj).name), None)
    return (finding.kind == "Leak_DefinitelyLost" and finding.blocks == 1 and caller is not None
            and Path(caller.obj).name.startswith("libcuda.so")
            and any(f.fn.startswith(("__pthread_once", "pthread_once")) for f in stack))


@pytest.fixture(scope="module")
def memcheck(tmp_path_factory):
    """All runs, started at once, in parallel; each test waits for the ones it reads."""
    if VALGRIND is None:
        pytest.skip("valgrind is not installed")
    root = tmp_path_factory.mktemp("memcheck")
    runs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for number, (name, scenario) in enumerate(PLANTED.items()):
            runs["planted", name] = pool.submit(run_memcheck, scenario, ENDINGS["leaks"],
                                                root / f"planted-{number}")
        for number, (name, scenario) in enumerate(SCENARIOS.items()):
            for ending in ENDINGS:
                runs[ending, name] = pool.submit(run_memcheck, scenario, ENDINGS[ending],
                                                 root / f"{ending}-{number}")
        yield runs
        for future in runs.values():
            future.cancel()


def module_errors(report):
    return [f for f in report.module_findings() if not f.kind.startswith("Leak_")]


def module_leaks(report):
    return [f for f in report.module_findings()
            if f.kind == "Leak_DefinitelyLost" and not is_driver_setup_leak(f)]


def fail_with(report, findings, heading=""):
    # The stacks are the message; the findings' reprs would only bury them.
    pytest.fail(heading + report.describe(findings), pytrace=False)


@pytest.mark.parametrize("build", PLANTED)
def test_planted_faults_are_found_in_module_frames(memcheck, build):
    report = memcheck["planted", build].result()
    errors, leaks = module_errors(report), module_leaks(report)
    if [f.kind for f in errors] != ["InvalidRead"] or "block of size 40 free'd" not in errors[0].notes[0]:
        fail_with(report, errors, "expected only the planted read of a freed 40-byte block\n")
    if [f.what.split(" in loss record")[0] for f in leaks] != ["24 bytes in 1 blocks are definitely lost"]:
        fail_with(report, leaks, "expected only the planted lost 24-byte block\n")


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_no_memory_error_in_module_code(memcheck, scenario):
    # Both runs: the leak run stops before finalisation, the other one goes through it.
    for ending in ENDINGS:
        report = memcheck[ending, scenario].result()
        if module_errors(report):
            fail_with(report, module_errors(report), f"{ending} run: ")


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_no_definite_leak_from_module_code(memcheck, scenario):
    report = memcheck["leaks", scenario].result()
    if module_leaks(report):
        fail_with(report, module_leaks(report))

"""Shared fixtures.

This test process imports the module built against the CUDA runtime stand-in, with the device table
SESSION_DEVICES. Scenarios that need a runtime of their own (another table, the real CUDA runtime, a
failed initialisation) run in a fresh interpreter through `run_python`.
"""

import atexit
import importlib
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

from support import (DRIVER_SITUATIONS, ROOT, SESSION_DEVICES, STANDIN_BUILD, TABLE_VARIABLE, Device,  # noqa: F401
                     cmake_cache_entry, driver_environment, write_table)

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


@pytest.fixture(params=list(DRIVER_SITUATIONS))
def driver_situation(request, tmp_path):
    """(environment, the text every call fails with), for each situation of the real runtime
    without a GPU."""
    return driver_environment(request.param, tmp_path / "driver"), DRIVER_SITUATIONS[request.param]


def _link_with_libpython(compiler, source, output, *options):
    """Builds `source` against this interpreter's libpython, with the warnings as the failure."""
    import shlex
    import sysconfig

    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("this interpreter has no shared libpython to link with")
    libdir = sysconfig.get_config_var("LIBDIR")
    command = [*shlex.split(compiler), "-Wall", "-Wextra", "-I", sysconfig.get_config_var("INCLUDEPY"),
               str(source), "-o", str(output), *options, "-L", libdir, f"-Wl,-rpath,{libdir}",
               "-lpython" + sysconfig.get_config_var("LDVERSION")]
    compiled = subprocess.run(command, capture_output=True, text=True)
    assert compiled.returncode == 0 and not compiled.stderr, compiled.stderr
    return output


@pytest.fixture(scope="session")
def embed_host(tmp_path_factory):
    """tests/embed_host.c built against this interpreter's libpython: a `python -c` look-alike that
    can give the module another version string and fail or plant its attributes (variables in the
    source). Pass it to run_python as `python`."""
    # Its own overrides of libpython's functions must be what the module binds to.
    return _link_with_libpython(os.environ.get("CC") or "cc", ROOT / "tests" / "embed_host.c",
                                tmp_path_factory.mktemp("embed-host") / "embed_host",
                                "-Wl,--export-dynamic", "-ldl")


@pytest.fixture(scope="session")
def allocation_probe(tmp_path_factory):
    """tests/allocation_probe.cpp as a shared library: with `env={"LD_PRELOAD": str(path)}`, Python
    code can fail the process's Nth C++ allocation, count live ones and watch frees (ctypes)."""
    return _link_with_libpython(os.environ.get("CXX") or "c++", ROOT / "tests" / "allocation_probe.cpp",
                                tmp_path_factory.mktemp("allocation-probe") / "allocation_probe.so",
                                "-std=c++17", "-O2", "-shared", "-fPIC")


@pytest.fixture(scope="session")
def neighbour(tmp_path_factory):
    """tests/neighbour_module.cpp built as the module `neighbour` with the stand-in build's C++ compiler
    and pybind11, so that it shares pybind11's state with keldrin: the folder to put on PYTHONPATH."""
    import shlex
    import sysconfig

    compiler = cmake_cache_entry(STANDIN_BUILD, "CMAKE_CXX_COMPILER")
    includes = subprocess.run([sys.executable, "-m", "pybind11", "--includes"], capture_output=True, text=True,
                              check=True).stdout
    folder = tmp_path_factory.mktemp("neighbour")
    command = [compiler, "-O2", "-std=c++17", "-fPIC", "-fvisibility=hidden", "-shared", *shlex.split(includes),
               str(ROOT / "tests" / "neighbour_module.cpp"),
               "-o", str(folder / ("neighbour" + sysconfig.get_config_var("EXT_SUFFIX")))]
    compiled = subprocess.run(command, capture_output=True, text=True)
    assert compiled.returncode == 0, compiled.stderr
    return folder

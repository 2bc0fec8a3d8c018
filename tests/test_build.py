"""The built module as a file: what it links, exports and carries, and the build's refusals."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import ROOT, STANDIN_BUILD


def tool(name):
    """A tool of the Debian CUDA 11.8 toolkit package, which must be ahead of any other CUDA toolkit."""
    listing = subprocess.run(["dpkg", "-L", "nvidia-cuda-toolkit"], capture_output=True, text=True,
                             check=True).stdout.split()
    return next(path for path in listing if path.endswith("/bin/" + name))


@pytest.fixture(scope="session")
def installed_module():
    """The module as `pip install .` put it into the venv, linked to the real runtime."""
    path = subprocess.run([sys.executable, "-c", "import keldrin; print(keldrin.__file__)"], cwd="/",
                          env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
                          capture_output=True, text=True, check=True).stdout.strip()
    assert "site-packages" in path
    return Path(path)


@pytest.fixture(scope="session", params=["installed", "standin"])
def module_file(request, installed_module):
    if request.param == "installed":
        return installed_module
    (path,) = STANDIN_BUILD.glob("keldrin.cpython-312-*.so")
    return path


def test_needs_no_cuda_runtime_or_python_library(module_file):
    needed = subprocess.run(["ldd", module_file], capture_output=True, text=True, check=True).stdout
    for library in ("libcudart", "libcuda.so", "libpython"):
        assert library not in needed


def test_runtime_is_linked_in(installed_module):
    # The runtime's own texts travel inside the module.
    data = installed_module.read_bytes()
    assert b"CUDA driver version is insufficient for CUDA runtime version" in data
    assert b"libcuda.so.1" in data


def test_only_entry_point_is_exported(module_file):
    symbols = subprocess.run(["nm", "-D", "--defined-only", module_file], capture_output=True, text=True,
                             check=True).stdout.split("\n")
    assert [line.split()[-1] for line in symbols if line.strip()] == ["PyInit_keldrin"]


def test_loads_into_interpreters_without_the_private_thread_state_call(module_file):
    # 3.13 dropped it; only a weak reference lets the module load far enough to refuse that version.
    undefined = subprocess.run(["nm", "-D", "--undefined-only", module_file], capture_output=True, text=True,
                               check=True).stdout.split("\n")
    kinds = {line.split()[-1]: line.split()[0] for line in undefined if line.strip()}
    assert kinds["_PyThreadState_UncheckedGet"] == "w"


def test_carries_one_sm_52_image_as_code_and_ptx(module_file):
    cuobjdump = tool("cuobjdump")
    elves = subprocess.run([cuobjdump, "-lelf", module_file], capture_output=True, text=True, check=True).stdout
    ptxes = subprocess.run([cuobjdump, "-lptx", module_file], capture_output=True, text=True, check=True).stdout
    assert elves.count("\n") == 1 and elves.rstrip().endswith(".sm_52.cubin")
    assert ptxes.count("\n") == 1 and ptxes.rstrip().endswith(".sm_52.ptx")
    ptx = subprocess.run([cuobjdump, "-ptx", module_file], capture_output=True, text=True, check=True).stdout
    assert "arch = sm_52" in ptx
    assert "\n.version 7.8\n" in ptx
    assert ".entry" not in ptx  # the image holds no kernels


def other_nvcc():
    """An nvcc on PATH that is not the 11.8 one, if the machine has one."""
    ours = Path(tool("nvcc")).parent
    for folder in os.environ["PATH"].split(os.pathsep):
        candidate = Path(folder) / "nvcc"
        if candidate.is_file() and candidate.parent != ours and candidate.resolve() != Path(tool("nvcc")).resolve():
            version = subprocess.run([candidate, "--version"], capture_output=True, text=True).stdout
            if "release 11.8," not in version:
                return candidate
    return None


def pyenv_python(version):
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    found = sorted(Path(root, "versions").glob(f"{version}.*/bin/python{version}")) if root else []
    return found[-1] if found else None


@pytest.mark.parametrize(
    ("python", "nvcc", "message"),
    [
        pytest.param("3.11", None, "keldrin is built for CPython 3.12 only, but the Python found is 3.11.", id="python-3.11"),
        pytest.param("3.13", None, "keldrin is built for CPython 3.12 only, but the Python found is 3.13.", id="python-3.13"),
        pytest.param(None, "other", "keldrin needs the CUDA 11.8 toolkit, but the nvcc found", id="other-nvcc"),
        pytest.param(None, "/bin/false", "is not a working nvcc; set CUDACXX to the 11.8 nvcc", id="not-nvcc"),
    ],
)
def test_configure_refuses_wrong_python_or_toolkit(tmp_path, python, nvcc, message):
    environment = dict(os.environ)
    interpreter = sys.executable
    if python:
        interpreter = pyenv_python(python)
        if interpreter is None:
            pytest.skip(f"no CPython {python} under pyenv")
    if nvcc == "other":
        nvcc = other_nvcc()
        if nvcc is None:
            pytest.skip("no CUDA toolkit other than 11.8 on PATH")
    if nvcc:
        environment["CUDACXX"] = str(nvcc)
    process = subprocess.run(
        [shutil.which("cmake"), "-S", ROOT, "-B", tmp_path, f"-DPython_EXECUTABLE={interpreter}"],
        env=environment, capture_output=True, text=True)
    assert process.returncode != 0
    assert message in " ".join(process.stderr.split())

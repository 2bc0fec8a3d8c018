"""The built module as a file: what it links, exports and carries, and the build's refusals."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import ROOT, STANDIN_BUILD


def tool(name):
    """A tool of the Debian CUDA 11.8 toolkit package, wherever PATH puts it."""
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


def pyenv_python(version):
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    found = sorted(Path(root, "versions").glob(f"{version}.*/bin/python{version}")) if root else []
    return found[-1] if found else None


@pytest.mark.parametrize("version", ["3.11", "3.13"])
def test_configure_refuses_other_pythons(tmp_path, version):
    interpreter = pyenv_python(version)
    if interpreter is None:
        pytest.skip(f"no CPython {version} under pyenv")
    process = subprocess.run(
        [shutil.which("cmake"), "-S", ROOT, "-B", tmp_path, f"-DPython_EXECUTABLE={interpreter}"],
        capture_output=True, text=True)
    assert process.returncode != 0
    assert f"keldrin is built for CPython 3.12 only, but the Python found is {version}." in " ".join(
        process.stderr.split())


@pytest.fixture
def fake(tmp_path):
    """Writes a fake nvcc, ptxas or g++ into tmp_path/FOLDER: it reports `version` (None: nothing) and
    fails at any real work, as another toolkit's ptxas fails on compute capability 5.2."""

    def write(folder, name, version):
        path = tmp_path / folder / name
        path.parent.mkdir(exist_ok=True)
        if version is None:
            answer = ""
        elif name.startswith("g++"):
            answer = f'case "$*" in *-dM*) echo "#define __GNUC__ {version}"; exit 0;; esac'
        else:
            answer = (f'[ "$1" = --version ] && {{ echo "Cuda compilation tools, release {version}, '
                      f'V{version}.0"; exit 0; }}')
        path.write_text(f"#!/bin/sh\n{answer}\necho \"fake {name} {version}: refused\" >&2\nexit 1\n")
        path.chmod(0o755)
        return path

    return write


def toolchain_environment(path, **variables):
    """This environment without any toolchain choice of its own, with PATH and `variables` set."""
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("CUDACXX", "CUDAHOSTCXX", "CMAKE_PREFIX_PATH", "CMAKE_PROGRAM_PATH")}
    return {**environment, "PATH": path, **{k: str(v) for k, v in variables.items()}}


# Fakes on PATH (folder, name, version), fakes given as CUDACXX/CUDAHOSTCXX (name, version) or a path, and
# the refusal. {a} and {b} stand for the PATH folders, {given} for the given one's folder.
@pytest.mark.parametrize(
    ("on_path", "given", "message"),
    [
        pytest.param(
            [("a", "nvcc", "13.0"), ("b", "nvcc", "12.4"), ("a", "g++", "12")], {},
            "keldrin found no CUDA 11.8 nvcc ({a}/nvcc is release 13.0, {b}/nvcc is release 12.4) and no g++ "
            "that nvcc 11.8 supports ({a}/g++ is GNU 12); install Debian's nvidia-cuda-toolkit "
            "nvidia-cuda-dev g++-11, or set CUDACXX to the 11.8 nvcc and CUDAHOSTCXX to g++ 11 or older",
            id="nothing-fits"),
        pytest.param(
            [], {},
            "keldrin found no CUDA 11.8 nvcc (none found) and no g++ that nvcc 11.8 supports (none found);",
            id="nothing-at-all"),
        pytest.param(
            [("a", "nvcc", "13.0"), ("b", "g++-11", "11")], {},
            "keldrin found no CUDA 11.8 nvcc ({a}/nvcc is release 13.0); install Debian's "
            "nvidia-cuda-toolkit nvidia-cuda-dev, or set CUDACXX to the 11.8 nvcc",
            id="no-nvcc"),
        pytest.param(
            [("a", "nvcc", "11.8"), ("a", "g++-11", None), ("b", "g++", "12")], {},
            "keldrin found no g++ that nvcc 11.8 supports ({a}/g++-11 is not a working C++ compiler, "
            "{b}/g++ is GNU 12); install Debian's g++-11, or set CUDAHOSTCXX to g++ 11 or older",
            id="no-host-compiler"),
        pytest.param(
            [("a", "nvcc", "11.8"), ("a", "g++-11", "11")], {"CUDACXX": ("nvcc", "13.0")},
            "keldrin needs the CUDA 11.8 toolkit, but the nvcc found ({given}/nvcc) is release 13.0; "
            "set CUDACXX to the 11.8 nvcc",
            id="wrong-CUDACXX"),
        pytest.param(
            [("a", "nvcc", "11.8"), ("a", "g++-11", "11")], {"CUDACXX": "/bin/false"},
            "keldrin needs the CUDA 11.8 toolkit, but the nvcc found (/bin/false) is not a working nvcc; "
            "set CUDACXX to the 11.8 nvcc",
            id="CUDACXX-not-nvcc"),
        pytest.param(
            [("a", "nvcc", "11.8"), ("a", "g++-11", "11")], {"CUDAHOSTCXX": ("g++", "12")},
            "keldrin needs a host compiler that nvcc 11.8 supports, but the one found ({given}/g++) is GNU 12; "
            "set CUDAHOSTCXX to g++ 11 or older",
            id="unsupported-CUDAHOSTCXX"),
        pytest.param(
            [("a", "nvcc", "11.8"), ("a", "g++-11", "11")], {"CUDAHOSTCXX": "/bin/false"},
            "keldrin needs a host compiler that nvcc 11.8 supports, but the one found (/bin/false) is not a "
            "working C++ compiler; set CUDAHOSTCXX to g++ 11 or older",
            id="CUDAHOSTCXX-not-compiler"),
        pytest.param(
            [("a", "nvcc", "11.8"), ("a", "g++-11", "11"), ("b", "ptxas", "13.0")], {},
            "keldrin needs the CUDA 11.8 toolkit, but found no ptxas of release 11.8 beside {a}/nvcc or on "
            "PATH ({b}/ptxas is release 13.0)",
            id="no-ptxas"),
    ],
)
def test_configure_refuses_a_toolchain_that_does_not_fit(tmp_path, fake, on_path, given, message):
    for folder, name, version in on_path:
        fake(folder, name, version)
    variables = {name: value if isinstance(value, str) else fake("given", *value)
                 for name, value in given.items()}
    folders = {name: tmp_path / name for name in ("a", "b", "given")}
    process = subprocess.run(
        [shutil.which("cmake"), "-S", ROOT, "-B", tmp_path / "build",
         # PATH alone: not the usual toolkit locations, where this machine's real toolkit may be.
         "-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF"],
        env=toolchain_environment(f"{folders['a']}:{folders['b']}", **variables), capture_output=True,
        text=True)
    assert process.returncode != 0
    assert message.format(**folders) in " ".join(process.stderr.split())


def cache_entry(build, name):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise LookupError(name)


def test_finds_the_11_8_toolkit_and_a_supported_g_plus_plus_behind_others_on_path(tmp_path, fake):
    # Another toolkit first on PATH, as on a machine with a newer one installed: its nvcc and ptxas, and
    # a g++ 12, all of which fail any compile they are given.
    for name, version in (("nvcc", "13.0"), ("ptxas", "13.0"), ("g++", "12")):
        fake("newer", name, version)
    environment = toolchain_environment(f"{tmp_path / 'newer'}:{os.environ['PATH']}")
    build = tmp_path / "build"
    pybind11_dir = subprocess.run([sys.executable, "-m", "pybind11", "--cmakedir"], capture_output=True,
                                  text=True, check=True).stdout.strip()
    configure = subprocess.run(
        [shutil.which("cmake"), "-S", ROOT, "-B", build, f"-DPython_EXECUTABLE={sys.executable}",
         f"-Dpybind11_DIR={pybind11_dir}"], env=environment, capture_output=True, text=True)
    assert configure.returncode == 0, configure.stderr
    nvcc = cache_entry(build, "CMAKE_CUDA_COMPILER")
    host = cache_entry(build, "CMAKE_CUDA_HOST_COMPILER")
    assert "release 11.8," in subprocess.run([nvcc, "--version"], capture_output=True, text=True).stdout
    macros = subprocess.run([host, "-dM", "-E", "-x", "c++", os.devnull], capture_output=True, text=True).stdout
    assert int(macros.split("#define __GNUC__ ")[1].split()[0]) <= 11
    # The CUDA compile runs the 11.8 ptxas too, though the newer one comes first on this PATH.
    built = subprocess.run([shutil.which("cmake"), "--build", build, "--parallel"], env=environment,
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    assert list(build.glob("keldrin.cpython-312-*.so"))

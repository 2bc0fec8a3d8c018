"""The build: what the module file links, exports and carries; the toolchain and runtime configure
takes, whatever else the machine has, and what it refuses; `pip install` from a plain shell."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import ROOT, STANDIN_BUILD, cmake_cache_entry, pyenv_python

# Texts of the runtime's own table that date it: 11.8 added status 912's, 12.0 status 812's.
SINCE_11_8 = b"a kernel launch error has occurred due to cluster misconfiguration"
SINCE_12_0 = b"unsupported interaction between different versions of CUDA Dynamic Parallelism"


def debian_files(package, suffix):
    """The files of a Debian package of the CUDA 11.8 toolkit whose paths end with `suffix`."""
    listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout.split()
    return [Path(path) for path in listing if path.endswith(suffix)]


def tool(name):
    """A tool of the Debian CUDA 11.8 toolkit package, wherever PATH puts it."""
    return debian_files("nvidia-cuda-toolkit", "/bin/" + name)[0]


def pybind11_dir():
    return subprocess.run([sys.executable, "-m", "pybind11", "--cmakedir"], capture_output=True, text=True,
                          check=True).stdout.strip()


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


def holds_the_11_8_runtime(module):
    data = module.read_bytes()
    return SINCE_11_8 in data and SINCE_12_0 not in data


def test_holds_the_11_8_runtime(installed_module):
    assert holds_the_11_8_runtime(installed_module)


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
    assert "\n.version 7.8\n" in ptx
    assert ".entry" not in ptx  # the image holds no kernels


@pytest.mark.parametrize("version", ["3.11", "3.13"])
def test_configure_refuses_other_pythons(tmp_path, version):
    process = subprocess.run(
        [shutil.which("cmake"), "-S", ROOT, "-B", tmp_path, f"-DPython_EXECUTABLE={pyenv_python(version)}"],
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
        path.parent.mkdir(parents=True, exist_ok=True)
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
    environment = {k: v for k, v in os.environ.items() if k not in (
        "CUDACXX", "CUDAHOSTCXX", "CUDAToolkit_ROOT", "CMAKE_PREFIX_PATH", "CMAKE_PROGRAM_PATH")}
    return {**environment, "PATH": path, **{k: str(v) for k, v in variables.items()}}


# Fakes (folder, name, version), of which those in a and b are on PATH; variables given a fake in the
# folder "given" (name, version) or a path; and the refusal. {a}, {b} and {given} stand for the folders.
@pytest.mark.parametrize(
    ("fakes", "given", "message"),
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
        pytest.param(
            [("a", "nvcc", "11.8"), ("a", "g++-11", "11"), ("given/bin", "nvcc", "13.0")],
            {"CUDAToolkit_ROOT": "{given}"},
            "keldrin needs the CUDA 11.8 toolkit, but the nvcc of CUDAToolkit_ROOT ({given}/bin/nvcc) is "
            "release 13.0; point CUDAToolkit_ROOT at the 11.8 toolkit or unset it",
            id="CUDAToolkit_ROOT-of-another-release"),
        pytest.param(
            [("a", "nvcc", "11.8"), ("a", "g++-11", "11"), ("given/bin", "nvcc", "13.0")],
            {"CUDACXX": ("nvcc", "11.8"), "CUDAToolkit_ROOT": "{given}"},
            "keldrin needs the CUDA 11.8 toolkit, but the nvcc of CUDAToolkit_ROOT ({given}/bin/nvcc) is "
            "release 13.0;",
            id="CUDAToolkit_ROOT-of-another-release-beside-CUDACXX"),
        pytest.param(
            [("a", "nvcc", "11.8"), ("a", "g++-11", "11")], {"CUDAToolkit_ROOT": "{b}"},
            "keldrin needs the CUDA 11.8 toolkit, but the nvcc of CUDAToolkit_ROOT ({b}/bin/nvcc) is not a "
            "working nvcc;",
            id="CUDAToolkit_ROOT-without-nvcc"),
    ],
)
def test_configure_refuses_a_toolchain_that_does_not_fit(tmp_path, fake, fakes, given, message):
    for folder, name, version in fakes:
        fake(folder, name, version)
    folders = {name: tmp_path / name for name in ("a", "b", "given")}
    variables = {name: value.format(**folders) if isinstance(value, str) else fake("given", *value)
                 for name, value in given.items()}
    process = subprocess.run(
        [shutil.which("cmake"), "-S", ROOT, "-B", tmp_path / "build",
         # PATH alone: not the usual toolkit locations, where this machine's real toolkit may be.
         "-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF"],
        env=toolchain_environment(f"{folders['a']}:{folders['b']}", **variables), capture_output=True,
        text=True)
    assert process.returncode != 0
    assert message.format(**folders) in " ".join(process.stderr.split())


def test_finds_the_11_8_toolkit_and_a_supported_g_plus_plus_behind_others_on_path(tmp_path, fake):
    # Another toolkit first on PATH, as on a machine with a newer one installed: its nvcc and ptxas, and
    # a g++ 12, all of which fail any compile they are given.
    for name, version in (("nvcc", "13.0"), ("ptxas", "13.0"), ("g++", "12")):
        fake("newer", name, version)
    environment = toolchain_environment(f"{tmp_path / 'newer'}:{os.environ['PATH']}")
    build = tmp_path / "build"
    configure = subprocess.run(
        [shutil.which("cmake"), "-S", ROOT, "-B", build, f"-DPython_EXECUTABLE={sys.executable}",
         f"-Dpybind11_DIR={pybind11_dir()}"], env=environment, capture_output=True, text=True)
    assert configure.returncode == 0, configure.stderr
    nvcc = cmake_cache_entry(build, "CMAKE_CUDA_COMPILER")
    host = cmake_cache_entry(build, "CMAKE_CUDA_HOST_COMPILER")
    assert "release 11.8," in subprocess.run([nvcc, "--version"], capture_output=True, text=True).stdout
    macros = subprocess.run([host, "-dM", "-E", "-x", "c++", os.devnull], capture_output=True, text=True).stdout
    assert int(macros.split("#define __GNUC__ ")[1].split()[0]) <= 11
    # The CUDA compile runs the 11.8 ptxas too, though the newer one comes first on this PATH.
    built = subprocess.run([shutil.which("cmake"), "--build", build, "--parallel"], env=environment,
                           capture_output=True, text=True)
    assert built.returncode == 0 and list(build.glob("keldrin.cpython-312-*.so")), built.stdout + built.stderr


def fake_runtime(folder, known_statuses):
    """A static library in `folder` that stands in for another release's CUDA runtime: its error table
    knows `known_statuses` only, and it registers device code as the real one is asked to."""
    folder.mkdir(parents=True, exist_ok=True)
    known = " || ".join(f"status == {status}" for status in known_statuses) or "false"
    source = folder / "fake_runtime.cpp"
    source.write_text(f"""
        extern "C" {{
        void** __cudaRegisterFatBinary(void*) {{ static void* handle; return &handle; }}
        void __cudaRegisterFatBinaryEnd(void**) {{}}
        void __cudaUnregisterFatBinary(void**) {{}}
        char __cudaInitModule(void**) {{ return 0; }}
        const char* cudaGetErrorString(int status) {{ return {known} ? "known" : "unrecognized error code"; }}
        }}
    """)
    subprocess.run([os.environ.get("CXX") or "c++", "-c", "-fPIC", source, "-o", folder / "fake_runtime.o"],
                   check=True)
    library = folder / "libcudart_static.a"
    subprocess.run(["ar", "rcs", library, folder / "fake_runtime.o"], check=True)
    return library


def configure(build, environment, *options):
    return subprocess.run(
        [shutil.which("cmake"), "-S", ROOT, "-B", build, f"-DPython_EXECUTABLE={sys.executable}",
         f"-Dpybind11_DIR={pybind11_dir()}", *options], env=environment, capture_output=True, text=True)


@pytest.fixture(scope="module")
def awkward_build(tmp_path_factory):
    """The stand-in build on an awkward machine: another release's runtime headers where the compilers
    look first (CPATH) and its libraries where CMake does (CMAKE_LIBRARY_PATH), and the nvcc given as the
    program in Debian's toolkit folder rather than its wrapper on PATH."""
    folder = tmp_path_factory.mktemp("awkward")
    headers = folder / "other_headers"
    headers.mkdir()
    # They work, so only what they say shows which were used.
    (headers / "cuda_runtime_api.h").write_text(
        "#include_next <cuda_runtime_api.h>\n#undef CUDART_VERSION\n#define CUDART_VERSION 13000\n")
    libraries = folder / "other_libraries"
    fake_runtime(libraries, [812, 912])
    (libraries / "libcudart.so").write_bytes((libraries / "libcudart_static.a").read_bytes())
    (nvcc,) = (path for path in debian_files("nvidia-cuda-toolkit", "/bin/nvcc")
               if path.read_bytes()[:4] == b"\x7fELF")
    environment = toolchain_environment(os.environ["PATH"], CUDACXX=nvcc, CPATH=headers,
                                        CMAKE_LIBRARY_PATH=libraries, LIBRARY_PATH=libraries)
    build = folder / "build"
    configured = configure(build, environment, "-DKELDRIN_CUDA_STANDIN=ON")
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = subprocess.run([shutil.which("cmake"), "--build", build, "--parallel"], env=environment,
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    return build


def runtime_headers_read(build):
    """Every cuda_runtime_api.h that the compiles of `build` read, by the dependency files they wrote."""
    read = {}
    for dependencies in (build / "CMakeFiles").glob("*.dir/**/*.o.d"):
        headers = re.findall(r"(\S*/cuda_runtime_api\.h)\b", dependencies.read_text())
        read[dependencies.name.removesuffix(".o.d")] = {Path(header).resolve() for header in headers}
    return read


@pytest.mark.parametrize("which", ["session", "awkward"])
def test_compiles_against_the_11_8_runtime_headers(request, which):
    build = STANDIN_BUILD if which == "session" else request.getfixturevalue("awkward_build")
    (header,) = debian_files("nvidia-cuda-dev", "/cuda_runtime_api.h")
    read = runtime_headers_read(build)
    # The CUDA file of the module and the stand-in's runtime, which share the device record's layout.
    assert read["device_query.cu"] == read["runtime.cpp"] == {header.resolve()}


def test_links_the_runtime_of_the_chosen_nvcc(awkward_build):
    (library,) = debian_files("nvidia-cuda-dev", "/libcudart_static.a")
    assert Path(cmake_cache_entry(awkward_build, "CUDA_cudart_static_LIBRARY")) == library


@pytest.mark.parametrize(("known_statuses", "release"), [
    pytest.param([812, 912], "12.0 or later", id="newer"),
    pytest.param([], "older than 11.8", id="older"),
])
def test_configure_refuses_a_runtime_of_another_release(tmp_path, known_statuses, release):
    library = fake_runtime(tmp_path / "runtime", known_statuses)
    process = configure(tmp_path / "build", toolchain_environment(os.environ["PATH"]),
                        f"-DCUDA_cudart_static_LIBRARY={library}")
    assert process.returncode != 0
    assert (f"keldrin needs the CUDA 11.8 runtime, but {library} is of release {release}; set "
            "CUDA_cudart_static_LIBRARY to the 11.8 toolkit's libcudart_static.a") in " ".join(
                process.stderr.split())


# A variable set when configuring a folder again, to a program of its own ("wrapper": a script that runs
# the folder's own one; "link": a symbolic link to it), and whether the configure goes on.
@pytest.mark.parametrize(("variable", "kind", "goes_on"), [
    ("CUDACXX", "wrapper", False),
    ("CUDAToolkit_ROOT", "wrapper", False),
    ("CUDAHOSTCXX", "wrapper", False),
    ("CUDACXX", "link", True),
    ("CUDAHOSTCXX", "link", True),
])
def test_configuring_again_refuses_a_new_compiler(awkward_build, tmp_path, variable, kind, goes_on):
    kept = cmake_cache_entry(awkward_build, "CMAKE_CUDA_HOST_COMPILER" if variable == "CUDAHOSTCXX"
                             else "CMAKE_CUDA_COMPILER")
    program = tmp_path / "bin" / Path(kept).name
    program.parent.mkdir()
    if kind == "wrapper":
        program.write_text(f'#!/bin/sh\nexec "{kept}" "$@"\n')
        program.chmod(0o755)
    else:
        program.symlink_to(kept)
    value = tmp_path if variable == "CUDAToolkit_ROOT" else program
    process = subprocess.run([shutil.which("cmake"), "-S", ROOT, "-B", awkward_build],
                             env=toolchain_environment(os.environ["PATH"], **{variable: value}),
                             capture_output=True, text=True)
    if goes_on:
        assert process.returncode == 0, process.stderr
    else:
        assert process.returncode != 0
        assert (f"keldrin: {variable} gives {program}, but this build folder was configured with {kept}, "
                f"which CMake keeps; remove the build folder ({awkward_build}) to build with the new one"
                ) in " ".join(process.stderr.split())


@pytest.fixture(scope="module")
def plain_shell(tmp_path_factory):
    """The environment of a new user's shell here: this machine's PATH without the project's venv, and no
    CUDA, Python or test variables. Skips where no package registry answers, as `pip install` needs one."""
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith(("CUDA", "KELDRIN_", "PYTHON", "VIRTUAL_ENV"))}
    venv_bin = str(Path(sys.prefix) / "bin")
    environment["PATH"] = os.pathsep.join(p for p in environment["PATH"].split(os.pathsep) if p != venv_bin)
    with_registry = subprocess.run(
        [sys.executable, "-m", "pip", "download", "--disable-pip-version-check", "--no-deps", "--retries", "0",
         "--timeout", "15", "--dest", str(tmp_path_factory.mktemp("downloads")), "scikit-build-core==1.2.0"],
        env=environment, capture_output=True, text=True)
    if with_registry.returncode != 0:
        pytest.skip("no package registry answers: " + with_registry.stderr.strip().splitlines()[-1])
    return environment


# `pip install` of the sources into a fresh venv, with the machine's CMake or the newest pip fetches.
@pytest.mark.parametrize("options", [pytest.param([], id="system-cmake"),
                                     pytest.param(["-C", "cmake.version=>=3.26"], id="newest-cmake")])
def test_pip_install_from_a_plain_shell(plain_shell, tmp_path, options):
    venv = tmp_path / "venv"
    subprocess.run([sys._base_executable, "-m", "venv", venv], check=True)
    python = venv / "bin" / "python"
    installed = subprocess.run(
        [python, "-m", "pip", "install", "-v", "--disable-pip-version-check", *options, ROOT],
        env=plain_shell, cwd=tmp_path, capture_output=True, text=True)
    assert installed.returncode == 0, installed.stdout[-5000:] + installed.stderr
    log = installed.stdout + installed.stderr
    (cmake,) = set(re.findall(r"scikit-build-core [0-9.]+ using CMake ([0-9.]+) \(wheel\)", log))
    system = subprocess.run(["cmake", "--version"], capture_output=True, text=True,
                            check=True).stdout.split()[2]
    if options:
        assert tuple(map(int, cmake.split("."))) >= (3, 26) and cmake != system
    else:
        assert cmake == system
    answer = subprocess.run(
        [python, "-c", "import keldrin; print(keldrin.__file__); keldrin.getCudaDeviceCount()"],
        env=plain_shell, cwd=tmp_path, capture_output=True, text=True)
    assert answer.stderr.splitlines()[-1] == "keldrin.CudaError: no CUDA-capable device is detected"
    assert holds_the_11_8_runtime(Path(answer.stdout.strip()))

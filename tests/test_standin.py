"""The CUDA runtime stand-in keeps the real runtime's rules, so the module's success paths run here."""

import subprocess

import pytest

from support import ROOT, STANDIN_BUILD, TABLE_VARIABLE, Device, cmake_cache_entry, write_table


def build_program(source, program, *libraries):
    """Builds `source` as the stand-in build compiles its C++: the same compiler and runtime headers."""
    headers = cmake_cache_entry(STANDIN_BUILD, "KELDRIN_CUDA_INCLUDE_DIRS").split(";")
    subprocess.run([cmake_cache_entry(STANDIN_BUILD, "CMAKE_CXX_COMPILER"), "-std=c++17",
                    *(f"-I{folder}" for folder in headers), source, "-o", program, *libraries], check=True)
    return program


@pytest.mark.parametrize("count", [0, 1, 7])
def test_count_is_the_number_of_devices(run_python, count):
    process = run_python(
        "import keldrin; n = keldrin.getCudaDeviceCount(); print(type(n).__name__, n, keldrin.getCudaDeviceCount())",
        module="standin", devices=[Device(pci_bus=bus) for bus in range(count)])
    assert process.stdout == f"int {count} {count}\n"


def test_table_is_read_once(run_python, tmp_path):
    # The runtime initialises once per process: a table changed afterwards is not seen.
    process = run_python(
        """
        import os, keldrin
        path = os.environ["KELDRIN_STANDIN_DEVICES"]
        before = keldrin.getCudaDeviceCount()
        with open(path, "w") as table:
            table.write("status 35\\n")
        print(before, keldrin.getCudaDeviceCount(), keldrin.CudaDeviceInfo(1).id)
        """,
        module="standin", devices=[Device(), Device()])
    assert process.stdout == "2 2 1\n"


@pytest.mark.parametrize(
    ("status", "text"),
    [
        (35, "CUDA driver version is insufficient for CUDA runtime version"),
        (34, "CUDA driver is a stub library"),
        (100, "no CUDA-capable device is detected"),
        (3, "initialization error"),
        (999999, "unrecognized error code"),
    ],
)
def test_initialisation_failure_is_remembered(run_python, status, text):
    process = run_python(
        """
        import keldrin
        for call in (keldrin.getCudaDeviceCount, lambda: keldrin.CudaDeviceInfo(0), keldrin.getCudaDeviceCount):
            try:
                call()
            except keldrin.CudaError as error:
                print(error)
        """,
        module="standin", devices=[Device()], status=status)
    assert process.stdout == f"{text}\n" * 3


@pytest.mark.parametrize(("ordinal", "outcome"), [(-2147483648, "invalid device ordinal"),
                                                   (-1, "invalid device ordinal"), (0, "0"), (2, "2"),
                                                   (3, "invalid device ordinal"),
                                                   (2147483647, "invalid device ordinal")])
def test_ordinals_are_checked(run_python, ordinal, outcome):
    process = run_python(
        f"""
        import keldrin
        try:
            print(keldrin.CudaDeviceInfo({ordinal}).id)
        except keldrin.CudaError as error:
            print(error)
        """,
        module="standin", devices=[Device()] * 3)
    assert process.stdout == outcome + "\n"


@pytest.mark.parametrize(("name", "field"), [
    pytest.param(b"n" * 255, b"n" * 255 + b"\0", id="255-bytes-then-NUL"),
    pytest.param(b"n" * 256, b"n" * 256, id="256-bytes-no-NUL"),
    pytest.param(b"a\\b\0c\nd\r\x7f\xff", b"a\\b\0c\nd\r\x7f\xff\0", id="escaped-bytes"),
    pytest.param(b"", b"\0", id="empty"),
])
def test_name_fills_the_field(name, field, tmp_path):
    # The name field as the module's code receives it, read by a program linked to the stand-in.
    source = tmp_path / "print_name_field.cpp"
    source.write_text("""
        #include <cstdio>
        #include <cstring>
        #include <cuda_runtime_api.h>
        int main() {
            cudaDeviceProp properties;
            std::memset(&properties, 0, sizeof properties);
            if (cudaGetDeviceProperties(&properties, 0) != cudaSuccess) return 1;
            std::fwrite(properties.name, 1, sizeof properties.name, stdout);
        }
    """)
    program = build_program(source, tmp_path / "print_name_field", STANDIN_BUILD / "libcuda_standin.a")
    table = write_table(tmp_path / "devices.txt", [Device(name=name)])
    printed = subprocess.run([program], env={TABLE_VARIABLE: str(table)}, capture_output=True, check=True).stdout
    assert printed[:len(field)] == field


def test_name_longer_than_the_field_is_a_table_error(run_python):
    process = run_python("import keldrin; keldrin.getCudaDeviceCount()", module="standin",
                         devices=[Device(name=b"n" * 257)], check=False)
    assert process.returncode < 0 and "a name has at most 256 bytes" in process.stderr


@pytest.fixture(scope="module")
def error_texts(tmp_path_factory):
    """Every known status and its text, from one program linked to each runtime."""
    source = ROOT / "tests" / "cuda_standin" / "print_error_texts.cpp"
    runtimes = {
        "real": [cmake_cache_entry(STANDIN_BUILD, "CUDA_cudart_static_LIBRARY"), "-ldl", "-lpthread", "-lrt"],
        "standin": [str(STANDIN_BUILD / "libcuda_standin.a")],
    }
    texts = {}
    for name, libraries in runtimes.items():
        program = build_program(source, tmp_path_factory.mktemp(name) / "print_error_texts", *libraries)
        texts[name] = subprocess.run([program], capture_output=True, text=True, check=True).stdout
    return texts


def test_error_texts_are_the_real_runtime_texts(error_texts):
    assert error_texts["standin"] == error_texts["real"]
    known = dict(line.split("\t") for line in error_texts["real"].splitlines())
    assert known["101"] == "invalid device ordinal" and known["4"] == "driver shutting down"

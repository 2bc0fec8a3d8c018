"""The module on the real CUDA runtime, in the situations a machine without a GPU can show."""

import subprocess

import pytest

SITUATIONS = {
    # status 35: a libcuda.so.1 that cannot be loaded, found first
    "unloadable-driver": "CUDA driver version is insufficient for CUDA runtime version",
    # status 34: the toolkit's stub driver
    "stub-driver": "CUDA driver is a stub library",
    # status 100: the machine's driver library, no device
    "no-device": "no CUDA-capable device is detected",
}


@pytest.fixture(params=sorted(SITUATIONS))
def situation(request, tmp_path):
    """(environment, the runtime's text) for one situation."""
    folder = tmp_path / "driver"
    folder.mkdir()
    if request.param == "unloadable-driver":
        (folder / "libcuda.so.1").write_text("not a shared library\n")
    elif request.param == "stub-driver":
        listing = subprocess.run(["dpkg", "-L", "nvidia-cuda-dev"], capture_output=True, text=True,
                                 check=True).stdout.split()
        (folder / "libcuda.so.1").symlink_to(next(p for p in listing if p.endswith("/stubs/libcuda.so")))
    return {"LD_LIBRARY_PATH": str(folder)}, SITUATIONS[request.param]


@pytest.mark.parametrize(
    "calls",
    [
        pytest.param(["getCudaDeviceCount()"] * 3, id="count-again"),
        pytest.param(["CudaDeviceInfo(0)", "getCudaDeviceCount()", "CudaDeviceInfo(0)"], id="device-first"),
        pytest.param(["CudaDeviceInfo(-1)", "CudaDeviceInfo(2147483647)", "CudaDeviceInfo(1)"], id="any-ordinal"),
    ],
)
def test_every_call_fails_with_the_runtime_text(run_python, situation, calls):
    env, text = situation
    process = run_python(
        f"""
        import keldrin
        for call in {calls!r}:
            try:
                eval("keldrin." + call)
            except keldrin.CudaError as error:
                assert type(error) is keldrin.CudaError and error.args == (str(error),)
                print(error)
            else:
                print("no error from", call)
        """,
        env=env)
    assert process.stdout.splitlines() == [text] * len(calls)


def test_uncaught_failure_shows_type_and_text(run_python, situation):
    env, text = situation
    process = run_python("import keldrin; keldrin.getCudaDeviceCount()", env=env, check=False)
    assert process.returncode == 1
    assert process.stderr.splitlines()[-1] == f"keldrin.CudaError: {text}"

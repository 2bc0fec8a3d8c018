"""The module on the real CUDA runtime, in the driver_situations a machine without a GPU can show."""

import pytest

@pytest.mark.parametrize(
    "calls",
    [
        pytest.param(["getCudaDeviceCount()"] * 3, id="count-again"),
        pytest.param(["CudaDeviceInfo(0)", "getCudaDeviceCount()", "CudaDeviceInfo(0)"], id="device-first"),
        pytest.param(["CudaDeviceInfo(-1)", "CudaDeviceInfo(2147483647)", "CudaDeviceInfo(1)"], id="any-ordinal"),
    ],
)
def test_every_call_fails_with_the_runtime_text(run_python, driver_situation, calls):
    env, text = driver_situation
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


def test_uncaught_failure_shows_type_and_text(run_python, driver_situation):
    env, text = driver_situation
    process = run_python("import keldrin; keldrin.getCudaDeviceCount()", env=env, check=False)
    assert process.returncode == 1
    assert process.stderr.splitlines()[-1] == f"keldrin.CudaError: {text}"

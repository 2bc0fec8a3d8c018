"""examples/list_devices.py, the main job's program: the devices on stdout, or the CUDA failure on
stderr with a non-zero status, as command-line tools report."""

import pytest

from support import ROOT, Device

RUN_EXAMPLE = "import runpy, sys; runpy.run_path(sys.argv[1], run_name='__main__')"
TEXT = ("{\n\t.Id = 0\n\t.Name = NVIDIA GeForce RTX 3090\n\t.Compute Capability = 8.6\n"
        "\t.Total Global Video Memory = 24217.3MBytes\n\t.PCI Id = 1.0.0\n\t Is using TCC driver = False\n}\n")


@pytest.mark.parametrize(("devices", "status", "returncode", "stdout", "stderr"), [
    pytest.param([Device()], None, 0, f"CUDA devices: 1\n{TEXT}\n", "", id="one-device"),
    pytest.param([], None, 0, "CUDA devices: 0\n", "", id="no-device"),
    pytest.param([Device()], 100, 1, "", "keldrin.CudaError: no CUDA-capable device is detected\n",
                 id="count-fails"),
])
def test_example(run_python, devices, status, returncode, stdout, stderr):
    process = run_python(RUN_EXAMPLE, module="standin", devices=devices, status=status,
                         args=[str(ROOT / "examples" / "list_devices.py")], check=False)
    assert (process.returncode, process.stdout, process.stderr) == (returncode, stdout, stderr)

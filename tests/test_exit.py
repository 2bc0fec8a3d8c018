"""The module at process exit: a call made after the libraries' exit clean-up still fails as a CUDA
failure, with the runtime's text, rather than crashing."""

import textwrap

AT_EXIT = """
    for call in (keldrin.getCudaDeviceCount, lambda: keldrin.CudaDeviceInfo(0)):
        try:
            call()
        except keldrin.CudaError as error:
            print(repr(error))
"""


def test_call_after_exit_cleanup(run_python, embed_host):
    # The host's handler runs after the module's own exit handlers, including the runtime's.
    process = run_python("import keldrin; print(keldrin.getCudaDeviceCount())", module="standin",
                         python=embed_host, env={"EMBED_HOST_AT_EXIT": textwrap.dedent(AT_EXIT)})
    assert process.stderr == ""
    assert process.stdout.splitlines() == ["0", "CudaError('driver shutting down')",
                                           "CudaError('driver shutting down')"]

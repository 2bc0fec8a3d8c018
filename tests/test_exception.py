"""keldrin.CudaError: the Python type of every CUDA failure, and what the module's translator leaves alone."""

import importlib.util
import shutil

import pytest

from support import SESSION_DEVICES

DEVICE_COUNT = len(SESSION_DEVICES)
INVALID_ORDINAL = "invalid device ordinal"


def test_type(keldrin):
    error_type = keldrin.CudaError
    assert type(error_type) is type
    assert error_type.__bases__ == (Exception,)
    assert error_type.__mro__ == (error_type, Exception, BaseException, object)  # so not a RuntimeError
    assert error_type.__module__ == "keldrin"
    assert error_type.__name__ == "CudaError"
    assert error_type.__qualname__ == "CudaError"
    assert repr(error_type) == "<class 'keldrin.CudaError'>"
    assert error_type.__doc__ is None
    # Made without a class dictionary: only what the interpreter gives every such type.
    assert set(vars(error_type)) == {"__module__", "__doc__", "__weakref__"}
    assert vars(keldrin)["CudaError"] is error_type


@pytest.mark.parametrize("ordinal", [-1, DEVICE_COUNT, -2**31, 2**31 - 1])
def test_invalid_ordinal_carries_the_runtime_text(keldrin, ordinal):
    with pytest.raises(keldrin.CudaError) as info:
        keldrin.CudaDeviceInfo(ordinal)
    error = info.value
    assert type(error) is keldrin.CudaError
    assert error.args == (INVALID_ORDINAL,)
    assert type(error.args[0]) is str
    assert error.__cause__ is None and error.__context__ is None


def test_except_exception_catches_it_except_runtime_error_does_not(keldrin):
    caught = []
    try:
        try:
            keldrin.CudaDeviceInfo(DEVICE_COUNT)
        except RuntimeError as error:  # must not match
            caught.append(("RuntimeError", error))
    except Exception as error:
        caught.append(("Exception", error))
    assert [(kind, type(error)) for kind, error in caught] == [("Exception", keldrin.CudaError)]


@pytest.mark.parametrize("ordinal", [-1, 2])
def test_traceback_names_the_type(run_python, ordinal):
    devices = SESSION_DEVICES[:2]
    process = run_python(f"import keldrin\nkeldrin.CudaDeviceInfo({ordinal})\n", module="standin",
                         devices=devices, check=False)
    assert process.returncode == 1
    assert process.stderr.splitlines()[-1] == f"keldrin.CudaError: {INVALID_ORDINAL}"
    assert process.stdout == ""


def test_unknown_status_gives_unrecognized_error_code(run_python):
    process = run_python(
        """
        import keldrin
        texts = []
        for attempt in (lambda: keldrin.CudaDeviceInfo(0), keldrin.getCudaDeviceCount,
                        lambda: keldrin.CudaDeviceInfo(0)):
            try:
                attempt()
            except keldrin.CudaError as error:
                texts.append(error.args)
        print(texts)
        """, module="standin", devices=SESSION_DEVICES[:1], status=999999)
    assert process.stdout == "[('unrecognized error code',), ('unrecognized error code',), " \
                             "('unrecognized error code',)]\n"


def test_package_qualified_module_name(keldrin, run_python, tmp_path):
    # Imported as pkg.keldrin, the module's __name__ at registration is the whole dotted name.
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(keldrin.__file__, package)
    process = run_python(
        """
        import sys
        import pkg.keldrin as module
        assert "keldrin" not in sys.modules
        error_type = module.CudaError
        print(error_type.__module__, error_type.__name__, error_type.__qualname__, repr(error_type))
        print(error_type.__bases__ == (Exception,))
        module.CudaDeviceInfo(1)
        """, module="standin", devices=SESSION_DEVICES[:1], env={"PYTHONPATH": None}, check=False)
    assert process.returncode == 1, process.stderr
    assert process.stdout.splitlines() == [
        "pkg.keldrin CudaError CudaError <class 'pkg.keldrin.CudaError'>", "True"]
    assert process.stderr.splitlines()[-1] == f"pkg.keldrin.CudaError: {INVALID_ORDINAL}"


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs CPython's _testcapi")
def test_other_cpp_exceptions_keep_the_library_translation(run_python):
    # The module's translator handles CudaError alone. The binding library's own failure, a
    # std::runtime_error when the result tuple cannot be allocated, must still reach the library's
    # default translation and arrive as RuntimeError; nothing of the translators changes after it.
    process = run_python(
        """
        import gc, _testcapi, keldrin

        info = keldrin.CudaDeviceInfo(0)

        def read():
            # The free list keeps up to 2000 tuples of a size; drained, the result needs new memory.
            drained = [tuple(range(n, n + 3)) for n in range(3000)]
            _testcapi.set_nomemory(0, 1)  # only the next allocation fails: the tuple of small ints
            try:
                return info.pciId
            finally:
                _testcapi.remove_mem_hooks()

        gc.disable()  # a collection would allocate too
        try:
            read()
        except BaseException as error:
            print(type(error).__name__, isinstance(error, keldrin.CudaError), str(error),
                  type(error.__cause__).__name__, sep="|")
        else:
            print("no failure")
        print(info.pciId)
        try:
            keldrin.CudaDeviceInfo(1)
        except keldrin.CudaError as error:
            print(error.args)
        """, module="standin", devices=(SESSION_DEVICES[0],))
    assert process.stdout.splitlines() == [
        "RuntimeError|False|Could not allocate tuple object!|MemoryError",
        "(1, 0, 0)",
        f"('{INVALID_ORDINAL}',)",
    ]

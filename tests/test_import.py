"""Importing the module: the interpreter-version rule, the interpreter's cache of an imported module,
and failed imports, which leave no module behind and keep whatever registration had done.

Most scenarios run in the embedding host (tests/embed_host.c), which can give the module another
version string, make one of its attribute assignments fail, or plant an attribute before one.
"""

import importlib.machinery
import json
import shutil
import sysconfig
import textwrap

import pytest

from support import pyenv_python

MISMATCH = ("Python version mismatch: module was compiled for Python 3.12, "
            "but the interpreter version is incompatible: {}.")
ALREADY_REGISTERED = 'generic_type: type "CudaDeviceInfo" is already registered!'
NO_DRIVER = "CUDA driver version is insufficient for CUDA runtime version"


@pytest.fixture
def in_host(run_python, embed_host):
    """Runs `code` in the host with the stand-in build (`args` become sys.argv[1:]) and returns the
    JSON value of its last output line."""

    def run(code, *args, status=None):
        process = run_python(code, module="standin", status=status, python=embed_host, args=args)
        assert process.stderr == ""
        return json.loads(process.stdout.splitlines()[-1])

    return run


@pytest.mark.parametrize("version", [
    "3.12",
    "3.12+",
    "3.12.1 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]",
])
def test_version_accepted(in_host, version):
    seen, module_version, count = in_host("""
        import ctypes, json, os, sys
        os.environ["EMBED_HOST_VERSION"] = sys.argv[1]
        import keldrin
        get_version = ctypes.pythonapi.Py_GetVersion
        get_version.restype = ctypes.c_char_p
        print(json.dumps([get_version().decode(), keldrin.__version__, keldrin.getCudaDeviceCount()]))
    """, version)
    assert (seen, module_version, count) == (version, "dev", 0)


@pytest.mark.parametrize("version", ["3.120", "3.13.0", "3.1", "3", ""])
def test_version_refused_then_accepted(in_host, version):
    # The renewed import runs the entry again from the version test, and nothing of the refused one
    # is in its way.
    refused, count = in_host("""
        import json, os, sys
        os.environ["EMBED_HOST_VERSION"] = sys.argv[1]
        try:
            import keldrin
        except ImportError as error:
            refused = [type(error).__name__, str(error), repr(error.__cause__), "keldrin" in sys.modules]
        else:
            refused = "imported"
        del os.environ["EMBED_HOST_VERSION"]
        import keldrin
        print(json.dumps([refused, keldrin.getCudaDeviceCount()]))
    """, version)
    assert refused == ["ImportError", MISMATCH.format(version), "None", False]
    assert count == 0


@pytest.fixture
def copied_module(tmp_path):
    """A directory holding the installed module as plain `keldrin.so`, which every version loads."""
    installed = importlib.machinery.PathFinder.find_spec("keldrin", [sysconfig.get_path("platlib")])
    assert installed is not None, "the module is not installed in this interpreter's environment"
    directory = tmp_path / "copy"
    directory.mkdir()
    shutil.copy(installed.origin, directory / "keldrin.so")
    return directory


@pytest.mark.parametrize("series", ["3.11", "3.13"])
def test_other_interpreter_refused(run_python, copied_module, series):
    # The library must load before its entry can refuse: in 3.13 it would otherwise fail with
    # "undefined symbol" for a function that 3.13 no longer exports.
    process = run_python("""
        import json, sys
        try:
            import keldrin
        except ImportError as error:
            print(json.dumps([type(error).__name__, str(error), sys.version, "keldrin" in sys.modules]))
    """, python=pyenv_python(series), env={"PYTHONPATH": str(copied_module)})
    kind, message, version, kept = json.loads(process.stdout)
    assert version.startswith(series + ".")
    assert (kind, message, kept) == ("ImportError", MISMATCH.format(version), False)


@pytest.mark.parametrize("attribute, renewed", [
    ("__doc__", ["imported", "dev"]),  # nothing registered yet
    ("CudaDeviceInfo", ["imported", "dev"]),  # the class is set on the module before it is registered
    ("CudaError", [ALREADY_REGISTERED, "None"]),
    ("__version__", [ALREADY_REGISTERED, "None"]),
])
def test_failed_attribute(in_host, attribute, renewed):
    first, second = in_host("""
        import json, os, sys, traceback
        os.environ["EMBED_HOST_FAIL"] = sys.argv[1]
        try:
            import keldrin
        except ImportError as error:
            cause = error.__cause__
            first = [type(error).__name__, str(error), repr(cause), cause is error.__context__,
                     [frame.filename for frame in traceback.extract_tb(cause.__traceback__)],
                     "keldrin" in sys.modules]
        else:
            first = "imported"
        del os.environ["EMBED_HOST_FAIL"]
        try:
            import keldrin
            second = ["imported", keldrin.__version__]
        except ImportError as error:
            second = [str(error), repr(error.__cause__)]
        print(json.dumps([first, second]))
    """, attribute)
    # The host raises the failure in Python code, so its traceback has that one frame.
    assert first == ["ImportError", "initialization failed", "RuntimeError('forced failure')", True,
                     ["<string>"], False]
    assert second == renewed


def test_reimport_served_from_cache(in_host):
    # The refused version shows that the entry does not run for the second import.
    fresh, same, count = in_host("""
        import json, os, sys
        import keldrin
        first = keldrin
        del sys.modules["keldrin"]
        os.environ["EMBED_HOST_VERSION"] = "3.13.0"
        import keldrin
        same = [getattr(keldrin, name) is getattr(first, name)
                for name in ("CudaDeviceInfo", "getCudaDeviceCount", "CudaError")]
        print(json.dumps([keldrin is not first, same, keldrin.getCudaDeviceCount()]))
    """)
    assert (fresh, same, count) == (True, [True, True, True], 0)


def test_existing_exception_name(in_host):
    # The failed registration added no translator: the half-built module's CUDA failure arrives
    # through the default translation.
    failed, raised, planted, versioned = in_host("""
        import builtins, json, os, sys
        os.environ.update(EMBED_HOST_PLANT_ON="CudaDeviceInfo", EMBED_HOST_PLANT="CudaError")
        try:
            import keldrin
        except ImportError as error:
            failed = [str(error), repr(error.__cause__), "keldrin" in sys.modules]
        else:
            failed = "imported"
        half_built = builtins.planted_module
        try:
            half_built.getCudaDeviceCount()
        except Exception as error:
            raised = [type(error).__name__, str(error)]
        else:
            raised = "returned"
        print(json.dumps([failed, raised, half_built.CudaError, hasattr(half_built, "__version__")]))
    """, status=35)
    assert failed == ['Error during initialization: multiple incompatible definitions with name "CudaError"',
                      "None", False]
    assert raised == ["RuntimeError", NO_DRIVER]
    assert (planted, versioned) == ("planted", False)


def test_existing_class_name(in_host):
    # Refused before anything of the class is registered, so a renewed import succeeds in full.
    failed, half_built, raised = in_host("""
        import builtins, json, os, sys
        os.environ.update(EMBED_HOST_PLANT_ON="__doc__", EMBED_HOST_PLANT="CudaDeviceInfo")
        try:
            import keldrin
        except ImportError as error:
            failed = [str(error), repr(error.__cause__), "keldrin" in sys.modules]
        else:
            failed = "imported"
        half_built = builtins.planted_module
        del os.environ["EMBED_HOST_PLANT_ON"]
        import keldrin
        try:
            keldrin.getCudaDeviceCount()
        except keldrin.CudaError as error:
            raised = str(error)
        print(json.dumps([failed, [half_built.CudaDeviceInfo, hasattr(half_built, "getCudaDeviceCount")],
                          raised]))
    """, status=35)
    assert failed == ['generic_type: cannot initialize type "CudaDeviceInfo": an object with that name is '
                      'already defined', "None", False]
    assert half_built == ["planted", False]
    assert raised == NO_DRIVER


@pytest.mark.parametrize(("call", "silently", "failure"), [
    pytest.param("PyInterpreterState_GetDict", False,
                 ["ImportError", "pybind11::detail::get_python_state_dict() FAILED"], id="no-state-dict"),
    pytest.param("PyType_Ready", False,
                 ["ImportError", "make_static_property_type(): failure in PyType_Ready()!"], id="shared-types"),
    pytest.param("PyModule_Create2", False, ["MemoryError", ""], id="module-with-error"),
    pytest.param("PyModule_Create2", True,
                 ["ImportError", "Internal error in module_::create_extension_module()"], id="module-silently"),
])
def test_failure_before_the_body(in_host, call, silently, failure):
    # Setting up the library's shared state and creating the module object come before the body's
    # handlers; their failures must still fail only the import, and leave nothing in a retry's way.
    first, second = in_host("""
        import json, os, sys
        os.environ["EMBED_HOST_FAIL_CALL"] = sys.argv[1]
        if sys.argv[2] == "silently":
            os.environ["EMBED_HOST_FAIL_SILENTLY"] = "1"
        try:
            import keldrin
        except BaseException as error:
            first = [type(error).__name__, str(error), "keldrin" in sys.modules]
        else:
            first = "imported"
        del os.environ["EMBED_HOST_FAIL_CALL"]
        import keldrin
        try:
            keldrin.getCudaDeviceCount()
        except keldrin.CudaError as error:
            second = [str(error), sorted(name for name in vars(keldrin) if not name.startswith("__"))]
        print(json.dumps([first, second]))
    """, call, "silently" if silently else "with-error", status=35)
    assert first == [*failure, False]
    assert second == [NO_DRIVER, ["CudaDeviceInfo", "CudaError", "getCudaDeviceCount"]]


SUBINTERPRETER_IMPORT = {
    # CPython 3.12 runs the entry of a single-phase module in an isolated interpreter and refuses
    # the module only afterwards; the legacy kind shares the main interpreter's lock and takes it.
    "isolated": """
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, code)
        except interpreters.RunFailedError as error:
            seen = str(error)
        else:
            seen = "ran"
        interpreters.destroy(interpreter)
    """,
    "legacy": """
        import _testcapi
        seen = "ran" if _testcapi.run_in_subinterp(code) == 0 else "failed"
    """,
}
SUBINTERPRETER_CODE = """
import keldrin
try:
    keldrin.getCudaDeviceCount()
except keldrin.CudaError as error:
    print("subinterpreter:", type(error).__module__, error, flush=True)
"""
ONLY_MAIN = "keldrin can only be imported by the main interpreter, not by a subinterpreter"


def in_subinterpreter(kind):
    return textwrap.dedent(SUBINTERPRETER_IMPORT[kind])


@pytest.mark.parametrize(("kind", "main_first", "seen", "printed"), [
    pytest.param("isolated", False, f"<class 'ImportError'>: {ONLY_MAIN}", [], id="isolated-first"),
    pytest.param("legacy", False, "failed", [], id="legacy-first"),
    pytest.param("isolated", True,
                 "<class 'ImportError'>: module keldrin does not support loading in subinterpreters", [],
                 id="main-then-isolated"),
    pytest.param("legacy", True, "ran", [f"subinterpreter: keldrin {NO_DRIVER}"], id="main-then-legacy"),
])
def test_subinterpreters(run_python, kind, main_first, seen, printed):
    # Whichever interpreter imports first, the main interpreter's module has CudaError, and that
    # type is what its failures raise.
    process = run_python(
        "import json, sys, textwrap\ncode = sys.argv[1]\n"
        + ("import keldrin\n" if main_first else "")
        + in_subinterpreter(kind)
        + textwrap.dedent("""
            import keldrin
            try:
                keldrin.getCudaDeviceCount()
            except Exception as error:
                raised = [type(error) is getattr(keldrin, "CudaError", None), str(error)]
            print(json.dumps([seen, raised]))
        """),
        module="standin", status=35, args=[SUBINTERPRETER_CODE], env={"PYTHONMALLOC": "debug"})
    *lines, last = process.stdout.splitlines()
    assert json.loads(last) == [seen, [True, NO_DRIVER]]
    assert lines == printed
    if kind == "legacy" and not main_first:
        assert process.stderr.splitlines()[-1] == f"ImportError: {ONLY_MAIN}"

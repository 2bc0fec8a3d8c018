"""The module object: its text attributes, what it holds and in which order, its one function."""

import pytest

MODULE_DOC = (
    "\n"
    "        keldrin module\n"
    "        -----------------------\n"
    "\n"
    "        .. currentmodule:: keldrin\n"
    "\n"
    "        .. autosummary::\n"
    "           :toctree: _generate\n"
    "\n"
    "           CudaDeviceInfo\n"
    "           getCudaDeviceCount\n"
    "    "
)

def test_doc_is_the_module_docstring(keldrin):
    # 12 lines, the first empty and the last four spaces; no line ends in a space; plain ASCII.
    assert keldrin.__doc__ == MODULE_DOC


def test_version(keldrin):
    assert type(keldrin.__version__) is str
    assert keldrin.__version__ == "dev"


def test_attributes_and_their_order(keldrin):
    # The module's own, in order, amid what the interpreter puts on a module it imports from a file.
    assert list(vars(keldrin)) == [
        "__name__", "__doc__", "__package__", "__loader__", "__spec__",
        "CudaDeviceInfo", "getCudaDeviceCount", "CudaError", "__version__",
        "__file__",
    ]


def test_getCudaDeviceCount_function(keldrin):
    function = keldrin.getCudaDeviceCount
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__name__ == "getCudaDeviceCount"
    assert function.__module__ == "keldrin"
    assert function.__doc__ == "getCudaDeviceCount() -> int\n\n\n        Get available cuda device count\n    \n"


@pytest.mark.parametrize(
    "function",
    ["getCudaDeviceCount", "CudaDeviceInfo.__init__", "CudaDeviceInfo.__repr__", "CudaDeviceInfo.__str__"],
)
def test_every_function_has_one_overload(keldrin, function):
    target = keldrin
    for part in function.split("."):
        target = getattr(target, part)
    assert target.__doc__.count("->") == 1  # an overloaded one lists each signature


@pytest.fixture
def tripwire_table(tmp_path):
    """A device table the stand-in aborts on: any call that reaches the runtime kills the process."""
    path = tmp_path / "tripwire.txt"
    path.write_text("not a table\n")
    return {"KELDRIN_STANDIN_DEVICES": str(path)}


def test_tripwire_table_catches_a_runtime_call(run_python, tripwire_table):
    process = run_python("import keldrin; keldrin.getCudaDeviceCount()", module="standin",
                         env=tripwire_table, check=False)
    assert process.returncode < 0 and "cuda stand-in" in process.stderr


@pytest.mark.parametrize(
    ("call", "invoked_with"),
    [
        pytest.param("keldrin.getCudaDeviceCount(0)", "0", id="positional"),
        pytest.param("keldrin.getCudaDeviceCount(x=1)", "kwargs: x=1", id="keyword"),
        pytest.param("keldrin.getCudaDeviceCount(None, y='z')", "None; kwargs: y='z'", id="both"),
    ],
)
def test_wrong_arguments_never_reach_the_runtime(run_python, tripwire_table, call, invoked_with):
    process = run_python(
        f"""
        import keldrin
        try:
            {call}
        except TypeError as error:
            print(error)
        """,
        module="standin", env=tripwire_table)
    assert process.stdout == (
        "getCudaDeviceCount(): incompatible function arguments. The following argument types are supported:\n"
        "    1. () -> int\n"
        "\n"
        f"Invoked with: {invoked_with}\n")

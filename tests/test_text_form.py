"""The text form of a device: repr() and str(), eight lines read from the record."""

import io
import json

import pytest

from support import IMPOSTOR_KINDS, Device, impostors

# Total global memory in bytes -> the figure on line 5, which counts units of 1048576 bytes and is
# written like a default-state stream writes a double (six significant digits, %g style).
MEMORY_FIGURES = [
    (0, "0"),
    (1048576, "1"),
    (1572864, "1.5"),
    (4294967295, "4096"),
    (8589934592, "8192"),
    (25393692672, "24217.3"),
    (1048574951424, "999999"),
    (1048575475712, "1e+06"),  # 999999.5 rounds up to seven digits: scientific
    (1099511627776, "1.04858e+06"),
    (512, "0.000488281"),
    (1, "9.53674e-07"),
    (105, "0.000100136"),  # just above 1e-4: still fixed
    (104, "9.91821e-05"),  # just below: scientific
    (1294073856, "1234.12"),  # 1234.125, an exact tie: to the even digit
    (1294336000, "1234.38"),  # 1234.375
    (1294535229440, "1.23456e+06"),  # 1234565, tie in scientific notation
    (1294545715200, "1.23458e+06"),  # 1234575
    (10486022144, "10000.2"),  # exactly 10000.25, a tie to the even digit; / 1e6 / 1.048576 gives 10000.3
    (1720320, "1.64062"),  # exactly 1.640625; / 1e6 / 1.048576 gives 1.64063
    (2**63, "8.79609e+12"),  # the top bit is a byte count, not a sign
    (2**64 - 1, "1.75922e+13"),  # rounds to 2**64 as a double
]

_figure_texts = {}


@pytest.fixture
def figure_texts(run_python):
    """repr() of one device per MEMORY_FIGURES row, all from one fresh interpreter."""
    if not _figure_texts:
        process = run_python(
            """
            import json, keldrin
            print(json.dumps([repr(keldrin.CudaDeviceInfo(i)) for i in range(keldrin.getCudaDeviceCount())]))
            """,
            module="standin",
            devices=[Device(total_global_mem=size) for size, _ in MEMORY_FIGURES])
        texts = json.loads(process.stdout)
        assert len(texts) == len(MEMORY_FIGURES)
        _figure_texts.update(zip((size for size, _ in MEMORY_FIGURES), texts))
    return _figure_texts


@pytest.mark.parametrize(("size", "figure"), MEMORY_FIGURES)
def test_memory_figure(figure_texts, size, figure):
    lines = figure_texts[size].split("\n")
    assert lines[4] == f"\t.Total Global Video Memory = {figure}MBytes"


# Whole texts of SESSION_DEVICES whose names decode; ordinal 3 (undecodable) is tested below.
SESSION_TEXTS = [
    pytest.param(0, "{\n"
                    "\t.Id = 0\n"
                    "\t.Name = NVIDIA GeForce RTX 3090\n"
                    "\t.Compute Capability = 8.6\n"
                    "\t.Total Global Video Memory = 24217.3MBytes\n"
                    "\t.PCI Id = 1.0.0\n"
                    "\t Is using TCC driver = False\n"
                    "}\n", id="worked-example"),
    pytest.param(1, "{\n"
                    "\t.Id = 1\n"
                    "\t.Name = \n"
                    "\t.Compute Capability = 5.2\n"
                    "\t.Total Global Video Memory = 4096MBytes\n"
                    "\t.PCI Id = 23.0.1\n"
                    "\t Is using TCC driver = True\n"
                    "}\n", id="empty-name-tcc-set"),
    pytest.param(2, "{\n"
                    "\t.Id = 2\n"
                    "\t.Name = " + "x" * 255 + "\n"
                    "\t.Compute Capability = 7.0\n"
                    "\t.Total Global Video Memory = 8.79609e+12MBytes\n"
                    "\t.PCI Id = 65.0.0\n"
                    "\t Is using TCC driver = True\n"
                    "}\n", id="longest-name-tcc-flag-7"),
    pytest.param(4, "{\n"
                    "\t.Id = 4\n"
                    "\t.Name = Ünïcode GPU ✓\n"
                    "\t.Compute Capability = 0.0\n"
                    "\t.Total Global Video Memory = 0MBytes\n"
                    "\t.PCI Id = 2147483647.0.0\n"
                    "\t Is using TCC driver = False\n"
                    "}\n", id="utf8-name-largest-bus"),
    pytest.param(5, "{\n"
                    "\t.Id = 5\n"
                    "\t.Name = " + "y" * 256 + "\n"
                    "\t.Compute Capability = 6.1\n"
                    "\t.Total Global Video Memory = 1MBytes\n"
                    "\t.PCI Id = 3.4.5\n"
                    "\t Is using TCC driver = False\n"
                    "}\n", id="name-filling-the-field"),
    pytest.param(6, "{\n"
                    "\t.Id = 6\n"
                    "\t.Name = before\n"
                    "\t.Compute Capability = 7.5\n"
                    "\t.Total Global Video Memory = 1.5MBytes\n"
                    "\t.PCI Id = 6.0.0\n"
                    "\t Is using TCC driver = False\n"
                    "}\n", id="name-up-to-its-NUL"),
    # The name's every byte, a line break too: the text then has nine lines.
    pytest.param(7, "{\n"
                    "\t.Id = 7\n"
                    "\t.Name = first line\nsecond line\n"
                    "\t.Compute Capability = 8.9\n"
                    "\t.Total Global Video Memory = 0.000488281MBytes\n"
                    "\t.PCI Id = 7.1.0\n"
                    "\t Is using TCC driver = False\n"
                    "}\n", id="name-with-a-line-break"),
]

# Ordinal 3 as bytes: negative PCI numbers, a minor of 10 and a name that is not UTF-8.
UNDECODABLE_PREFIX = b"{\n\t.Id = 3\n\t.Name = "
UNDECODABLE_TEXT = (UNDECODABLE_PREFIX + b"\xff\xfeGPU\n"
                    b"\t.Compute Capability = 9.10\n"
                    b"\t.Total Global Video Memory = 1.75922e+13MBytes\n"
                    b"\t.PCI Id = -1.-2.-3\n"
                    b"\t Is using TCC driver = False\n"
                    b"}\n")


@pytest.mark.parametrize(("ordinal", "text"), SESSION_TEXTS)
def test_whole_text(keldrin, ordinal, text):
    assert repr(keldrin.CudaDeviceInfo(ordinal)) == text


@pytest.mark.parametrize("ordinal", [0, 1, 2, 4, 5, 6])
def test_repr_and_str_are_one_stable_text(keldrin, ordinal):
    device = keldrin.CudaDeviceInfo(ordinal)
    text = repr(device)
    assert type(text) is str
    assert text.count("\n") == 8 and text.startswith("{\n\t.Id = ") and text.endswith("\n}\n")
    assert str(device) == text and device.__repr__() == text and device.__str__() == text
    assert repr(device) == text  # reading it changed nothing
    assert repr(keldrin.CudaDeviceInfo(ordinal)) == text
    shown = io.StringIO()
    print(device, file=shown)
    assert shown.getvalue() == text + "\n"


def test_subclass_instance_has_the_same_text(keldrin):
    class Subclass(keldrin.CudaDeviceInfo):
        pass

    assert repr(Subclass(0)) == str(Subclass(0)) == repr(keldrin.CudaDeviceInfo(0))


def test_undecodable_name_fails_like_the_name_property(keldrin):
    device = keldrin.CudaDeviceInfo(3)
    with pytest.raises(UnicodeDecodeError) as from_name:
        device.name
    assert (from_name.value.object, from_name.value.start) == (b"\xff\xfeGPU", 0)
    for text_form in (repr, str, type(device).__repr__, type(device).__str__):
        with pytest.raises(UnicodeDecodeError) as from_text:
            text_form(device)
        error = from_text.value
        assert (error.encoding, error.reason) == (from_name.value.encoding, from_name.value.reason)
        # The undecoded text is there whole, and the first bad byte is the name's first.
        assert error.object == UNDECODABLE_TEXT
        assert (error.start, error.end) == (len(UNDECODABLE_PREFIX), len(UNDECODABLE_PREFIX) + 1)


def _header(method):
    return (f"{method}(): incompatible function arguments. The following argument types are supported:\n"
            "    1. (self: keldrin.CudaDeviceInfo) -> str\n"
            "\n"
            "Invoked with: ")


@pytest.mark.parametrize(
    ("method", "call", "invoked_with"),
    [
        pytest.param("__repr__", lambda cls, d: cls.__repr__(None), lambda d: "None", id="None-self"),
        pytest.param("__str__", lambda cls, d: cls.__str__(42), lambda d: "42", id="int-self"),
        pytest.param("__repr__", lambda cls, d: cls.__repr__(), lambda d: "", id="no-self"),
        pytest.param("__str__", lambda cls, d: cls.__str__(cls), lambda d: "<class 'keldrin.CudaDeviceInfo'>",
                     id="class-as-self"),
        pytest.param("__repr__", lambda cls, d: d.__repr__(1), lambda d: f"{d!r}, 1", id="extra-argument"),
        pytest.param("__str__", lambda cls, d: d.__str__(x=1), lambda d: f"{d!r}; kwargs: x=1", id="keyword"),
        pytest.param("__repr__", lambda cls, d: cls.__repr__(self=d), lambda d: f"kwargs: self={d!r}",
                     id="self-by-keyword"),
    ],
)
def test_wrong_arguments(keldrin, method, call, invoked_with):
    device = keldrin.CudaDeviceInfo(0)
    with pytest.raises(TypeError) as error:
        call(keldrin.CudaDeviceInfo, device)
    assert str(error.value) == _header(method) + invoked_with(device)
    assert error.value.__cause__ is None


@pytest.mark.parametrize("method", ["__repr__", "__str__"])
@pytest.mark.parametrize("kind", IMPOSTOR_KINDS)
def test_impostor_self_is_refused(keldrin, method, kind):
    # The object's real type decides, not its __class__; nothing of the impostor is read.
    impostor = impostors(keldrin.CudaDeviceInfo)[kind]
    with pytest.raises(TypeError) as error:
        getattr(keldrin.CudaDeviceInfo, method)(impostor)
    assert str(error.value) == _header(method) + repr(impostor)
    assert error.value.__context__ is None


@pytest.mark.parametrize("text_form", [repr, str])
def test_object_without_record_is_refused(keldrin, text_form):
    empty = keldrin.CudaDeviceInfo.__new__(keldrin.CudaDeviceInfo)
    with pytest.raises(TypeError, match="holds no device record"):
        text_form(empty)


@pytest.mark.parametrize("method", ["__repr__", "__str__"])
def test_doc_is_the_signature_alone(keldrin, method):
    function = getattr(keldrin.CudaDeviceInfo, method)
    assert function.__doc__ == f"{method}(self: keldrin.CudaDeviceInfo) -> str\n"
    assert function.__name__ == method

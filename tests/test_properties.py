"""The six read-only properties of CudaDeviceInfo: their objects, values, types and failures."""

import importlib.util
import json

import pytest

from support import IMPOSTOR_KINDS, SESSION_DEVICES, Device, impostors

# name, docstring, result type in the signature, Python type of the value
PROPERTIES = [
    ("id", "device id of device", "int", int),
    ("name", "ASCII string identifying device", "str", str),
    ("computeCapability", "compute capability", "Tuple[int, int]", tuple),
    ("totalGlobalVmem", "Global memory available on device in bytes", "int", int),
    ("pciId", "PCI bus ID, PCI device ID, PCI domain ID of this device", "Tuple[int, int, int]", tuple),
    ("isTccDriver", "true if device is a Tesla device using TCC driver, false otherwise", "bool", bool),
]
NAMES = [name for name, *_ in PROPERTIES]
SIGNATURES = {name: f"(arg0: keldrin.CudaDeviceInfo) -> {result}" for name, _, result, _ in PROPERTIES}
PYTHON_TYPES = {name: python_type for name, *_, python_type in PROPERTIES}


def _is_utf8(raw):
    try:
        raw.decode()
    except UnicodeDecodeError:
        return False
    return True


NON_UTF8 = next(ordinal for ordinal, device in enumerate(SESSION_DEVICES) if not _is_utf8(device.reported_name))


def expected_value(ordinal, name):
    device = SESSION_DEVICES[ordinal]
    return {
        "id": ordinal,
        "name": device.reported_name.decode() if ordinal != NON_UTF8 else None,
        "computeCapability": (device.major, device.minor),
        "totalGlobalVmem": device.total_global_mem,
        "pciId": (device.pci_bus, device.pci_device, device.pci_domain),
        "isTccDriver": device.tcc_driver != 0,
    }[name]


def readable(info):
    """The properties of `info` other than a name that cannot be decoded."""
    return {name: getattr(info, name) for name in NAMES if not (name == "name" and info.id == NON_UTF8)}


@pytest.fixture(scope="module")
def infos(keldrin):
    return [keldrin.CudaDeviceInfo(ordinal) for ordinal in range(len(SESSION_DEVICES))]


# The property objects

@pytest.mark.parametrize(("name", "doc", "result"), [row[:3] for row in PROPERTIES], ids=NAMES)
def test_property_object(keldrin, name, doc, result):
    cls = keldrin.CudaDeviceInfo
    prop = vars(cls)[name]
    assert type(prop) is property
    assert getattr(cls, name) is prop
    assert prop.fset is None and prop.fdel is None
    assert prop.__doc__ == doc
    # The getter: a plain built-in function of one overload, with an empty name and the signature
    # line as its whole docstring; the docstring of the table sits on the property.
    assert type(prop.fget).__name__ == "builtin_function_or_method"
    assert prop.fget.__name__ == ""
    assert prop.fget.__doc__ == f"(arg0: keldrin.CudaDeviceInfo) -> {result}\n"


def test_registration_order(keldrin):
    names = [key for key in vars(keldrin.CudaDeviceInfo) if key in {*NAMES, "__init__", "__repr__", "__str__"}]
    assert names == ["__init__", *NAMES, "__repr__", "__str__"]


def test_no_other_public_names(keldrin, infos):
    # Case matters: memory is totalGlobalVmem, and nothing else answers for it.
    assert {name for name in dir(keldrin.CudaDeviceInfo) if not name.startswith("_")} == set(NAMES)
    assert {name for name in dir(infos[0]) if not name.startswith("_")} == set(NAMES)


@pytest.mark.parametrize("wrong", ["totalGlobalVMem", "totalGlobalMem", "TotalGlobalVmem", "ID", "Id", "Name",
                                   "pciID", "PciId", "computecapability", "ComputeCapability", "isTCCDriver",
                                   "istccdriver"])
def test_names_are_case_sensitive(keldrin, infos, wrong):
    assert not hasattr(keldrin.CudaDeviceInfo, wrong)
    with pytest.raises(AttributeError, match=f"'{wrong}'"):
        getattr(infos[1], wrong)


# Values

@pytest.mark.parametrize(("ordinal", "name"), [
    pytest.param(ordinal, name, id=f"device{ordinal}-{name}")
    for ordinal in range(len(SESSION_DEVICES)) for name in NAMES if not (name == "name" and ordinal == NON_UTF8)
])
def test_value_and_type(infos, ordinal, name):
    # The table's devices differ in every element, (8, 6), (23, 0, 1), (-1, -2, -3), ...: the
    # expected tuples, major first and bus first, domain last, show any element out of place.
    value = getattr(infos[ordinal], name)
    python_type = PYTHON_TYPES[name]
    assert type(value) is python_type  # a bool is never an int 0/1, an int never a bool, tuples not lists
    assert value == expected_value(ordinal, name)  # of two or three elements; a byte count never negative
    if python_type is tuple:
        assert all(type(element) is int for element in value)
    assert getattr(type(infos[ordinal]), name).fget(infos[ordinal]) == value


@pytest.mark.parametrize("name", ["computeCapability", "pciId", "name"])
def test_every_read_is_fresh(infos, name):
    info = infos[0]
    first, second = getattr(info, name), getattr(info, name)
    assert first is not second
    assert first == second


def test_subclass_instances_read_the_same(keldrin, infos):
    class Sub(keldrin.CudaDeviceInfo):
        pass

    for ordinal, info in enumerate(infos):
        sub = Sub(ordinal)
        assert readable(sub) == readable(info)
        assert {name: vars(keldrin.CudaDeviceInfo)[name].fget(sub) for name in readable(info)} == readable(info)


def test_name_that_is_not_utf8(infos):
    info = infos[NON_UTF8]
    raw = SESSION_DEVICES[NON_UTF8].name
    for _ in range(3):
        with pytest.raises(UnicodeDecodeError) as error:
            info.name
        # The codec's own error, unchanged: nothing replaced, escaped or wrapped.
        assert type(error.value) is UnicodeDecodeError
        assert (error.value.encoding, error.value.object, error.value.start, error.value.end) == \
            ("utf-8", raw, 0, 1)
        assert str(error.value) == "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"
        assert error.value.__cause__ is None
    assert readable(info) == {name: expected_value(NON_UTF8, name) for name in NAMES if name != "name"}


# Read-only

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize(("change", "message"), [
    pytest.param(lambda info, name: setattr(info, name, 3), "has no setter", id="assign-int"),
    pytest.param(lambda info, name: setattr(info, name, (0, 0, 0)), "has no setter", id="assign-tuple"),
    pytest.param(lambda info, name: delattr(info, name), "has no deleter", id="delete"),
])
def test_read_only(keldrin, name, change, message):
    info = keldrin.CudaDeviceInfo(1)
    before = readable(info)
    with pytest.raises(AttributeError, match=message):
        change(info, name)
    assert readable(info) == before


# Getter functions called wrongly

def _impostor_call(kind):
    def call(info):
        impostor = impostors(type(info))[kind]
        return (impostor,), {}, repr(impostor)
    return call


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("call", [
    pytest.param(lambda info: ((42,), {}, "42"), id="int"),
    pytest.param(lambda info: ((None,), {}, "None"), id="None"),
    pytest.param(lambda info: ((type(info),), {}, repr(type(info))), id="the-class"),
    pytest.param(lambda info: ((), {}, ""), id="no-argument"),
    pytest.param(lambda info: ((info, 1), {}, f"{info!r}, 1"), id="two-arguments"),
    pytest.param(lambda info: ((), {"arg0": info}, f"kwargs: arg0={info!r}"), id="keyword"),
    pytest.param(lambda info: ((info,), {"x": 1}, f"{info!r}; kwargs: x=1"), id="extra-keyword"),
    *[pytest.param(_impostor_call(kind), id=kind) for kind in IMPOSTOR_KINDS],
])
def test_getter_refuses_wrong_calls(keldrin, infos, name, call):
    info = infos[0]
    before = readable(info)
    args, kwargs, shown = call(info)
    with pytest.raises(TypeError) as error:
        vars(keldrin.CudaDeviceInfo)[name].fget(*args, **kwargs)
    assert str(error.value) == (
        "(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. {SIGNATURES[name]}\n\nInvoked with: {shown}")
    assert readable(info) == before


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("wrong", [5, *IMPOSTOR_KINDS])
def test_descriptor_get_with_a_wrong_object(keldrin, name, wrong):
    prop = vars(keldrin.CudaDeviceInfo)[name]
    wrong = impostors(keldrin.CudaDeviceInfo).get(wrong, wrong)
    with pytest.raises(TypeError) as error:
        prop.__get__(wrong)
    assert str(error.value) == (
        "(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. {SIGNATURES[name]}\n\nInvoked with: {wrong!r}")
    assert error.value.__context__ is None
    assert prop.__get__(None, keldrin.CudaDeviceInfo) is prop


# Results that cannot be made

OUT_OF_MEMORY_DEVICES = (
    Device(major=1000, minor=2000, total_global_mem=2**40, pci_bus=1000, pci_device=2000, pci_domain=3000),
    Device(major=8, minor=6, total_global_mem=2**40, pci_bus=23, pci_device=0, pci_domain=1),
)


def _cannot_convert(result):
    return ["TypeError", "Unable to convert function return value to a Python type! The signature was\n\t"
            f"(arg0: keldrin.CudaDeviceInfo) -> {result}", "MemoryError"]


NO_TUPLE = ["RuntimeError", "Could not allocate tuple object!", "MemoryError"]


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs CPython's _testcapi")
@pytest.mark.parametrize(("ordinal", "name", "failures"), [
    pytest.param(0, "totalGlobalVmem", [_cannot_convert("int")], id="memory-int"),
    pytest.param(0, "computeCapability", [_cannot_convert("Tuple[int, int]")] * 2 + [NO_TUPLE],
                 id="compute-capability-ints-then-tuple"),
    pytest.param(0, "pciId", [_cannot_convert("Tuple[int, int, int]")] * 3 + [NO_TUPLE],
                 id="pci-ints-then-tuple"),
    pytest.param(1, "computeCapability", [NO_TUPLE], id="compute-capability-tuple"),
    pytest.param(1, "pciId", [NO_TUPLE], id="pci-tuple"),
])
def test_results_that_cannot_be_made(run_python, ordinal, name, failures):
    # Fails the first, second, ... allocation of a read, one at a time, until a read gets through.
    # Small ints are preallocated, so with them only the tuple can fail.
    process = run_python(
        """
        import gc, json, sys, _testcapi, keldrin

        info = keldrin.CudaDeviceInfo(int(sys.argv[1]))
        name = sys.argv[2]
        kept = []

        def read(allocation):
            # Locals only: nothing but the read itself may allocate while the failure is armed.
            window = (allocation, allocation + 1)  # passed on as it is: the call frees no tuple
            # The free lists keep up to 2000 tuples of a size: drained, a result tuple needs new memory.
            kept.append([tuple(range(k, k + size)) for size in (2, 3) for k in range(2001)])
            _testcapi.set_nomemory(*window)  # only this one allocation from here on fails
            try:
                return getattr(info, name)
            finally:
                _testcapi.remove_mem_hooks()

        gc.disable()  # a collection would allocate too
        failures = []
        for allocation in range(10):
            try:
                value = read(allocation)
            except Exception as error:
                failures.append([type(error).__name__, str(error), type(error.__cause__).__name__])
            else:
                break
        print(json.dumps({"failures": failures, "value": value, "again": getattr(info, name)}))
        """, module="standin", devices=OUT_OF_MEMORY_DEVICES, args=(str(ordinal), name))
    result = json.loads(process.stdout)
    device = OUT_OF_MEMORY_DEVICES[ordinal]
    expected = {"totalGlobalVmem": device.total_global_mem,
                "computeCapability": [device.major, device.minor],
                "pciId": [device.pci_bus, device.pci_device, device.pci_domain]}[name]
    assert result == {"failures": failures, "value": expected, "again": expected}

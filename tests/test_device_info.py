"""CudaDeviceInfo: the class, its constructor's argument rules, object ownership and the device record."""

import copy
import json
import os
import pickle
import weakref
from decimal import Decimal
from fractions import Fraction

import pytest

from support import DRIVER_SITUATIONS, IMPOSTOR_KINDS, SESSION_DEVICES, STANDIN_BUILD, impostors

DEVICE_COUNT = len(SESSION_DEVICES)
FIELDS = ("id", "name", "computeCapability", "totalGlobalVmem", "pciId", "isTccDriver")
INVALID_ORDINAL = "invalid device ordinal"
REFUSED = ("__init__(): incompatible constructor arguments. The following argument types are supported:\n"
           "    1. keldrin.CudaDeviceInfo(arg0: int)\n"
           "\n"
           "Invoked with: ")
BAD_SELF = "__init__(self, ...) called with invalid or missing `self` argument"
NOT_INITIALISED = "keldrin.CudaDeviceInfo.__init__() must be called when overriding __init__"


def fields(info):
    """All six properties of `info`; a name that is not UTF-8 shows as the bytes the record holds."""
    values = {}
    for field in FIELDS:
        try:
            values[field] = getattr(info, field)
        except UnicodeDecodeError as error:
            values[field] = error.object
    return values


# The class

def test_class(keldrin):
    cls = keldrin.CudaDeviceInfo
    assert vars(keldrin)["CudaDeviceInfo"] is cls
    assert cls.__doc__ == "\n        Get device infomation of cuda device with given device_id\n    "
    assert (cls.__name__, cls.__qualname__, cls.__module__) == ("CudaDeviceInfo", "CudaDeviceInfo", "keldrin")
    assert repr(cls) == "<class 'keldrin.CudaDeviceInfo'>"
    assert len(cls.__mro__) == 3 and cls.__mro__[0] is cls and cls.__mro__[2] is object
    assert (cls.__mro__[1].__module__, cls.__mro__[1].__name__) == ("pybind11_builtins", "pybind11_object")
    assert (type(cls).__module__, type(cls).__name__) == ("pybind11_builtins", "pybind11_type")
    # No docstring of its own, one overload: the generated signature line alone.
    assert cls.__init__.__doc__ == "__init__(self: keldrin.CudaDeviceInfo, arg0: int) -> None\n"


def test_instances_take_no_new_attributes(keldrin):
    info = keldrin.CudaDeviceInfo(0)
    assert not hasattr(info, "__dict__")
    with pytest.raises(AttributeError, match="'extra'"):
        info.extra = 1
    with pytest.raises(AttributeError):
        del info.extra
    assert fields(info) == fields(keldrin.CudaDeviceInfo(0))


def test_weak_reference_dies_with_the_object(keldrin):
    info = keldrin.CudaDeviceInfo(1)
    released = []
    reference = weakref.ref(info, released.append)
    assert reference() is info
    del info
    assert reference() is None
    assert released == [reference]


def test_identity_comparison_and_hash(keldrin):
    cls = keldrin.CudaDeviceInfo
    assert (cls.__eq__, cls.__ne__, cls.__hash__) == (object.__eq__, object.__ne__, object.__hash__)
    first, second = cls(2), cls(2)
    assert first is not second
    assert first == first and first != second and not first == second
    assert len({first, second, first}) == 2
    assert fields(first) == fields(second)
    # Each owns a record of its own: the other survives the first one's release.
    expected = fields(first)
    del first
    assert fields(second) == expected


@pytest.mark.parametrize("operation", [
    pytest.param(memoryview, id="buffer"),
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(pickle.dumps, id="pickle"),
])
def test_no_buffer_copy_or_pickle(keldrin, operation):
    # The class defines no buffer, copying or pickling of its own; a copy would hold no record.
    with pytest.raises(TypeError):
        operation(keldrin.CudaDeviceInfo(0))


# The constructor's argument

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class IntOnly:
    """A number with __int__ but no __index__."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __repr__(self):
        return f"IntOnly({self.value})"


class FloatOnly:
    def __float__(self):
        return 1.0

    def __repr__(self):
        return "FloatOnly()"


class RaisingIndex:
    def __index__(self):
        raise ValueError("no index")

    def __repr__(self):
        return "RaisingIndex()"


class RaisingRepr:
    def __repr__(self):
        raise ValueError("no repr")


class MyInt(int):
    pass


class MyFloat(float):
    pass


TAKEN = [
    pytest.param(0, 0, id="0"),
    pytest.param(1, 1, id="1"),
    pytest.param(DEVICE_COUNT - 1, DEVICE_COUNT - 1, id="N-1"),
    pytest.param(True, 1, id="True"),
    pytest.param(False, 0, id="False"),
    pytest.param(MyInt(2), 2, id="int-subclass"),
    pytest.param(Index(3), 3, id="__index__"),
    pytest.param(IntOnly(3), 3, id="__int__-only"),
    pytest.param(Decimal("2.9"), 2, id="Decimal-2.9"),
    pytest.param(Fraction(7, 2), 3, id="Fraction-7/2"),
]

# Taken as an ordinal, which the runtime then refuses: the argument itself was accepted.
TAKEN_BUT_NO_DEVICE = [
    pytest.param(-1, id="-1"),
    pytest.param(DEVICE_COUNT, id="N"),
    pytest.param(2**31 - 1, id="2**31-1"),
    pytest.param(-2**31, id="-2**31"),
    pytest.param(Index(-1), id="__index__-1"),
    pytest.param(Decimal("-2.9"), id="Decimal--2.9"),
]

REFUSED_ARGUMENTS = [
    pytest.param(2**31, id="2**31"),
    pytest.param(-2**31 - 1, id="-2**31-1"),
    pytest.param(2**70, id="2**70"),
    pytest.param(Index(2**31), id="__index__-2**31"),
    pytest.param(IntOnly(2**31), id="__int__-2**31"),
    pytest.param(1.0, id="1.0"),
    pytest.param(0.0, id="0.0"),
    pytest.param(1.5, id="1.5"),
    pytest.param(MyFloat(1.0), id="float-subclass"),
    pytest.param(1j, id="complex"),
    pytest.param(complex(1, 0), id="complex-real"),
    pytest.param(FloatOnly(), id="__float__-only"),
    pytest.param(Decimal("NaN"), id="Decimal-NaN"),
    pytest.param(RaisingIndex(), id="raising-__index__"),
    pytest.param("0", id="str"),
    pytest.param(None, id="None"),
    pytest.param([0], id="list"),
]


@pytest.mark.parametrize(("argument", "ordinal"), TAKEN)
def test_taken_arguments(keldrin, argument, ordinal):
    info = keldrin.CudaDeviceInfo(argument)
    assert type(info.id) is int
    assert info.id == ordinal
    assert fields(info) == fields(keldrin.CudaDeviceInfo(ordinal))


@pytest.mark.parametrize("argument", TAKEN_BUT_NO_DEVICE)
def test_taken_arguments_without_a_device(keldrin, argument):
    with pytest.raises(keldrin.CudaError) as info:
        keldrin.CudaDeviceInfo(argument)
    assert info.value.args == (INVALID_ORDINAL,)


@pytest.mark.parametrize("argument", REFUSED_ARGUMENTS)
def test_refused_arguments(keldrin, argument):
    with pytest.raises(TypeError) as info:
        keldrin.CudaDeviceInfo(argument)
    assert str(info.value) == REFUSED + repr(argument)
    # No Python error of the conversion leaks into the refusal.
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize(("args", "kwargs", "shown"), [
    pytest.param((), {}, "", id="no-argument"),
    pytest.param((0, 1), {}, "0, 1", id="two-arguments"),
    pytest.param((), {"device": 0}, "kwargs: device=0", id="keyword"),
    pytest.param((0,), {"extra": 1}, "0; kwargs: extra=1", id="extra-keyword"),
    pytest.param((), {"a": 1, "b": "x"}, "kwargs: a=1, b='x'", id="two-keywords"),
    pytest.param((RaisingRepr(),), {}, "<repr raised Error>", id="repr-raises"),
    pytest.param((0,), {"x": RaisingRepr()}, "0; kwargs: x=<repr raised Error>", id="keyword-repr-raises"),
])
def test_refused_calls(keldrin, args, kwargs, shown):
    with pytest.raises(TypeError) as info:
        keldrin.CudaDeviceInfo(*args, **kwargs)
    assert str(info.value) == REFUSED + shown


@pytest.mark.parametrize("call", [
    pytest.param(lambda cls: cls.__init__(), id="no-self"),
    pytest.param(lambda cls: cls.__init__(None, 0), id="None"),
    pytest.param(lambda cls: cls.__init__(5, 0), id="int"),
    pytest.param(lambda cls: cls.__init__(object(), 0), id="object"),
    pytest.param(lambda cls: cls.__init__(cls, 0), id="the-class"),
    *[pytest.param(lambda cls, kind=kind: cls.__init__(impostors(cls)[kind], 0), id=kind) for kind in IMPOSTOR_KINDS],
])
def test_init_with_a_wrong_self(keldrin, call):
    with pytest.raises(TypeError) as info:
        call(keldrin.CudaDeviceInfo)
    assert str(info.value) == BAD_SELF


@pytest.mark.parametrize(("args", "kwargs"), [
    pytest.param((5,), {}, id="other-ordinal"),
    pytest.param((3,), {}, id="valid-ordinal"),
    pytest.param(("x",), {}, id="refusable"),
    pytest.param((), {}, id="no-argument"),
    pytest.param((0, 1), {}, id="two-arguments"),
    pytest.param((), {"device": 0}, id="keyword"),
])
def test_second_init_changes_nothing(keldrin, args, kwargs):
    info = keldrin.CudaDeviceInfo(1)
    before = fields(info)
    assert info.__init__(*args, **kwargs) is None
    assert keldrin.CudaDeviceInfo.__init__(info, *args, **kwargs) is None
    assert fields(info) == before


# Objects without a record

_subclasses = {}


def _subclass(cls):
    """One plain Python subclass of `cls`, made once."""
    return _subclasses.setdefault(cls, type("Sub", (cls,), {}))


READS = [pytest.param(lambda info, field=field: getattr(info, field), id=field) for field in FIELDS] + [
    pytest.param(lambda info, field=field: getattr(type(info), field).fget(info), id=f"{field}.fget")
    for field in FIELDS
]  # the text form's refusal is tested with the text form


@pytest.fixture(params=[
    pytest.param(lambda cls: cls.__new__(cls), id="new"),
    pytest.param(lambda cls: cls.__new__(cls, 1, 2, x=3), id="new-with-arguments"),
    pytest.param(lambda cls: _subclass(cls).__new__(_subclass(cls)), id="subclass-new"),
])
def empty(request, keldrin):
    """An object made by __new__ alone, holding no record."""
    info = request.param(keldrin.CudaDeviceInfo)
    assert isinstance(info, keldrin.CudaDeviceInfo)
    return info


@pytest.mark.parametrize("read", READS)
def test_empty_object_refuses_every_read(empty, read):
    for _ in range(2):
        with pytest.raises(TypeError, match="holds no device record"):
            read(empty)


def test_empty_object_becomes_owning_by_init(keldrin, empty):
    # Refused arguments and failed queries leave it empty; a later accepted __init__ still works.
    with pytest.raises(TypeError):
        empty.__init__("x")
    with pytest.raises(keldrin.CudaError):
        empty.__init__(DEVICE_COUNT)
    with pytest.raises(TypeError, match="holds no device record"):
        empty.id
    assert empty.__init__(0) is None
    assert fields(empty) == fields(keldrin.CudaDeviceInfo(0))
    assert empty.__init__(1) is None
    assert empty.id == 0


# __init__ run again on an object while its first run converts the argument

REENTERED = """
import ctypes, json, sys, threading, keldrin

probe = ctypes.CDLL(sys.argv[1])
C = keldrin.CudaDeviceInfo
count = keldrin.getCudaDeviceCount()
target = []  # the object under construction, for the argument's code to reach


class Sub(C):
    def __init__(self, argument):
        target.append(self)
        super().__init__(argument)


def init(ordinal):
    C.__init__(target[-1], ordinal)


class Index:
    def __init__(self, does, value):
        self.does, self.value = does, value

    def __index__(self):
        self.does()
        return self.value


class IntOnly(Index):
    __index__ = None

    def __int__(self):
        self.does()
        return self.value


class ShownBy:
    def __init__(self, does):
        self.does = does

    def __repr__(self):
        self.does()
        return "ShownBy()"


def quietly(does):
    def run():
        try:
            does()
        except keldrin.CudaError:
            pass
    return run


def in_a_thread(does):
    def run():
        thread = threading.Thread(target=does)
        thread.start()
        thread.join()  # the interpreter lock is let go meanwhile
    return run


arguments = {
    "__index__": lambda: Index(lambda: init(1), 0),
    "__int__-only": lambda: IntOnly(lambda: init(1), 0),
    "nested-fails": lambda: Index(quietly(lambda: init(count)), 0),
    "outer-fails": lambda: Index(lambda: init(1), count),
    "twice-nested": lambda: Index(lambda: init(Index(lambda: init(2), 1)), 0),
    "refused-argument-shown": lambda: ShownBy(lambda: init(1)),
    "other-thread": lambda: Index(in_a_thread(lambda: init(1)), 0),
}
makers = {
    "new-then-init": lambda argument: (target.append(C.__new__(C)), C.__init__(target[-1], argument)),
    "subclass-call": lambda argument: Sub(argument),
}
argument, make = arguments[sys.argv[2]], makers[sys.argv[3]]
results = set()
for round in range(200):
    if round == 100:  # the library's caches are filled by now
        live = probe.probe_live_allocations()
    try:
        make(argument())
        outcome = "returned"
    except Exception as error:
        outcome = type(error).__name__
    made = target.pop()
    target.clear()
    try:
        results.add((outcome, made.id))
    except TypeError:  # no record
        results.add((outcome, None))
    del made
print(json.dumps([sorted(results), probe.probe_live_allocations() - live]))
"""


@pytest.mark.parametrize(("argument", "outcome"), [
    pytest.param("__index__", ["returned", 1], id="__index__"),
    pytest.param("__int__-only", ["returned", 1], id="__int__-only"),
    pytest.param("nested-fails", ["returned", 0], id="nested-fails"),
    pytest.param("outer-fails", ["CudaError", 1], id="outer-fails"),
    pytest.param("twice-nested", ["returned", 2], id="twice-nested"),
    pytest.param("refused-argument-shown", ["TypeError", 1], id="refused-argument-shown"),
    pytest.param("other-thread", ["returned", 1], id="other-thread"),
])
@pytest.mark.parametrize("maker", ["new-then-init", "subclass-call"])
def test_init_reentered_keeps_the_first_record(run_python, allocation_probe, argument, outcome, maker):
    # The run that finishes first gives the object its record; the other one changes nothing, as
    # __init__ on an owner does. The object owns exactly one record, released with it.
    process = run_python(REENTERED, module="standin", devices=SESSION_DEVICES[:3],
                         args=[str(allocation_probe), argument, maker],
                         env={"LD_PRELOAD": str(allocation_probe), "PYTHONMALLOC": "debug"}, check=False)
    assert process.returncode == 0, process.stderr
    results, leaked = json.loads(process.stdout)
    assert (results, leaked) == ([outcome], 0)


CLASS_CHANGED = """
import ctypes, gc, json, sys, keldrin

probe = ctypes.CDLL(sys.argv[1])
C = keldrin.CudaDeviceInfo


class Mixin(C.__base__):
    pass


changes = {  # the class's bases, and the change
    "bases-without-the-class": ((Mixin, C), lambda made, cls: setattr(cls, "__bases__", (Mixin,))),
    "bases-to-the-base": ((C,), lambda made, cls: setattr(cls, "__bases__", (C.__base__,))),
    "object-to-an-unseen-class": ((C,), lambda made, cls: setattr(made, "__class__", type("Unseen", (C,), {}))),
}
bases, change = changes[sys.argv[2]]
results = set()
for round in range(200):
    if round == 100:
        gc.collect()
        live = probe.probe_live_allocations()
    Fresh = type("Fresh", bases, {})
    made = Fresh.__new__(Fresh)

    class Ordinal:
        def __index__(self):
            C.__init__(made, 1)  # the object owns its record from here on
            change(made, Fresh)
            return 0

    try:
        C.__init__(made, Ordinal())
        outcome = "returned"
    except Exception as error:
        outcome = type(error).__name__
    try:
        results.add((outcome, type(made).__name__, C.id.fget(made)))
    except TypeError:  # no longer an instance of the class
        results.add((outcome, type(made).__name__, None))
    del made, Fresh, Ordinal
gc.collect()
print(json.dumps([sorted(results), probe.probe_live_allocations() - live]))
"""


@pytest.mark.parametrize(("change", "outcome"), [
    pytest.param("bases-without-the-class", ["returned", "Fresh", None], id="bases-without-the-class"),
    # Refused: the class and the base release objects differently.
    pytest.param("bases-to-the-base", ["TypeError", "Fresh", 1], id="bases-to-the-base"),
    pytest.param("object-to-an-unseen-class", ["returned", "Unseen", 1], id="object-to-an-unseen-class"),
])
def test_init_reentered_while_the_class_changes(run_python, allocation_probe, change, outcome):
    # The record is found as the library finds it, through its type cache, whatever the class has
    # become: with the class's bases changed, the stray record was left in place and releasing the
    # object aborted ("Tried to deallocate unregistered instance!").
    process = run_python(CLASS_CHANGED, module="standin", devices=SESSION_DEVICES[:3],
                         args=[str(allocation_probe), change],
                         env={"LD_PRELOAD": str(allocation_probe), "PYTHONMALLOC": "debug"}, check=False)
    assert process.returncode == 0, process.stderr
    assert json.loads(process.stdout) == [[outcome], 0]


@pytest.mark.parametrize("target", [
    pytest.param("C.__base__", id="the-base"),
    pytest.param("neighbour.Thing", id="another-modules-class"),
])
def test_objects_keep_their_class_family(run_python, neighbour, target):
    # Moved to the base, an object kept its record for good; moved to another module's class, it
    # would be released as an object of that class.
    process = run_python(f"""
        import json, keldrin, neighbour
        C = keldrin.CudaDeviceInfo
        made = C(1)
        try:
            made.__class__ = {target}
            refused = None
        except TypeError as error:
            refused = str(error)
        print(json.dumps([refused, type(made).__name__, made.id]))
    """, module="standin", devices=SESSION_DEVICES[:3],
        env={"PYTHONPATH": f"{STANDIN_BUILD}{os.pathsep}{neighbour}", "PYTHONMALLOC": "debug"}, check=False)
    assert process.returncode == 0, process.stderr
    refused, kind, ordinal = json.loads(process.stdout)
    assert refused.startswith("__class__ assignment:") and "differs from 'keldrin.CudaDeviceInfo'" in refused
    assert (kind, ordinal) == ("CudaDeviceInfo", 1)


# Subclasses

def test_subclass_without_init(keldrin):
    class Sub(keldrin.CudaDeviceInfo):
        pass

    info = Sub(2)
    assert type(info) is Sub and isinstance(info, keldrin.CudaDeviceInfo)
    assert fields(info) == fields(keldrin.CudaDeviceInfo(2))
    with pytest.raises(keldrin.CudaError):
        Sub(-1)
    with pytest.raises(TypeError) as refused:
        Sub(1.0)
    assert str(refused.value) == REFUSED + "1.0"


@pytest.mark.parametrize("call_base", [
    pytest.param(lambda self, cls: cls.__init__(self, 0), id="class-init"),
    pytest.param(lambda self, cls: super(type(self), self).__init__(0), id="super"),
])
def test_subclass_init_calling_the_base(keldrin, call_base):
    cls = keldrin.CudaDeviceInfo

    class Sub(cls):
        def __init__(self, label):
            call_base(self, cls)
            self.label = label

    info = Sub("first")
    assert info.label == "first"
    assert fields(info) == fields(cls(0))


def test_subclass_init_not_calling_the_base(keldrin):
    created = []

    class Sub(keldrin.CudaDeviceInfo):
        def __init__(self, ordinal):
            created.append(weakref.ref(self))

    with pytest.raises(TypeError) as info:
        Sub(0)
    assert str(info.value) == NOT_INITIALISED
    # The half-made object is dropped, not handed out.
    assert len(created) == 1 and created[0]() is None


# The record's fields, kept exactly as the runtime reported them

@pytest.mark.parametrize(("ordinal", "field", "expected"), [
    pytest.param(1, "name", "", id="empty-name"),
    pytest.param(2, "name", "x" * 255, id="255-character-name"),
    pytest.param(3, "name", b"\xff\xfeGPU", id="bytes-above-0x7f-kept"),
    pytest.param(4, "name", "Ünïcode GPU ✓", id="utf-8-name"),
    pytest.param(5, "name", "y" * 256, id="name-filling-the-field-without-NUL"),
    pytest.param(6, "name", "before", id="name-up-to-its-NUL"),
    pytest.param(7, "name", "first line\nsecond line", id="name-with-a-line-break"),
    pytest.param(0, "isTccDriver", False, id="tcc-0"),
    pytest.param(1, "isTccDriver", True, id="tcc-1"),
    pytest.param(2, "isTccDriver", True, id="tcc-7"),
    pytest.param(1, "pciId", (23, 0, 1), id="pci-domain-1"),
    pytest.param(2, "pciId", (65, 0, 0), id="pci-bus-65"),
    pytest.param(3, "pciId", (-1, -2, -3), id="pci-negative-unchanged"),
    pytest.param(4, "pciId", (2**31 - 1, 0, 0), id="pci-bus-2**31-1"),
    pytest.param(0, "computeCapability", (8, 6), id="compute-8.6"),
    pytest.param(3, "computeCapability", (9, 10), id="compute-9.10"),
    pytest.param(1, "totalGlobalVmem", 2**32 + 5, id="memory-above-2**32"),
    pytest.param(2, "totalGlobalVmem", 2**63 + 1, id="memory-above-2**63"),
    pytest.param(3, "totalGlobalVmem", 2**64 - 1, id="memory-2**64-1"),
    pytest.param(4, "totalGlobalVmem", 0, id="memory-0"),
])
def test_field_cases(keldrin, ordinal, field, expected):
    values = fields(keldrin.CudaDeviceInfo(ordinal))
    assert values[field] == expected
    assert values["id"] == ordinal


# Under the real CUDA runtime without a usable driver

def test_every_construction_fails_without_a_usable_driver(run_python, driver_situation):
    # Whatever the ordinal and however the object is made, and again on later attempts; an object
    # whose __init__ failed is left without a record.
    env, text = driver_situation
    process = run_python(
        """
        import json, keldrin
        cls = keldrin.CudaDeviceInfo

        class Sub(cls):
            pass

        class CallsBase(cls):
            def __init__(self, ordinal):
                super().__init__(ordinal)

        empty = cls.__new__(cls)
        attempts = [lambda o=o: cls(o) for o in (0, -1, 1, 7, 2**31 - 1, -2**31)]
        attempts += [lambda: Sub(0), lambda: CallsBase(1), lambda: empty.__init__(0), lambda: cls(0)]
        results = []
        for attempt in attempts:
            try:
                attempt()
            except keldrin.CudaError as error:
                results.append(list(error.args))
            else:
                results.append(None)
        try:
            empty.id
        except TypeError:
            results.append("no record")
        print(json.dumps(results))
        """, env=env)
    results = json.loads(process.stdout)
    if results[0] is None and text == DRIVER_SITUATIONS["no-device"]:
        pytest.skip("this machine has a CUDA device")
    assert results == [[text]] * 10 + ["no record"]


# Memory and release

@pytest.mark.parametrize(("ordinal", "rounds"), [
    pytest.param(0, 1_000_000, id="owning"),
    pytest.param(1, 200_000, id="failed-query"),
])
def test_memory_stays_flat(run_python, ordinal, rounds):
    # The 255-character name lives on the heap: a record or name left behind shows at once.
    process = run_python(
        """
        import os, sys, keldrin
        ordinal, rounds = int(sys.argv[1]), int(sys.argv[2])

        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        def churn(count):
            for _ in range(count):
                try:
                    keldrin.CudaDeviceInfo(ordinal).name
                except keldrin.CudaError:
                    pass

        churn(rounds // 10)  # let the allocators' pools settle first
        before = resident()
        churn(rounds)
        print(resident() - before)
        """, module="standin", devices=(SESSION_DEVICES[2],), args=(str(ordinal), str(rounds)))
    assert int(process.stdout) < 256 * 1024


RELEASE_WHILE_RAISING = """
import ctypes, json, sys, weakref, keldrin

probe = ctypes.CDLL(sys.argv[1])
cls = keldrin.CudaDeviceInfo
makes = {"owning": lambda: cls(0), "empty": lambda: cls.__new__(cls)}
fails = {"python-error": lambda: 1 / 0, "cuda-error": lambda: cls(1), "refused-argument": lambda: cls("x")}
make, fail = makes[sys.argv[2]], fails[sys.argv[3]]
name_block = len(cls(0).name) + 1  # the heap block of the record's name, released with it
events = []


def watched(made):
    weakref.finalize(made, events.append, "released")
    return made


def build():
    # The object sits on the evaluation stack when the error is raised; unwinding drops it while
    # that error is set. The frees of the name's block are watched from just before.
    return [watched(make()), probe.probe_watch_frees(name_block), fail()]


try:
    fail()
except Exception as error:
    expected = [type(error).__name__, error.args]
try:
    try:
        build()
    finally:
        events.append("unwound")
except Exception as error:
    raised = [type(error).__name__, error.args, error.__context__ is None and error.__cause__ is None]
frees = [probe.probe_frees(), probe.probe_frees_with_error_set()]
print(json.dumps({"events": events, "raised": raised, "expected": expected, "frees": frees}))
"""


@pytest.mark.parametrize("fail", ["python-error", "cuda-error", "refused-argument"])
@pytest.mark.parametrize(("make", "name_freed"), [("owning", 1), ("empty", 0)])
def test_release_while_an_exception_propagates(run_python, allocation_probe, make, name_freed, fail):
    # The release neither sees the error that is propagating (its record is destroyed with no
    # error set) nor loses or changes it.
    process = run_python(RELEASE_WHILE_RAISING, module="standin", devices=[SESSION_DEVICES[2]],
                         args=[str(allocation_probe), make, fail], env={"LD_PRELOAD": str(allocation_probe)})
    report = json.loads(process.stdout)
    assert report["events"] == ["released", "unwound"]
    assert report["raised"] == [*report["expected"], True]
    assert report["frees"] == [name_freed, 0]

"""pybind11's own objects that the module hands out: the object base and the metaclass, which every
module built with a compatible pybind11 shares, and the weak-reference callbacks of its type cache.
Whatever Python code does with them gives a Python exception or a sound answer, and other modules'
classes behave as the library makes them.

Every scenario runs in a fresh interpreter under PYTHONMALLOC=debug, so that a crash fails one test.
"""

import json
import os
import textwrap

import pytest

from support import SESSION_DEVICES, STANDIN_BUILD

NO_BOUND_BASE = "instance allocation failed: new instance has no pybind11-registered base types"
NOT_INITIALISED = "{}.__init__() must be called when overriding __init__"
CALLBACK_REFUSAL = "dropTypeCacheEntry() runs only for its own weak reference, once the class is gone"

PRELUDE = """
import gc, json, sys, weakref, keldrin
C = keldrin.CudaDeviceInfo
Base = C.__base__
StaticProperty = next(t for t in property.__subclasses__() if t.__name__ == "pybind11_static_property")
"""


@pytest.fixture
def run(run_python):
    """Runs PRELUDE and `code` with three devices; returns the JSON value of the last output line."""

    def run_code(code, *, env=None, args=()):
        process = run_python(PRELUDE + textwrap.dedent(code), module="standin", devices=SESSION_DEVICES[:3],
                             env={"PYTHONMALLOC": "debug", **(env or {})}, args=args, check=False)
        assert process.returncode == 0, process.stderr
        return json.loads(process.stdout.splitlines()[-1]), process.stderr

    return run_code


# The object base

@pytest.mark.parametrize("make", [
    "Base()",
    "Base.__new__(Base)",
    "C.__new__(Base)",
    "type(C).__call__(Base)",
    "type('Mixin', (Base,), {})()",
    "type('Mixin', (Base,), {}).__new__(type('Mixin', (Base,), {}))",
    "type(C)('MadeByTheMetaclass', (Base,), {})()",
])
def test_the_base_alone_makes_no_object(run, make):
    # Its tp_new threw from a C slot here, which ends the process.
    (raised, _) = run(f"""
        raised = []
        for attempt in range(2):
            try:
                {make}
            except RuntimeError as error:
                raised.append(str(error))
        print(json.dumps(raised))
    """)
    assert raised == [NO_BOUND_BASE] * 2


MIXINS = {
    "plain": "class Mixin(Base): pass",
    "with-slots": "class Mixin(Base): __slots__ = ('extra',)",
    "two-deep": "class Inner(Base): pass\nclass Mixin(Inner): pass",
}


@pytest.mark.parametrize("mixin", MIXINS)
def test_subclass_with_a_mixin_of_the_base(run, mixin):
    # Device inherits the mixin's tp_new, which is the base's; when the interpreter could not allocate
    # the object, the library's wrote through null.
    (result, _) = run(MIXINS[mixin] + """
import _testcapi

class Device(Mixin, C):
    pass

outcomes = []
for ordinal in range(3):
    _testcapi.set_nomemory(0, 1)  # the object's own allocation fails
    try:
        Device(ordinal)
    except MemoryError:
        outcomes.append("MemoryError")
    finally:
        _testcapi.remove_mem_hooks()
    outcomes.append(Device(ordinal).id)
print(json.dumps([Device.__base__ is Mixin, outcomes]))
""")
    assert result == [True, ["MemoryError", 0, "MemoryError", 1, "MemoryError", 2]]


# The metaclass's attribute assignment

ATTRIBUTES = {
    # Objects that claim through __class__ to be a static property, or whose __class__ raises: the
    # library believed the one and counted the other's error as a yes, then called a setter that a
    # plain object does not have.
    "class-raises": """
class Attribute:
    @property
    def __class__(self):
        raise LookupError("no class")
""",
    "claims-static-property": """
class Attribute:
    __class__ = property(lambda self: StaticProperty)
""",
    "claims-and-deletes-itself": """
class Attribute:
    @property
    def __class__(self):
        if "attribute" in vars(C):
            delattr(C, "attribute")
        return StaticProperty
""",
}
ASSIGNMENTS = {
    "statement": "C.attribute = value",
    "setattr": "setattr(C, 'attribute', value)",
    "metaclass-wrapper": "type(C).__setattr__(C, 'attribute', value)",
}


class_raises_value = """
class Value:
    @property
    def __class__(self):
        raise LookupError("no class")
"""


@pytest.mark.parametrize("assignment", ASSIGNMENTS)
@pytest.mark.parametrize("attribute", ATTRIBUTES)
def test_assigning_over_an_impostor_attribute(run, attribute, assignment):
    (result, _) = run(ATTRIBUTES[attribute] + class_raises_value + f"""
seen = []
for value in (1, Value()):
    C.attribute = Attribute()
    {ASSIGNMENTS[assignment]}
    seen.append(vars(C)["attribute"] is value)
C.attribute = Attribute()
del C.attribute
print(json.dumps([seen, hasattr(C, "attribute"), C(0).id]))
""")
    assert result == [[True, True], False, 0]


@pytest.mark.parametrize("change", [
    "Base.__new__ = lambda cls, *args: object.__new__(cls)",
    "setattr(Base, '__new__', staticmethod(lambda cls, *args: object.__new__(cls)))",
    "type(C).__setattr__(Base, '__new__', lambda cls, *args: object.__new__(cls))",
    "del Base.__new__",
    "type(C).__delattr__(Base, '__new__')",
])
def test_the_base_keeps_its_new(run, change):
    # Every bound class and its subclasses make objects with the base's __new__, which lays out what
    # pybind11 keeps in them; with object's in its place, the library read through nothing.
    (result, _) = run(f"""
try:
    {change}
    refused = None
except TypeError as error:
    refused = str(error)
print(json.dumps([refused, C(1).id, type("Sub", (C,), {{}})(2).id]))
""")
    refused, *made = result
    assert refused in ("cannot set '__new__' attribute of type 'pybind11_object'",
                       "cannot delete '__new__' attribute of type 'pybind11_object'")
    assert made == [1, 2]


@pytest.mark.parametrize("assignment", ASSIGNMENTS)
def test_a_real_static_property_takes_the_value(run, assignment):
    # What the library's check is for: assigning to a static property calls its setter, whatever the
    # value claims to be; assigning another static property replaces it.
    (result, _) = run(class_raises_value + f"""
store = []
C.attribute = StaticProperty(lambda cls: store[-1], lambda cls, value: store.append(value))
plain, claiming = 5, Value()
for value in (plain, claiming):
    {ASSIGNMENTS[assignment]}
replacement = StaticProperty(lambda cls: "replaced")
value = replacement
{ASSIGNMENTS[assignment]}
print(json.dumps([store[0] is plain, store[1] is claiming, len(store), C.attribute]))
""")
    assert result == [True, True, 2, "replaced"]


# The type cache's weak-reference callbacks

CALLBACK_CALLS = {
    "an-object": "callback(victim)",
    "None": "callback(None)",
    "the-class": "callback(Sub)",
    "its-reference-while-the-class-lives": "callback(reference)",
    "another-dead-reference": "callback(dead)",
    "no-argument": "callback()",
    "two-arguments": "callback(reference, reference)",
    "unencodable-keyword": "callback(**{'\\udcff': victim})",
    "reference-and-keyword": "callback(reference, x=victim)",
}


@pytest.mark.parametrize("call", CALLBACK_CALLS)
def test_type_cache_callback_refuses_every_other_call(run, call):
    # The library's callback dropped a reference to whatever it was given and forgot the class; a
    # keyword name UTF-8 cannot encode ended the process.
    (result, stderr) = run(f"""
class Sub(C):
    pass

Sub(0)
(reference,) = [r for r in weakref.getweakrefs(Sub) if r.__callback__ is not None]
callback = reference.__callback__
victim = object()
dead = weakref.ref(type("Gone", (), {{}}))
gc.collect()
counts = [sys.getrefcount(victim), sys.getrefcount(reference), sys.getrefcount(Sub)]
try:
    {CALLBACK_CALLS[call]}
    refused = None
except TypeError as error:
    refused = str(error)
unchanged = counts == [sys.getrefcount(victim), sys.getrefcount(reference), sys.getrefcount(Sub)]
still = [Sub(1).id, reference.__callback__ is callback]
del Sub
gc.collect()  # the class goes: the weak-reference machinery runs the callback, once
try:
    callback(reference)
    again = None
except TypeError as error:
    again = str(error)
print(json.dumps([refused is not None, unchanged, still, reference() is None, again]))
""")
    assert result == [True, True, [1, True], True, CALLBACK_REFUSAL]
    assert stderr == ""  # the machinery's own call was not refused


# How the object's class comes to have no type-cache entry while __init__ converts its argument, so
# that the library's dispatcher makes one itself at the end, with its own callback.
LOSES_ITS_ENTRY = {
    # moved to a class nothing has looked up yet
    "moved-to-an-unseen-class": """
class Target(C):
    pass

class Unseen(C):
    pass

target = Target.__new__(Target)

def lose_the_entry():
    target.__class__ = Unseen
""",
    # its class collected, which drops its entry, and revived by a finalizer of the same garbage
    "class-revived-after-collection": """
class Target(C):
    pass

class Other(C):
    pass

target = Target.__new__(Target)
revived = []

class Reviver:
    def __del__(self):
        revived.append(self.payload)

def lose_the_entry():
    global Target
    target.__class__ = Other
    reviver = Reviver()
    reviver.cycle, reviver.payload = reviver, Target
    del Target, reviver
    gc.collect()
    target.__class__ = revived.pop()
""",
}
ENTRY_LOST_DURING_INIT = """
class Ordinal:
    def __index__(self):
        lose_the_entry()
        return 1

C.__init__(target, Ordinal())
callbacks = [r.__callback__ for r in weakref.getweakrefs(type(target)) if r.__callback__ is not None]
victim = object()
count = sys.getrefcount(victim)
for callback in callbacks:
    try:
        callback(victim)
    except TypeError:
        pass
print(json.dumps([target.id, [callback.__name__ for callback in callbacks], sys.getrefcount(victim) == count,
                  type(target)(0).id]))
"""


@pytest.mark.parametrize("how", LOSES_ITS_ENTRY)
def test_entry_the_library_makes_at_the_end_of_init_is_dropped(run, how):
    (result, _) = run(LOSES_ITS_ENTRY[how] + ENTRY_LOST_DURING_INIT)
    assert result == [1, [], True, 0]


@pytest.mark.parametrize("allocator", ["c++", "python"])
def test_entry_the_library_half_makes_at_the_end_of_init_is_dropped(run, allocation_probe, allocator):
    # Out of memory there, the library kept a half-made entry, which refused the class for good, even
    # for a later class at the same address.
    (result, _) = run("""
import ctypes, _testcapi
probe = ctypes.CDLL(sys.argv[1])
if sys.argv[2] == "c++":
    arm, disarm, reached = probe.probe_fail_allocation, lambda: probe.probe_fail_allocation(0), \\
        lambda: not probe.probe_failure_pending()
else:
    arm, disarm, reached = lambda nth: _testcapi.set_nomemory(nth - 1, nth), _testcapi.remove_mem_hooks, \\
        lambda: nth < 60
    gc.disable()
outcomes, seen, later = set(), set(), set()
for nth in range(1, 200):
    Target, Unseen = type("Target", (C,), {}), type("Unseen", (C,), {})
    target = Target.__new__(Target)

    class Ordinal:
        def __index__(self):
            target.__class__ = Unseen
            arm(nth)
            return 1

    try:
        C.__init__(target, Ordinal())
        outcomes.add("returned")
    except MemoryError:
        outcomes.add("MemoryError")
    except RuntimeError:  # the library's own words for it
        outcomes.add("RuntimeError")
    finally:
        got_there = reached()
        disarm()
    later.add(Unseen(0).id)  # memory is back
    seen.update(r.__callback__.__name__ for r in weakref.getweakrefs(Unseen) if r.__callback__ is not None)
    del target
    if not got_there:
        break
print(json.dumps([sorted(outcomes), sorted(seen), sorted(later)]))
""", env={"LD_PRELOAD": str(allocation_probe)}, args=[str(allocation_probe), allocator])
    outcomes, seen, later = result
    assert "MemoryError" in outcomes and "returned" in outcomes
    assert set(outcomes) <= {"MemoryError", "RuntimeError", "returned"}
    assert (seen, later) == (["dropTypeCacheEntry"], [0])


def test_the_bound_class_outlives_its_module_letting_go(run):
    # The module compares objects' classes with its class and reads its pybind11 data: once the
    # class could die, a class made later at its address was taken for it.
    (result, _) = run("""
init, fget = vars(C)["__init__"], vars(C)["id"].fget
alive = weakref.ref(C)
for namespace in gc.get_referrers(C):  # the module's dict and the interpreter's copy of it
    if isinstance(namespace, dict) and namespace.get("__name__") == "keldrin":
        del namespace["CudaDeviceInfo"]
del C, namespace
gc.collect()
refused = []
for call in (lambda: init(object(), 0), lambda: fget(object())):
    try:
        call()
    except TypeError:
        refused.append(True)
callbacks = set()
for number in range(200):
    made = type(Base)(f"Made{number}", (Base,), {})
    try:
        made()
    except RuntimeError:
        pass
    callbacks.update(r.__callback__.__name__ for r in weakref.getweakrefs(made) if r.__callback__ is not None)
print(json.dumps([alive() is not None, refused, sorted(callbacks), alive()(1).id]))
""")
    assert result == [True, [True, True], ["dropTypeCacheEntry"], 1]


def test_release_of_an_object_moved_to_an_unseen_class_under_memory_pressure(run, allocation_probe):
    # Releasing the object looks its new class up; the library's lookup allocated there and threw
    # from the release. Now the object is kept and the failure reported instead.
    (result, stderr) = run("""
import ctypes
probe = ctypes.CDLL(sys.argv[1])
kept = 0
for nth in range(1, 40):
    Old, New = type("Old", (C,), {}), type("New", (C,), {})
    moved = Old(0)
    moved.__class__ = New
    probe.probe_fail_allocation(nth)
    del moved
    kept += probe.probe_failure_pending() == 0
    probe.probe_fail_allocation(0)
print(json.dumps([kept > 0, C(1).id]))
""", env={"LD_PRELOAD": str(allocation_probe)}, args=[str(allocation_probe)])
    assert result == [True, 1]
    assert "MemoryError" in stderr


# Another module's classes

NEIGHBOUR = """
import json, sys
order = sys.argv[1]
if order == "keldrin-first":
    import keldrin
import neighbour
Thing = neighbour.Thing


class Early(Thing):  # made before keldrin, in the other order
    pass


class Mixin(Thing.__base__):
    pass


if order == "neighbour-first":
    import keldrin


class Lazy(Thing):
    def __init__(self):
        pass


seen = {"made": Thing(3).value, "new": type(Thing.__new__(Thing)).__name__,
        "subclass": [Early(4).value, type(Thing.__new__(Early)).__name__, type(Early.__new__(Early)).__name__]}
try:
    Lazy()
except TypeError as error:
    seen["init-not-called"] = str(error)
Thing.shared = 7
type(Thing).__setattr__(Thing, "shared", Thing.shared + 1)
seen["static-property"] = [Thing.shared, type(vars(Thing)["shared"]).__name__]
if order != "alone":
    import _testcapi
    C = keldrin.CudaDeviceInfo

    class Device(Mixin, C):
        pass

    _testcapi.set_nomemory(0, 1)
    try:
        Device(0)
    except MemoryError:
        failed = "MemoryError"
    finally:
        _testcapi.remove_mem_hooks()
    seen["keldrin"] = [C.__base__ is Thing.__base__, type(C) is type(Thing), failed, Device(1).id]
print(json.dumps(seen))
"""


@pytest.fixture
def neighbour_seen(run_python, neighbour):
    """What NEIGHBOUR sees with the modules imported in `order`."""

    def seen(order):
        process = run_python(NEIGHBOUR, module="standin", devices=SESSION_DEVICES[:3], args=[order],
                             env={"PYTHONPATH": f"{STANDIN_BUILD}{os.pathsep}{neighbour}",
                                  "PYTHONMALLOC": "debug"}, check=False)
        assert process.returncode == 0, process.stderr
        return json.loads(process.stdout)

    return seen


@pytest.mark.parametrize("order", ["neighbour-first", "keldrin-first"])
def test_another_modules_classes_behave_as_the_library_makes_them(neighbour_seen, order):
    # keldrin replaces slots of the shared base and metaclass, on classes made before it too (Early,
    # Mixin): the other module's classes must not notice, whichever module comes first.
    alone = neighbour_seen("alone")
    assert alone == {"made": 3, "new": "Thing", "subclass": [4, "Early", "Early"],
                     "init-not-called": NOT_INITIALISED.format("neighbour.Thing"),
                     "static-property": [8, "pybind11_static_property"]}
    together = neighbour_seen(order)
    assert together.pop("keldrin") == [True, True, "MemoryError", 1]
    assert together == alone

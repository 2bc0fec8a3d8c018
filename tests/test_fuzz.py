"""Seeded fuzz of CudaDeviceInfo(...): every call builds a record, or raises TypeError or CudaError.

Each outcome is checked against an oracle written from the argument rules (an int in range is taken,
a float never, anything else through __index__ or int()), not from the binding's code. The same
seeded loop runs first in a fresh interpreter, so a crash fails a test instead of the session, and
then in this process, where its outcomes must match the fresh run's.
"""

import decimal
import fractions
import json
import math
import operator
import random
import string
import warnings

import pytest

from support import SESSION_DEVICES, Device

SEED = 0x6B656C64
CASES = {"one argument": 10000, "argument counts": 3000, "__init__ of an owner": 1500, "__init__ of an empty": 1500}

INT32 = range(-2**31, 2**31)
C_LONG = range(-2**63, 2**63)
INIT_HEADER = ("__init__(): incompatible constructor arguments. The following argument types are supported:\n"
               "    1. keldrin.CudaDeviceInfo(arg0: int)\n"
               "\n"
               "Invoked with: ")
HEADERS_NOTE = "\n\nDid you forget to `#include <pybind11/stl.h>`?"
EMPTY = "holds no device record"


class Odd(Exception):
    pass


def _raise(error):
    raise error


# What a dunder of a made-up class does.
BEHAVIOURS = {
    "in table": lambda self: 1,
    "negative": lambda self: -7,
    "int32 max": lambda self: 2**31 - 1,
    "past int32": lambda self: 2**31,
    "past long": lambda self: 2**64,
    "huge": lambda self: 3**5000,
    "float": lambda self: 1.5,
    "str": lambda self: "3",
    "bool": lambda self: True,  # an int subclass: deprecated, an error under the warnings filter
    "None": lambda self: None,
    "raises ValueError": lambda self: _raise(ValueError("odd")),
    "raises TypeError": lambda self: _raise(TypeError("odd")),
    "raises Odd": lambda self: _raise(Odd("odd")),
    "raises OverflowError": lambda self: _raise(OverflowError("odd")),
}
REPRS = {
    "fixed": lambda self: "Odd()",
    "raises": lambda self: _raise(RuntimeError("no repr")),
    "not a str": lambda self: 5,
    "surrogate": lambda self: "bad \udcff",  # a str that UTF-8 cannot encode
    "std": lambda self: "std::vector<int>",
    "empty": lambda self: "",
}
_classes = {}


def odd_class(base, index, integer, floating, shown):
    """A class whose __index__/__int__/__float__/__repr__ behave as named; None leaves one out."""
    key = (base, index, integer, floating, shown)
    if key not in _classes:
        body = {}
        for dunder, behaviour in (("__index__", index), ("__int__", integer), ("__float__", floating)):
            if behaviour is not None:
                body[dunder] = BEHAVIOURS[behaviour]
        if shown is not None:
            body["__repr__"] = REPRS[shown]
        _classes[key] = type(f"Odd_{base.__name__}", (base,), body)
    return _classes[key]


def random_int(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return rng.randint(-3, 8)
    if kind == 1:
        edge = rng.choice([0, 2**31, 2**32, 2**63, 2**64])
        return rng.choice([1, -1]) * edge + rng.randint(-2, 2)
    if kind == 2:
        return rng.choice([1, -1]) * rng.getrandbits(rng.randint(1, 100))
    if kind == 3:
        return rng.choice([1, -1]) * (1 << rng.randint(14000, 20000))  # too long for repr()
    return rng.randint(-2**31, 2**31 - 1)


def random_str(rng):
    alphabet = string.printable + "éÜ✓\U0001f600\udcff\x00"
    text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8)))
    return rng.choice([text, str(rng.randint(-3, 8)), "std::" + text, " 2 "])


def random_object(rng, depth=0):
    kind = rng.randrange(16 if depth == 0 else 9)
    if kind == 0:
        return random_int(rng)
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return rng.choice([math.nan, math.inf, -math.inf, -0.0, 0.0, 1.0, 2.0, 2.0**31, 1e300,
                           rng.uniform(-10, 10), float(rng.randint(-3, 8))])
    if kind == 3:
        return random_str(rng)
    if kind == 4:
        data = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 6)))
        return rng.choice([data, bytearray(data), memoryview(data), b"1"])
    if kind == 5:
        return rng.choice([None, Ellipsis, NotImplemented, object(), int, sum, range(3)])
    if kind == 6:
        text = rng.choice(["2.9", "-2.9", "0", "3", "4.0000001", "-0", "NaN", "sNaN", "Infinity",
                           "-Infinity", "1e5000", "2147483647.5", "-2147483648.9", str(rng.uniform(-9, 9))])
        return decimal.Decimal(text)
    if kind == 7:
        return fractions.Fraction(rng.randint(-20, 20), rng.randint(1, 7))
    if kind == 8:
        return complex(rng.choice([0, 1, rng.uniform(-5, 5)]), rng.choice([0, 1, -2.5]))
    if kind == 9:
        items = [random_object(rng, depth + 1) for _ in range(rng.randint(0, 3))]
        container = rng.choice([list, tuple, set, dict])
        if container is set:
            return {item for item in items if _hashable(item)}
        return container(enumerate(items)) if container is dict else container(items)
    # A made-up class: any mix of the dunders, over a plain or a built-in base.
    base = rng.choice([object, object, object, int, float, str, bytes])
    index, integer, floating = (rng.choice([None, None, *BEHAVIOURS]) for _ in range(3))
    cls = odd_class(base, index, integer, floating, rng.choice([None, *REPRS]))
    if base is object:
        return cls()
    if base is int:
        return cls(random_int(rng))
    if base is float:
        return cls(rng.choice([1.0, math.nan, rng.uniform(-9, 9)]))
    if base is str:
        return cls(rng.choice(["3", "x", " 7 ", "2147483648"]))
    return cls(rng.choice([b"3", b"x", b"-2"]))


def _hashable(item):
    try:
        hash(item)
    except TypeError:
        return False
    return True


class UnformattableName(str):
    """A keyword name that cannot be formatted: a refusal must show it without formatting it."""

    def __format__(self, spec):
        raise Odd("formatted")


def random_keyword(rng):
    return rng.choice(["device", "arg0", "self", "x", "std::", "é", "\udcff", "_" + str(rng.randrange(100)),
                       UnformattableName("device"), UnformattableName("\udcff")])


def random_call(rng, shape):
    if shape == "one argument":
        return [random_object(rng)], {}
    positional = rng.choice([0, 1, 1, 1, 2, 3])
    keywords = rng.choice([0, 0, 0, 1, 2])
    args = [random_object(rng) if rng.random() < 0.7 else rng.randint(-1, len(SESSION_DEVICES)) for _ in range(positional)]
    kwargs = {random_keyword(rng): random_object(rng) for _ in range(keywords)}
    return args, kwargs


# The oracle.

def counts_as_number(x):
    kind = type(x)
    return (any(hasattr(kind, dunder) for dunder in ("__index__", "__int__", "__float__"))
            or isinstance(x, complex))


def expected_ordinal(x):
    """The ordinal that CudaDeviceInfo(x) queries, or None when x must be refused."""
    if isinstance(x, float):
        return None
    try:
        value = operator.index(x)  # an int, or what __index__ gives
        if value in C_LONG:
            return value if value in INT32 else None
    except Exception:  # whatever __index__ raised: the binding clears it and tries int()
        pass
    if not counts_as_number(x):
        return None
    try:
        value = int(x)  # which prefers __int__ to __index__
    except Exception:
        return None
    return value if value in INT32 else None


def shown(x):
    try:
        text = repr(x)
        text.encode("utf-8")
    except Exception:
        return "<repr raised Error>"
    return text


def escaped(name):
    # Names UTF-8 cannot encode are shown with backslash escapes.
    return name.encode("utf-8", "backslashreplace").decode("utf-8")


def refusal_message(args, kwargs):
    message = INIT_HEADER + ", ".join(map(shown, args))
    if kwargs:
        message += ("; " if args else "") + "kwargs: " + ", ".join(f"{escaped(k)}={shown(v)}" for k, v in kwargs.items())
    return message


def snapshot(device):
    """Everything a device shows, errors included, in a comparable form."""
    values = []
    for read in (lambda: device.id, lambda: device.name, lambda: device.computeCapability,
                 lambda: device.totalGlobalVmem, lambda: device.pciId, lambda: device.isTccDriver,
                 lambda: repr(device)):
        try:
            value = read()
            values.append((type(value).__name__, value))
        except Exception as error:
            values.append((type(error).__name__, str(error)))
    return values


def run_fuzz(keldrin, shape, seed=SEED):
    """Runs one shape of the seeded loop; returns the outcome of every call and every surprise."""
    with warnings.catch_warnings():
        # Deprecated conversions (an __index__ returning a bool) fail alike everywhere.
        warnings.simplefilter("error")
        return _run_fuzz(keldrin, shape, seed)


def _run_fuzz(keldrin, shape, seed):
    rng = random.Random(f"{seed}:{shape}")
    count = keldrin.getCudaDeviceCount()
    reference = [snapshot(keldrin.CudaDeviceInfo(ordinal)) for ordinal in range(count)]
    outcomes, surprises = [], []

    for case in range(CASES[shape]):
        args, kwargs = random_call(rng, shape)
        ordinal = expected_ordinal(args[0]) if len(args) == 1 and not kwargs else None
        if ordinal is None:
            expected = ("TypeError", None)
        elif ordinal in range(count):
            expected = ("record", ordinal)
        else:
            expected = ("CudaError", None)
        if shape == "__init__ of an owner":
            expected = ("None", None)
            target = keldrin.CudaDeviceInfo(case % count)
            before = snapshot(target)
            call = target.__init__
        elif shape == "__init__ of an empty":
            target = keldrin.CudaDeviceInfo.__new__(keldrin.CudaDeviceInfo)
            call = target.__init__
        else:
            call = keldrin.CudaDeviceInfo

        try:
            result = call(*args, **kwargs)
        except TypeError as error:
            got = ("TypeError", None)
            message = refusal_message(args, kwargs)
            if str(error) != message and not (
                    "std::" in message and str(error).startswith(message + HEADERS_NOTE)):
                surprises.append(f"{case}: message {str(error)!r} for {message!r}")
        except keldrin.CudaError as error:
            got = ("CudaError", None)
            if error.args != ("invalid device ordinal",):
                surprises.append(f"{case}: CudaError{error.args!r}")
        except Exception as error:  # the thing this test exists to catch
            got = (type(error).__name__, str(error))
        else:
            if shape == "__init__ of an owner":
                got = ("None", None) if result is None else ("returned", repr(result))
                if snapshot(target) != before:
                    surprises.append(f"{case}: __init__ changed an owner")
            elif shape == "__init__ of an empty":
                state = snapshot(target)[0]
                got = ("record", state[1]) if result is None and state[0] == "int" else ("returned", repr(result))
                result = target
            elif type(result) is keldrin.CudaDeviceInfo:
                got = ("record", result.id)
            else:
                got = ("returned", repr(result))
            if got[0] == "record" and got[1] in range(count) and snapshot(result) != reference[got[1]]:
                surprises.append(f"{case}: record {got[1]} differs from a plain CudaDeviceInfo({got[1]})")
        if shape == "__init__ of an empty" and got[0] != "record":
            # A refused or failed __init__ leaves the object without a record.
            state = snapshot(target)[0]
            if state[0] != "TypeError" or EMPTY not in state[1]:
                surprises.append(f"{case}: failed __init__ left {state!r}")
        if got != expected:
            called = [type(arg).__name__ for arg in args], {k: type(v).__name__ for k, v in kwargs.items()}
            surprises.append(f"{case}: {called} {shown(args)} {shown(kwargs)} gave {got!r}, expected {expected!r}")
        outcomes.append(list(got))
    return {"outcomes": outcomes, "surprises": surprises}


# The fresh interpreter loads this file by path and runs the same loop.
FRESH_RUN = """
import importlib.util, json, os, sys
sys.path.insert(0, os.path.dirname(sys.argv[1]))
spec = importlib.util.spec_from_file_location("fuzz_cases", sys.argv[1])
fuzz = importlib.util.module_from_spec(spec)
spec.loader.exec_module(fuzz)
import keldrin
print(json.dumps({shape: fuzz.run_fuzz(keldrin, shape) for shape in fuzz.CASES}))
"""

_fresh_results = {}


@pytest.fixture
def fresh_results(run_python):
    """Every shape of the loop, run once in a fresh interpreter with this session's devices."""
    if not _fresh_results:
        process = run_python(FRESH_RUN, module="standin", devices=SESSION_DEVICES, args=[__file__],
                             timeout=600)
        _fresh_results.update(json.loads(process.stdout))
    return _fresh_results


@pytest.mark.parametrize("shape", list(CASES))
def test_fuzz(keldrin, fresh_results, shape):
    fresh = fresh_results[shape]
    assert fresh["surprises"] == []
    here = run_fuzz(keldrin, shape)
    assert here["surprises"] == []
    assert here["outcomes"] == fresh["outcomes"]
    # The generator reaches every outcome the shape can have.
    kinds = {kind for kind, _ in here["outcomes"]}
    assert kinds == ({"None"} if shape == "__init__ of an owner" else {"record", "TypeError", "CudaError"})
    if shape != "__init__ of an owner":
        ordinals = {value for kind, value in here["outcomes"] if kind == "record"}
        assert ordinals == set(range(keldrin.getCudaDeviceCount()))


@pytest.mark.parametrize(
    ("value", "ordinal"),
    [
        pytest.param(True, 1, id="bool"),
        pytest.param(decimal.Decimal("-2.9"), -2, id="decimal-truncated"),
        pytest.param(fractions.Fraction(7, 2), 3, id="fraction"),
        pytest.param(odd_class(object, "raises Odd", "in table", None, None)(), 1, id="index-raises-int-taken"),
        pytest.param(odd_class(object, "past long", "in table", None, None)(), 1, id="index-overflows-int-taken"),
        pytest.param(odd_class(object, "past int32", "in table", None, None)(), None, id="index-past-int32"),
        pytest.param(odd_class(int, None, "in table", None, None)(2**70), 1, id="int-subclass-overflows"),
        pytest.param(odd_class(str, None, None, "float", None)("3"), 3, id="str-subclass-with-float"),
        pytest.param(odd_class(object, None, None, "in table", None)(), None, id="float-dunder-only"),
        pytest.param(odd_class(float, "in table", "in table", None, None)(1.0), None, id="float-subclass"),
        # Deprecated: refused under warnings as errors, as in the fuzz loop.
        pytest.param(odd_class(object, "bool", None, None, None)(), None, id="index-returns-bool"),
        pytest.param(complex(1, 0), None, id="complex"),
    ],
)
@pytest.mark.filterwarnings("error")
def test_oracle_corners(keldrin, value, ordinal):
    # The oracle's less obvious answers, each checked against the module by itself.
    assert expected_ordinal(value) == ordinal
    if ordinal is None:
        with pytest.raises(TypeError, match="^__init__\\(\\): incompatible constructor arguments"):
            keldrin.CudaDeviceInfo(value)
    elif ordinal < 0:
        with pytest.raises(keldrin.CudaError, match="^invalid device ordinal$"):
            keldrin.CudaDeviceInfo(value)
    else:
        assert keldrin.CudaDeviceInfo(value).id == ordinal


# Keyword names of every kind, and how a refusal shows each: as the plain text of the name, escaped
# where UTF-8 cannot encode it, every keyword once and whole, in the caller's order. The str subclasses
# note every call of their methods; none may run while the refusal is worded. Every function of the
# module is called so, the type cache's weak-reference callback included.
KEYWORD_CALL = """
import ctypes, json, sys, weakref, keldrin

ran = []


def name(value, **methods):
    def noting(method, behaviour):
        def run(*args):
            ran.append(method)
            return behaviour(*args)
        return run
    return type("Name", (str,), {method: noting(method, does) for method, does in methods.items()})(value)


class ItselfOnly(str):  # a name equal to no other, however alike; passing it hashes it (the interpreter does)
    __hash__ = object.__hash__

    def __eq__(self, other):
        ran.append("__eq__")
        return self is other


kwargs = {}
names = {
    "lone-surrogate": lambda: ["\\udcff"],
    "surrogate-inside": lambda: ["a\\udcffb"],
    "subclass-with-surrogate": lambda: [name("\u00e9\\udcff")],
    "format-raises": lambda: [name("x", __format__=lambda self, spec: 1 / 0)],
    "format-returns-int": lambda: [name("x", __format__=lambda self, spec: 1)],
    "format-returns-surrogate": lambda: [name("x", __format__=lambda self, spec: "\\udcff")],
    "format-empties-the-dict": lambda: [name("x", __format__=lambda self, spec: kwargs.clear() or "x")],
    "str-and-repr-replaced": lambda: [name("x", __str__=lambda self: "s", __repr__=lambda self: "r")],
    "surrogate-beside-its-spelling": lambda: ["\\udcff", "\\\\udcff"],
    "equal-only-to-itself": lambda: [ItselfOnly("x"), ItselfOnly("x")],
    "NUL-inside": lambda: ["a\\0b"],
    "not-a-str": lambda: [1],
}
C = keldrin.CudaDeviceInfo


class Sub(C):
    pass


Sub(0)
(reference,) = [r for r in weakref.getweakrefs(Sub) if r.__callback__ is not None]
calls = {
    "getCudaDeviceCount": (keldrin.getCudaDeviceCount, ()),
    "class": (C, ()),
    "__init__-of-an-empty-object": (C.__new__(C).__init__, ()),
    "__init__-of-an-owner": (C(0).__init__, ()),
    "__repr__-of-None": (C.__repr__, (None,)),
    "__str__-of-None": (C.__str__, (None,)),
    "type-cache-callback": (reference.__callback__, ()),
}
calls.update({f"{field}-getter": (getattr(C, field).fget, ())
              for field in ("id", "name", "computeCapability", "totalGlobalVmem", "pciId", "isTccDriver")})
kind, call = sys.argv[1:]
function, args = calls[call]
keys = names[kind]()
kwargs.update({key: number for number, key in enumerate(keys)})
kwargs["y"] = len(keys)
ran.clear()
try:
    if kind == "not-a-str":  # only the C API can pass such a name
        call = ctypes.pythonapi.PyObject_Call
        call.restype, call.argtypes = ctypes.py_object, [ctypes.py_object] * 3
        result = call(function, args, kwargs)
    else:
        result = function(*args, **kwargs)
    shown = repr(result)
except TypeError as error:
    shown = str(error).splitlines()[-1]
print(json.dumps([shown, ran]))
"""
KEYWORD_NAMES_SHOWN = {
    "lone-surrogate": ["\\udcff"],
    "surrogate-inside": ["a\\udcffb"],
    "subclass-with-surrogate": ["\u00e9\\udcff"],
    "format-raises": ["x"],
    "format-returns-int": ["x"],
    "format-returns-surrogate": ["x"],
    "format-empties-the-dict": ["x"],
    "str-and-repr-replaced": ["x"],
    "surrogate-beside-its-spelling": ["\\udcff", "\\udcff"],
    "equal-only-to-itself": ["x", "x"],
    "NUL-inside": ["a\0b"],
    "not-a-str": None,
}
SHOWN_AFTER = {"__repr__-of-None": "Invoked with: None; kwargs: ", "__str__-of-None": "Invoked with: None; kwargs: "}
KEYWORD_CALLS = ["getCudaDeviceCount", "class", "__init__-of-an-empty-object", "__init__-of-an-owner",
                 "__repr__-of-None", "__str__-of-None", "type-cache-callback",
                 *(f"{field}-getter" for field in ("id", "name", "computeCapability", "totalGlobalVmem", "pciId",
                                                    "isTccDriver"))]


def keyword_outcome(call, names):
    """What the call's last line of output shows, given the names shown for the keywords."""
    if names is None:
        return "keywords must be strings"
    if call == "type-cache-callback":
        return "PyCapsule.dropTypeCacheEntry() takes no keyword arguments"
    if call == "__init__-of-an-owner":
        return "None"  # an owner ignores its arguments
    entries = [f"{shown}={number}" for number, shown in enumerate(names)] + [f"y={len(names)}"]
    return SHOWN_AFTER.get(call, "Invoked with: kwargs: ") + ", ".join(entries)


@pytest.mark.parametrize("call", KEYWORD_CALLS)
@pytest.mark.parametrize("kind", KEYWORD_NAMES_SHOWN)
def test_keyword_names_of_any_kind(run_python, kind, call):
    # The binding library words its refusal with each name through str.format, outside its error
    # handling: a name like these once aborted the process there, or read a freed value; names that
    # are equal only once escaped were shown as one, and a NUL cut the text.
    process = run_python(KEYWORD_CALL, module="standin", devices=[Device()], args=[kind, call],
                         env={"PYTHONMALLOC": "debug"}, check=False)
    assert process.returncode == 0, process.stderr
    shown, ran = json.loads(process.stdout)
    assert shown == keyword_outcome(call, KEYWORD_NAMES_SHOWN[kind])
    assert ran == []

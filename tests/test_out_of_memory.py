"""Memory running out at any allocation of a call, on the C++ side or the interpreter's: the call
raises MemoryError (or an error caused by one) or gives its whole result, never part of one; the
process goes on, and no C++ block the call allocated stays behind.

Each row runs in a fresh interpreter with tests/allocation_probe.cpp preloaded, which fails the C++
allocation chosen and counts live ones; _testcapi fails the interpreter's. The call's first
allocation is made to fail, then in a new attempt its second, and so on: for the C++ side until an
attempt runs without reaching the failing one, for the interpreter's over a fixed number.
"""

import importlib.util
import json

import pytest

from support import SESSION_DEVICES

SWEEP = """
import ctypes, gc, json, sys, keldrin

probe = ctypes.CDLL(sys.argv[1])
C = keldrin.CudaDeviceInfo
owner = C(2)
if sys.argv[3] == "c++":
    disarm, limit = lambda: probe.probe_fail_allocation(0), 1000
else:
    import _testcapi
    disarm, limit = _testcapi.remove_mem_hooks, 150
    gc.disable()  # a collection would allocate too


def init_then_retry(ordinal):
    # A failed __init__ leaves the object without a record, and a later one can still succeed.
    target = C.__new__(C)
    try:
        target.__init__(ordinal)
    except MemoryError:
        disarm()
        target.__init__(ordinal)
    return target.id, target.name


class Mixin(C.__base__):
    pass


class Device(Mixin, C):  # made by the shared base's tp_new, which it inherits through Mixin
    pass


def skip_the_base(self, ordinal):  # an __init__ that does not call CudaDeviceInfo's
    pass


class Unseen(C):
    def __new__(cls, *args):
        return type("Elsewhere", (), {})()  # a class the library has not seen


call = eval("lambda: " + sys.argv[2])


def attempt():
    try:
        return ["returned", repr(call())]
    except Exception as error:
        return error


def failing(nth):
    # The attempt with allocation `nth` failing, and whether the attempt got that far.
    if sys.argv[3] == "c++":
        probe.probe_fail_allocation(nth)
        result = attempt()
        reached = not probe.probe_failure_pending()
    else:
        _testcapi.set_nomemory(nth - 1, nth)
        result = attempt()
        reached = True
    disarm()
    return result, reached


def outcome(result):
    if not isinstance(result, Exception):
        return result
    if isinstance(result, MemoryError) or isinstance(result.__cause__, MemoryError):
        return ["MemoryError"]
    return [type(result).__name__, str(result)]


expected = outcome(attempt())
attempt()  # whatever the library caches is there now
gc.collect()  # and what the two attempts left is gone
outcomes = []
for nth in range(1, limit):
    live = probe.probe_live_allocations()
    result, reached = failing(nth)
    shown = outcome(result)
    del result
    gc.collect()  # its traceback's frames form a cycle, which holds what the call made
    outcomes.append([shown, probe.probe_live_allocations() - live])
    if not reached:
        break
print(json.dumps({"expected": expected, "outcomes": outcomes}))
"""

LONG_NAME = "x" * 255
REFUSED_INIT = ("__init__(): incompatible constructor arguments. The following argument types are supported:\n"
                "    1. keldrin.CudaDeviceInfo(arg0: int)\n\nInvoked with: ")
NOT_INITIALISED = "keldrin.CudaDeviceInfo.__init__() must be called when overriding __init__"
REFUSED_GETTER = ("(): incompatible function arguments. The following argument types are supported:\n"
                  "    1. (arg0: keldrin.CudaDeviceInfo) -> int\n\nInvoked with: None")


@pytest.mark.parametrize(("call", "expected"), [
    pytest.param("C(2).name", ["returned", repr(LONG_NAME)], id="construct-and-read"),
    pytest.param("init_then_retry(2)", ["returned", repr((2, LONG_NAME))], id="init-of-an-empty-object"),
    # Not repr(owner): when binding the method fails, CPython's repr() falls back to the default text.
    pytest.param("C.__repr__(owner)", ["returned", repr("{\n\t.Id = 2\n\t.Name = " + LONG_NAME + "\n"
                                                  "\t.Compute Capability = 7.0\n"
                                                  "\t.Total Global Video Memory = 8.79609e+12MBytes\n"
                                                  "\t.PCI Id = 65.0.0\n\t Is using TCC driver = True\n}\n")],
                 id="text-form"),
    pytest.param(f"C({len(SESSION_DEVICES)})", ["CudaError", "invalid device ordinal"], id="cuda-error"),
    pytest.param('C("x")', ["TypeError", REFUSED_INIT + "'x'"], id="refused-argument"),
    pytest.param("C(device=1)", ["TypeError", REFUSED_INIT + "kwargs: device=1"], id="refused-keyword"),
    pytest.param("C.id.fget(None)", ["TypeError", REFUSED_GETTER], id="refused-self"),
    pytest.param("Device(2).name", ["returned", repr(LONG_NAME)], id="subclass-with-a-mixin-of-the-base"),
    pytest.param("type('Sub', (C,), {})(2).name", ["returned", repr(LONG_NAME)], id="new-subclass"),
    pytest.param("type('NotCalling', (C,), {'__init__': skip_the_base})(2)",
                 ["TypeError", NOT_INITIALISED], id="init-not-called"),
    pytest.param("type(Unseen(2)).__name__", ["returned", repr("Elsewhere")], id="new-returns-an-unseen-class"),
])
@pytest.mark.parametrize("allocator", [
    "c++",
    pytest.param("python", marks=pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                                                    reason="needs CPython's _testcapi")),
])
def test_every_allocation_may_fail(run_python, allocation_probe, call, expected, allocator):
    process = run_python(SWEEP, module="standin", devices=SESSION_DEVICES,
                         args=[str(allocation_probe), call, allocator],
                         env={"LD_PRELOAD": str(allocation_probe)}, check=False)
    assert process.returncode == 0, process.stderr
    report = json.loads(process.stdout)
    assert report["expected"] == expected
    outcomes = [outcome for outcome, _ in report["outcomes"]]
    assert ["MemoryError"] in outcomes, "no allocation of the call failed"
    allowed = [["MemoryError"], expected]
    if expected[0] == "TypeError":
        # A refusal whose arguments could not be shown: "<repr raised Error>" in their place.
        refusal = expected[1].split("Invoked with: ")[0]
        allowed += [outcome for outcome in outcomes if outcome[0] == "TypeError" and outcome[1].startswith(refusal)
                    and "<repr raised Error>" in outcome[1]]
    if allocator == "python":
        # The interpreter's own loss of a MemoryError raised in Python code, a plain raise included.
        allowed.append(["SystemError", "error return without exception set"])
    assert [outcome for outcome in outcomes if outcome not in allowed] == []
    assert outcomes[-1] == expected
    assert [nth for nth, (_, leaked) in enumerate(report["outcomes"], 1) if leaked] == []


RETRY = """
import ctypes, gc, json, sys, keldrin

probe = ctypes.CDLL(sys.argv[1])
C = keldrin.CudaDeviceInfo
if sys.argv[2] == "c++":
    arm, limit = probe.probe_fail_allocation, 200
    disarm = lambda: probe.probe_fail_allocation(0)
    reached = lambda: not probe.probe_failure_pending()
else:
    import _testcapi
    arm, limit = lambda nth: _testcapi.set_nomemory(nth - 1, nth), 60
    disarm, reached = _testcapi.remove_mem_hooks, lambda: True
    gc.disable()
failures, later = 0, set()
for nth in range(1, limit):
    Sub = type("Sub", (C,), {})
    arm(nth)
    try:
        Sub(2)
    except MemoryError:
        failures += 1
    finally:
        got_there = reached()
        disarm()
    later.add(Sub(2).id)  # memory is back
    if not got_there:
        break
print(json.dumps([failures > 0, sorted(later)]))
"""


@pytest.mark.parametrize("allocator", [
    "c++",
    pytest.param("python", marks=pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                                                    reason="needs CPython's _testcapi")),
])
def test_a_subclass_works_once_memory_is_back(run_python, allocation_probe, allocator):
    # Running out at a new subclass's first object left the library's type cache with an empty entry
    # for it, which refused every later object of that class.
    process = run_python(RETRY, module="standin", devices=SESSION_DEVICES, args=[str(allocation_probe), allocator],
                         env={"LD_PRELOAD": str(allocation_probe)}, check=False)
    assert process.returncode == 0, process.stderr
    assert json.loads(process.stdout) == [True, [2]]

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

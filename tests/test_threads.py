"""Many Python threads building and reading devices at once see what one thread sees."""

import json

from support import SESSION_DEVICES

THREADS = 8
CALLS_PER_THREAD = 100_000  # a constructor, a property read and a text form each count as one

# Each thread walks a cycle of calls: for every ordinal of the table a constructor, then the six
# properties and both text forms of that device; the ordinal past the table only fails to construct.
# The threads start at different places of the cycle, and the interpreter switches between them as
# often as it can. Each outcome, value or exception, is compared with the same call made by one
# thread once the others are done, so the threads also race the runtime's one-time initialisation.
HAMMER = """
import json, sys, threading, time
import keldrin

threads, calls, count = map(int, sys.argv[1:])
readers = [
    lambda d: d.id, lambda d: d.name, lambda d: d.computeCapability, lambda d: d.totalGlobalVmem,
    lambda d: d.pciId, lambda d: d.isTccDriver, repr, str,
]
cycle = []
for ordinal in range(count + 1):
    cycle.append((ordinal, None))
    if ordinal < count:
        cycle.extend((ordinal, read) for read in readers)


def call(where, device):
    # One call of the cycle: its outcome, and the device that later reads of the cycle use.
    ordinal, read = cycle[where]
    try:
        if read is None:
            device = keldrin.CudaDeviceInfo(ordinal)
            return ("built", type(device).__name__), device
        value = read(device)
    except Exception as error:
        return ("raised", type(error).__name__, repr(error.args)), None if read is None else device
    return ("returned", type(value).__name__, repr(value)), device


seen = [{} for _ in range(threads)]  # per thread: place in the cycle -> first outcome there
changed = [[] for _ in range(threads)]
done = [0] * threads
start = threading.Barrier(threads)


def work(index):
    where = (index * len(cycle)) // threads
    while cycle[where][1] is not None:
        where -= 1
    device = None
    start.wait()
    for _ in range(calls):
        result, device = call(where, device)
        first = seen[index].setdefault(where, result)
        if result != first and len(changed[index]) < 5:
            changed[index].append([where, first, result])
        done[index] += 1
        where = (where + 1) % len(cycle)


workers = [threading.Thread(target=work, args=(index,)) for index in range(threads)]
sys.setswitchinterval(1e-6)
began = time.perf_counter()
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
seconds = time.perf_counter() - began
sys.setswitchinterval(0.005)

reference, device = [], None
for where in range(len(cycle)):
    result, device = call(where, device)
    reference.append(result)
differ = [[index, where, result, reference[where]]
          for index in range(threads) for where, result in sorted(seen[index].items())
          if result != reference[where]]
print(json.dumps({"done": done, "changed": changed, "differ": differ,
                  "covered": [len(s) for s in seen], "reference": reference, "seconds": seconds}))
"""


def test_threads_see_what_one_thread_sees(run_python):
    process = run_python(HAMMER, module="standin", devices=SESSION_DEVICES, timeout=900,
                         args=[str(THREADS), str(CALLS_PER_THREAD), str(len(SESSION_DEVICES))])
    report = json.loads(process.stdout)
    assert report["done"] == [CALLS_PER_THREAD] * THREADS
    assert report["changed"] == [[]] * THREADS
    assert report["differ"] == []
    # Every call of the cycle ran in every thread, and the cycle met each kind of outcome.
    reference = report["reference"]
    assert report["covered"] == [len(reference)] * THREADS
    outcomes = {tuple(result[:2]) for result in reference}
    assert outcomes == {("built", "CudaDeviceInfo"), ("raised", "CudaError"), ("raised", "UnicodeDecodeError"),
                        ("returned", "int"), ("returned", "str"), ("returned", "tuple"), ("returned", "bool")}
    assert ["raised", "CudaError", "('invalid device ordinal',)"] in reference
    assert process.stderr == ""

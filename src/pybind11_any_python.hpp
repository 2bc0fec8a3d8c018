#pragma once

// Include pybind11 through this header only.
#include <pybind11/pybind11.h>

// pybind11 2.11 calls this private CPython function, which 3.13 no longer exports. A weak reference
// lets the library load in any interpreter, so that the entry's version test can refuse it with
// its own message; in 3.12, the only version that gets past that test, it resolves as usual. Every
// object file that refers to it must see this, or the reference stays strong.
#pragma weak _PyThreadState_UncheckedGet

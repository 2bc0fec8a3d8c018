#pragma once

#include "pybind11_any_python.hpp"

// Routes every function of the module through a guard in front of pybind11 2.11's dispatcher, for
// what that dispatcher leaves open: keyword names it formats with the caller's own code, C++
// exceptions that leave it, and __init__ run again on an object while its first run is under way.
// Run once, after the module body.
void guardEveryCall(pybind11::module_& m);

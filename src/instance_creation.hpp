#pragma once

#include "pybind11_any_python.hpp"

// Makes new objects of the bound class `cls` (and of its Python subclasses) as pybind11's object
// base does, but fails with a Python error where pybind11 2.11 does not check: it writes to the new
// object without testing that the interpreter could allocate it, and lets its own failures leave
// the C slot. Run once, on the fresh class.
void checkInstanceCreation(pybind11::handle cls);

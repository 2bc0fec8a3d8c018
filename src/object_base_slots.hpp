#pragma once

#include "pybind11_any_python.hpp"

// Slots for pybind11's shared object base (pybind11_object) and every class that inherits them.
// They make and release objects as the library's do, but fail with a Python error where pybind11
// 2.11 throws from a C slot (which ends the process) or writes to an object it could not allocate.

// tp_new: the library's check for bound bases and its layout, after a checked allocation.
PyObject* newInstance(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// tp_dealloc: the library's, after any type-cache entry it needs has been made soundly.
void releaseInstance(PyObject* self);

// The library's tp_dealloc, which releaseInstance hands each object to.
void setLibraryRelease(destructor release) noexcept;

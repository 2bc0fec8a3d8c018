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

// Gives the bound class `cls` a tp_dealloc of its own, which releases as releaseInstance does. The
// interpreter lets __class__ move an object only between classes that release alike: with the base's
// release, one of the class's objects could be moved to the base, which would keep its record for
// good, or to another module's class, which would release the record as an object of its own type.
void giveOwnRelease(PyTypeObject* cls) noexcept;

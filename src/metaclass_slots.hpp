#pragma once

#include "pybind11_any_python.hpp"

// Slots for pybind11's shared metaclass (pybind11_type), in place of two of the library's that can
// end the process: its __call__ words a refusal with a std::string and looks up a class it may not
// have seen, both outside any handler; its __setattr__ believes what __class__ claims and counts an
// error as a match, and then calls a descriptor's setter that may not exist.

// tp_call: makes the object through type.__call__, then refuses it, as the library does, when a
// bound base's __init__ did not run on it.
PyObject* callClass(PyObject* type, PyObject* args, PyObject* kwargs);

// tp_setattro: a static property of the class takes the value itself, as in the library; every
// other assignment is type's own. Only the objects' real types decide.
int setClassAttribute(PyObject* type, PyObject* name, PyObject* value);

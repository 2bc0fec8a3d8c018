#pragma once

#include "pybind11_any_python.hpp"

// Calls pybind11's dispatcher for a call with keyword arguments (`kwargs` a non-empty dict). No
// function of the module takes one, so the library only refuses such a call, or ignores the
// arguments of __init__ on an owner. It words the refusal with the caller's names through
// str.format, outside its error handling, and cuts the text at a NUL. It is given one placeholder
// keyword instead, and its refusal then shows each keyword of the caller's, in order: the name's own
// text, backslash-escaped where UTF-8 cannot encode it, "=", and the value as the library shows
// values. New reference, or null with an error set.
PyObject* callWithKeywords(PyCFunctionWithKeywords dispatcher, PyObject* self, PyObject* args, PyObject* kwargs);

#pragma once

#include "pybind11_any_python.hpp"

// Registers the whole Python interface of keldrin on `m`, in a fixed order. Reports every failure
// by throwing; undoes nothing.
void initModule(pybind11::module_& m);

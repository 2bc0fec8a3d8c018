#pragma once

#include "pybind11_any_python.hpp"

// Sets the Python error that pybind11's translators make of the C++ exception being handled, as
// its dispatcher does for those it catches itself (std::bad_alloc becomes MemoryError). For code
// that pybind11 calls from C outside its own handlers; call it inside a catch block.
inline void raiseEscapedException() {
    using pybind11::detail::apply_exception_translators;
    if (!apply_exception_translators(pybind11::detail::get_local_internals().registered_exception_translators)
        && !apply_exception_translators(pybind11::detail::get_internals().registered_exception_translators)) {
        PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
    }
}

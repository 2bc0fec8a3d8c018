#pragma once

#include "pybind11_any_python.hpp"

// pybind11 2.11 aborts the process when it words its "incompatible arguments" error for a call
// with a keyword name that UTF-8 cannot encode (a lone surrogate): the encoding error escapes its
// dispatcher. This makes every function of the module see such names backslash-escaped instead,
// so the call is refused with the library's usual TypeError.
void escapeUnencodableKeywordNames(pybind11::module_& m);

#pragma once

#include <vector>

#include "pybind11_any_python.hpp"

// pybind11 2.11 caches, per Python type, the bound classes it derives from, and drops an entry when
// its type dies through a weak reference to the type. The library's own entries can be left half-made
// by a failure (an empty entry then refuses the class for good), and their weak-reference callback is
// a plain bound function that anyone can fetch with weakref.getweakrefs() and call with anything.

// The type's entry, made here when the library has none: completely or not at all, and watched by a
// callback that acts only for its own weak reference once the type is gone. Throws what the
// library's lookup throws (std::bad_alloc, pybind11::error_already_set).
const std::vector<pybind11::detail::type_info*>& boundBases(PyTypeObject* type);

// Whether the type has an entry already, so that boundBases() would only read it.
bool hasBoundBasesEntry(PyTypeObject* type);

// Drops an entry that the library made for `type` itself, whole (with its own callback, which the
// weak reference then loses) or half-made by a failure; the next boundBases() makes a sound one. The
// entry of a bound class, or one made by boundBases(), stays. Allocates nothing, runs no Python code
// and leaves a Python error as it was.
void dropLibraryEntry(PyTypeObject* type, PyCFunctionWithKeywords libraryDispatcher) noexcept;

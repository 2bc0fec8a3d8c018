#include "object_base_slots.hpp"

#include "device_class.hpp"
#include "escaped_exceptions.hpp"
#include "type_cache.hpp"

namespace py = pybind11;

namespace {

destructor libraryRelease = nullptr;

// A function of its own, so that the interpreter tells it from the base's.
void releaseDevice(PyObject* self) {
    if (Py_TYPE(self) == deviceClass.type) {
        libraryRelease(self);  // the bound class's entry always exists
    } else {
        releaseInstance(self);
    }
}

}  // namespace

PyObject* newInstance(PyTypeObject* type, PyObject*, PyObject*) {
    // The bound class always has its entry; any other type may be new to the library, whose lookup
    // would then allocate while making the layout below, outside any handler.
    if (type != deviceClass.type) {
        try {
            if (boundBases(type).empty()) {
                py::pybind11_fail("instance allocation failed: new instance has no pybind11-registered base types");
            }
        } catch (...) {
            raiseEscapedException();
            return nullptr;
        }
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    auto* made = reinterpret_cast<py::detail::instance*>(self);
    try {
        made->allocate_layout();
    } catch (...) {
        // Only a layout for several bound bases allocates. Without it the object is released as an
        // empty one of a single base, which holds nothing.
        made->simple_layout = true;
        made->simple_value_holder[0] = nullptr;
        raiseEscapedException();
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

void releaseInstance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (!hasBoundBasesEntry(type)) {
        // An object whose class was changed to one the library has not seen yet: the release looks
        // that class up. It may run while an exception propagates, which must stay as it is.
        py::error_scope propagating;
        try {
            boundBases(type);
        } catch (...) {
            // Without the entry the release cannot find what the object holds; keep the object.
            raiseEscapedException();
            PyErr_WriteUnraisable(nullptr);
            return;
        }
    }
    libraryRelease(self);
}

void setLibraryRelease(destructor release) noexcept {
    libraryRelease = release;
}

void giveOwnRelease(PyTypeObject* cls) noexcept {
    cls->tp_dealloc = releaseDevice;
}

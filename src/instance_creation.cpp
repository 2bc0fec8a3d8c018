#include "instance_creation.hpp"

#include <stdexcept>

#include "escaped_exceptions.hpp"

namespace py = pybind11;

namespace {

PyObject* newInstance(PyTypeObject* type, PyObject*, PyObject*) {
    try {
        // Looked up before the object exists (the first time, for a new Python subclass, this
        // allocates), so that making the object's layout below only reads it.
        if (py::detail::all_type_info(type).empty()) {
            py::pybind11_fail("instance allocation failed: new instance has no pybind11-registered base types");
        }
    } catch (...) {
        raiseEscapedException();
        return nullptr;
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

}  // namespace

void checkInstanceCreation(py::handle cls) {
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_new = newInstance;
    // The inherited __new__ belongs to pybind11's object base and would now refuse this class as
    // unsafe. CPython's own __new__ wrapper, bound to the class, calls the slot above instead, as a
    // class that had its own slot from the start gets. Setting it keeps that slot.
    py::object objectNew = py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__new__");
    if (!PyCFunction_Check(objectNew.ptr())) {
        throw std::runtime_error("checkInstanceCreation: object.__new__ is not a built-in function");
    }
    auto wrapper = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(reinterpret_cast<PyCFunctionObject*>(objectNew.ptr())->m_ml, cls.ptr(), nullptr));
    if (!wrapper) {
        throw py::error_already_set();
    }
    cls.attr("__new__") = wrapper;
}

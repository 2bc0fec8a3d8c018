#include "metaclass_slots.hpp"

#include "device_class.hpp"
#include "escaped_exceptions.hpp"
#include "type_cache.hpp"

namespace py = pybind11;

namespace {

PyObject* refuseUninitialised(PyObject* self, PyTypeObject* bound) {
    PyErr_Format(PyExc_TypeError, "%.200s.__init__() must be called when overriding __init__", bound->tp_name);
    Py_DECREF(self);
    return nullptr;
}

}  // namespace

PyObject* callClass(PyObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = PyType_Type.tp_call(type, args, kwargs);
    if (self == nullptr) {
        return nullptr;
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    if (Py_TYPE(self) == deviceClass.type) {
        const py::detail::value_and_holder slot{instance, deviceClass.info, 0, 0};
        return slot.holder_constructed() ? self : refuseUninitialised(self, deviceClass.type);
    }
    try {
        // __new__ may return an object of any class; its entry is made here if the library has none.
        boundBases(Py_TYPE(self));
        for (const auto& slot : py::detail::values_and_holders(instance)) {
            if (!slot.holder_constructed()) {
                return refuseUninitialised(self, slot.type->type);
            }
        }
    } catch (...) {
        Py_DECREF(self);
        raiseEscapedException();
        return nullptr;
    }
    return self;
}

int setClassAttribute(PyObject* type, PyObject* name, PyObject* value) {
    auto& internals = py::detail::get_internals();
    // Every bound class and its subclasses make their objects with the base's tp_new, which lays out
    // what pybind11 keeps in them: with another __new__ there, object.__new__ would make them
    // without, and the library would read through the missing layout.
    if (type == internals.instance_base && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__new__") == 0) {
        PyErr_Format(PyExc_TypeError, "cannot %s '__new__' attribute of type '%s'", value ? "set" : "delete",
                     reinterpret_cast<PyTypeObject*>(type)->tp_name);
        return -1;
    }
    // A borrowed reference, and no code of the caller's runs before it is used.
    PyObject* descriptor = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), name);
    auto* staticProperty = internals.static_property_type;
    if (descriptor != nullptr && value != nullptr && PyObject_TypeCheck(descriptor, staticProperty)
        && !PyObject_TypeCheck(value, staticProperty)) {
        if (descrsetfunc set = Py_TYPE(descriptor)->tp_descr_set) {
            // The setter may run code that drops the class's own reference to the descriptor.
            Py_INCREF(descriptor);
            int status = set(descriptor, type, value);
            Py_DECREF(descriptor);
            return status;
        }
    }
    return PyType_Type.tp_setattro(type, name, value);
}

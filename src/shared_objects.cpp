/*
 * Puts the module's guarded slots in place of pybind11's on the shared object base and metaclass.
 * guardSharedObjects reads the library's internals, returns at once if the base already uses
 * newInstance, and records the library's four slot functions. It then gathers both class families
 * and the metaclass's slot wrappers before it writes anything. Each slot is swapped only where a
 * type still holds the library's function, and the wrappers are repointed so that calls through
 * them reach the replacements too.
 */
#include "shared_objects.hpp"

#include <vector>

#include "metaclass_slots.hpp"
#include "object_base_slots.hpp"
#include "pybind11_any_python.hpp"

namespace py = pybind11;

namespace {

// `root` and every class derived from it, each once, kept alive while the slots change.
std::vector<py::object> family(PyTypeObject* root) {
    // type.__subclasses__ itself, unbound, so that no metaclass has a say in the call.
    py::object subclassesOf = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))
                                  .attr("__subclasses__");
    std::vector<py::object> found{py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(root))};
    // An index rather than iterators, because push_back during the walk can reallocate the vector.
    for (std::size_t next = 0; next < found.size(); ++next) {
        for (py::handle subclass : subclassesOf(found[next])) {
            bool seen = false;
            // A class with two bases in the family is listed by each; with D(A, B), D is kept
            // once.
            for (const py::object& known : found) {
                seen = seen || known.is(subclass);
            }
            if (!seen) {
                found.push_back(py::reinterpret_borrow<py::object>(subclass));
            }
        }
    }
    return found;
}

PyTypeObject* asType(const py::object& type) {
    return reinterpret_cast<PyTypeObject*>(type.ptr());
}

// The wrapper in `type`'s own dictionary that calls slot function `library` directly, or null.
PyWrapperDescrObject* slotWrapper(PyTypeObject* type, const char* name, void* library) {
    // Only the type's own dictionary is searched, so a wrapper inherited from a base is never
    // matched.
    PyObject* wrapper = PyDict_GetItemString(type->tp_dict, name);
    if (wrapper == nullptr || !Py_IS_TYPE(wrapper, &PyWrapperDescr_Type)) {
        return nullptr;
    }
    auto* descriptor = reinterpret_cast<PyWrapperDescrObject*>(wrapper);
    // A wrapper that calls some other function is left as it is.
    return descriptor->d_wrapped == library ? descriptor : nullptr;
}

}  // namespace

void guardSharedObjects() {
    auto& internals = py::detail::get_internals();
    auto* base = reinterpret_cast<PyTypeObject*>(internals.instance_base);
    PyTypeObject* metaclass = internals.default_metaclass;
    if (base->tp_new == newInstance) {
        return;  // done by an earlier import in this process
    }
    const newfunc libraryNew = base->tp_new;
    const destructor libraryRelease = base->tp_dealloc;
    const ternaryfunc libraryCall = metaclass->tp_call;
    const setattrofunc librarySetattro = metaclass->tp_setattro;

    // Everything that can fail comes first, so that a failure changes nothing.
    const std::vector<py::object> objects = family(base);
    const std::vector<py::object> classes = family(metaclass);
    PyWrapperDescrObject* call = slotWrapper(metaclass, "__call__", reinterpret_cast<void*>(libraryCall));
    PyWrapperDescrObject* setattr = slotWrapper(metaclass, "__setattr__", reinterpret_cast<void*>(librarySetattro));
    // __delattr__ also wraps tp_setattro, so both wrappers carry the same function.
    PyWrapperDescrObject* delattr = slotWrapper(metaclass, "__delattr__", reinterpret_cast<void*>(librarySetattro));

    // Must come before any tp_dealloc becomes releaseInstance, which hands each object on to the
    // library's release.
    setLibraryRelease(libraryRelease);
    for (const py::object& type : objects) {
        // A class that set its own slot keeps it.
        if (asType(type)->tp_new == libraryNew) {
            asType(type)->tp_new = newInstance;
        }
        if (asType(type)->tp_dealloc == libraryRelease) {
            asType(type)->tp_dealloc = releaseInstance;
        }
    }
    for (const py::object& type : classes) {
        if (asType(type)->tp_call == libraryCall) {
            asType(type)->tp_call = callClass;
        }
        if (asType(type)->tp_setattro == librarySetattro) {
            asType(type)->tp_setattro = setClassAttribute;
        }
    }
    if (call != nullptr) {
        call->d_wrapped = reinterpret_cast<void*>(callClass);
    }
    for (PyWrapperDescrObject* wrapper : {setattr, delattr}) {
        if (wrapper != nullptr) {
            wrapper->d_wrapped = reinterpret_cast<void*>(setClassAttribute);
        }
    }
}

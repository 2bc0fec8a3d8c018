#include "type_cache.hpp"

#include <iterator>
#include <new>

namespace py = pybind11;
using py::detail::type_info;

namespace {

constexpr const char* watchName = "keldrin type cache watch";

// What one callback acts on: the type whose entry it drops, and the one weak reference allowed to
// call it. The callback keeps that reference alive (as the library keeps its own) until the call.
struct Watch {
    PyTypeObject* type;
    PyObject* reference;
};

Watch* watchOf(PyObject* callback) {
    return static_cast<Watch*>(PyCapsule_GetPointer(PyCFunction_GET_SELF(callback), watchName));
}

// What the library's own callback does once the type is gone.
void forgetType(PyTypeObject* type) noexcept {
    auto& internals = py::detail::get_internals();
    internals.registered_types_py.erase(type);
    auto& overrides = internals.inactive_override_cache;
    for (auto entry = overrides.begin(); entry != overrides.end();) {
        entry = entry->first == reinterpret_cast<PyObject*>(type) ? overrides.erase(entry) : std::next(entry);
    }
}

// Anyone can fetch the callback with weakref.getweakrefs(); only the weak-reference machinery may
// run it, with the callback's own weak reference once the type is gone, and only once.
PyObject* dropTypeCacheEntry(PyObject* capsule, PyObject* reference) {
    auto* watch = static_cast<Watch*>(PyCapsule_GetPointer(capsule, watchName));
    if (watch == nullptr) {
        return nullptr;
    }
    if (watch->reference == nullptr || reference != watch->reference
        || PyWeakref_GetObject(reference) != Py_None) {
        PyErr_SetString(PyExc_TypeError,
                        "dropTypeCacheEntry() runs only for its own weak reference, once the class is gone");
        return nullptr;
    }
    forgetType(watch->type);
    Py_CLEAR(watch->reference);
    Py_RETURN_NONE;
}

PyMethodDef dropTypeCacheEntryDefinition = {"dropTypeCacheEntry", dropTypeCacheEntry, METH_O, nullptr};

void releaseWatch(PyObject* capsule) {
    delete static_cast<Watch*>(PyCapsule_GetPointer(capsule, watchName));
}

// A callback for `type`'s entry, not armed yet: a weak reference made with it calls nothing until its
// watch holds it. New reference, or null with an error set.
PyObject* newCallback(PyTypeObject* type) {
    auto* watch = new (std::nothrow) Watch{type, nullptr};
    if (watch == nullptr) {
        return PyErr_NoMemory();
    }
    PyObject* capsule = PyCapsule_New(watch, watchName, releaseWatch);
    if (capsule == nullptr) {
        delete watch;
        return nullptr;
    }
    PyObject* callback = PyCFunction_New(&dropTypeCacheEntryDefinition, capsule);
    Py_DECREF(capsule);
    return callback;
}

PyObject* refuseDroppedWatch(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "this type cache callback was dropped with its entry");
    return nullptr;
}

// The library's callback for `type`'s entry: a function of its dispatcher that captured `type`.
bool isLibraryWatch(PyObject* callback, PyTypeObject* type, PyCFunctionWithKeywords libraryDispatcher) {
    if (callback == nullptr || !PyCFunction_Check(callback)
        || PyCFunction_GET_FUNCTION(callback) != reinterpret_cast<PyCFunction>(libraryDispatcher)) {
        return false;
    }
    PyObject* capsule = PyCFunction_GET_SELF(callback);
    const char* name = py::detail::get_function_record_capsule_name();
    if (capsule == nullptr || !PyCapsule_IsValid(capsule, name)) {
        return false;
    }
    const auto* record = static_cast<const py::detail::function_record*>(PyCapsule_GetPointer(capsule, name));
    return record->nargs == 1 && record->data[0] == type;
}

}  // namespace

const std::vector<type_info*>& boundBases(PyTypeObject* type) {
    auto& cache = py::detail::get_internals().registered_types_py;
    if (auto found = cache.find(type); found != cache.end()) {
        return found->second;
    }
    auto callback = py::reinterpret_steal<py::object>(newCallback(type));
    if (!callback) {
        throw py::error_already_set();
    }
    auto reference = py::reinterpret_steal<py::object>(
        PyWeakref_NewRef(reinterpret_cast<PyObject*>(type), callback.ptr()));
    if (!reference) {
        throw py::error_already_set();
    }
    // Making those may have run a collection, and code in it that looked the type up.
    auto [entry, made] = cache.try_emplace(type);
    if (!made) {
        return entry->second;
    }
    try {
        py::detail::all_type_info_populate(type, entry->second);
    } catch (...) {
        cache.erase(entry);
        throw;
    }
    watchOf(callback.ptr())->reference = reference.release().ptr();
    return entry->second;
}

bool hasBoundBasesEntry(PyTypeObject* type) {
    return py::detail::get_internals().registered_types_py.count(type) != 0;
}

void dropLibraryEntry(PyTypeObject* type, PyCFunctionWithKeywords libraryDispatcher) noexcept {
    auto& cache = py::detail::get_internals().registered_types_py;
    auto found = cache.find(type);
    if (found == cache.end() || (found->second.size() == 1 && found->second.front()->type == type)) {
        return;
    }
    // Only a heap type keeps its weak references in itself; any other keeps its entry.
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || Py_TYPE(type)->tp_weaklistoffset <= 0) {
        return;
    }
    auto* list = reinterpret_cast<PyWeakReference**>(reinterpret_cast<char*>(type) + Py_TYPE(type)->tp_weaklistoffset);
    for (PyWeakReference* reference = *list; reference != nullptr; reference = reference->wr_next) {
        PyObject* callback = reference->wr_callback;
        if (callback != nullptr && PyCFunction_Check(callback)
            && reinterpret_cast<PyCFunctionObject*>(callback)->m_ml == &dropTypeCacheEntryDefinition) {
            return;  // boundBases() made it
        }
    }
    for (PyWeakReference* reference = *list; reference != nullptr;) {
        PyWeakReference* next = reference->wr_next;
        if (isLibraryWatch(reference->wr_callback, type, libraryDispatcher)) {
            // Disarmed, for whoever may hold it too, and the reference the library kept to the weak
            // reference given back: neither runs code.
            reinterpret_cast<PyCFunctionObject*>(reference->wr_callback)->m_ml->ml_meth =
                reinterpret_cast<PyCFunction>(refuseDroppedWatch);
            Py_CLEAR(reference->wr_callback);
            Py_DECREF(reinterpret_cast<PyObject*>(reference));
        }
        reference = next;
    }
    forgetType(type);
}

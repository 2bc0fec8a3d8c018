/*
 * Makes the module's bound functions take keyword names that UTF-8 cannot encode, by swapping each
 * function's method pointer for dispatch. A call whose names all encode goes straight to the
 * library's dispatcher. Otherwise dispatch builds a copy of kwargs with backslash-escaped names
 * and passes that instead. reroute stores the replaced pointer in libraryDispatcher, the one piece
 * of shared state, so escapeUnencodableKeywordNames must run before any call, on functions that
 * already exist.
 */
#include "keyword_names.hpp"

namespace py = pybind11;

namespace {

// The library's dispatcher, shared by every function it makes.
PyCFunctionWithKeywords libraryDispatcher = nullptr;

// Stops at the first name that fails and clears that error; a name that is not a str also fails
// here, so it takes the escaping path.
bool hasUnencodableName(PyObject* kwargs) {
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &name, &value)) {
        if (PyUnicode_AsUTF8AndSize(name, nullptr) == nullptr) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

// A copy of kwargs whose names are all valid UTF-8; new reference, or null with an error set.
PyObject* escapedNames(PyObject* kwargs) {
    PyObject* copy = PyDict_New();
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (copy != nullptr && PyDict_Next(kwargs, &position, &name, &value)) {
        PyObject* bytes = PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace");
        PyObject* escaped = bytes == nullptr ? nullptr : PyUnicode_FromEncodedObject(bytes, "utf-8", "strict");
        Py_XDECREF(bytes);
        if (escaped == nullptr || PyDict_SetItem(copy, escaped, value) != 0) {
            Py_CLEAR(copy);
        }
        Py_XDECREF(escaped);
    }
    return copy;
}

PyObject* dispatch(PyObject* self, PyObject* args, PyObject* kwargs) {
    // A null kwargs means the call has no keywords; the usual call costs one scan of the names and
    // no copy.
    if (kwargs == nullptr || !hasUnencodableName(kwargs)) {
        return libraryDispatcher(self, args, kwargs);
    }
    PyObject* escaped = escapedNames(kwargs);
    if (escaped == nullptr) {
        return nullptr;
    }
    PyObject* result = libraryDispatcher(self, args, escaped);
    Py_DECREF(escaped);
    return result;
}

void reroute(py::handle function) {
    // Methods taken from the class dict are instance-method wrappers around the C function, which
    // is where the pointer lives.
    if (PyInstanceMethod_Check(function.ptr())) {
        function = PyInstanceMethod_GET_FUNCTION(function.ptr());
    }
    if (!PyCFunction_Check(function.ptr())) {
        throw std::runtime_error("escapeUnencodableKeywordNames: not a bound function");
    }
    PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml;
    // Skipping a definition that already points at dispatch keeps a second run from storing
    // dispatch as libraryDispatcher, which would then call itself without end.
    if (definition->ml_meth == reinterpret_cast<PyCFunction>(dispatch)) {
        return;
    }
    // Each call overwrites the single pointer, so it serves every function only while all of them
    // had the same ml_meth.
    libraryDispatcher = reinterpret_cast<PyCFunctionWithKeywords>(definition->ml_meth);
    definition->ml_meth = reinterpret_cast<PyCFunction>(dispatch);
}

}  // namespace

void escapeUnencodableKeywordNames(py::module_& m) {
    reroute(m.attr("getCudaDeviceCount"));
    py::object deviceInfo = m.attr("CudaDeviceInfo");
    for (const char* method : {"__init__", "__repr__", "__str__"}) {
        reroute(deviceInfo.attr("__dict__")[method]);
    }
    for (const char* property : {"id", "name", "computeCapability", "totalGlobalVmem", "pciId", "isTccDriver"}) {
        reroute(deviceInfo.attr("__dict__")[property].attr("fget"));
    }
}

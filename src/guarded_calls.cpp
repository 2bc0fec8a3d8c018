#include "guarded_calls.hpp"

#include <cxxabi.h>

#include <memory>
#include <stdexcept>

#include "cuda_device_info.hpp"
#include "device_info_caster.hpp"
#include "escaped_exceptions.hpp"

namespace py = pybind11;

namespace {

// The library's dispatcher, shared by every function it makes.
PyCFunctionWithKeywords libraryDispatcher = nullptr;

// The library words a refused call with each keyword name through str.format and reads the names
// from the caller's dict, outside its try block: a str subclass could run code there, raise, or
// free what the library still reads. It gets a private copy instead, whose names are plain str
// objects, backslash-escaped where UTF-8 cannot encode them. No code of the caller's runs while the
// copy is made, and the collector does not track it, so no repr() of a value can reach it.
// New reference, or null with an error set.
PyObject* plainKeywords(PyObject* kwargs) {
    PyObject* plain = PyDict_New();
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (plain != nullptr && PyDict_Next(kwargs, &position, &name, &value)) {
        if (!PyUnicode_Check(name)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            Py_CLEAR(plain);
            break;
        }
        PyObject* bytes = PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace");
        PyObject* text = bytes == nullptr
                             ? nullptr
                             : PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), nullptr);
        Py_XDECREF(bytes);
        if (text == nullptr || PyDict_SetItem(plain, text, value) != 0) {
            Py_CLEAR(plain);
        }
        Py_XDECREF(text);
    }
    if (plain != nullptr) {
        PyObject_GC_UnTrack(plain);
    }
    return plain;
}

// No function of the module takes a keyword argument, so the library only counts them and shows
// them in its refusal; the plain copy serves both alike.
PyObject* callLibrary(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs == nullptr || !PyDict_Check(kwargs) || PyDict_GET_SIZE(kwargs) == 0) {
        return libraryDispatcher(self, args, kwargs);
    }
    auto plain = py::reinterpret_steal<py::object>(plainKeywords(kwargs));
    if (!plain) {
        return nullptr;
    }
    return libraryDispatcher(self, args, plain.ptr());
}

// Some paths of the dispatcher lie outside its try block (running out of memory while it words a
// refusal or registers a new object): what leaves it gets the translation the library gives the
// exceptions it catches itself.
PyObject* dispatch(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        return callLibrary(self, args, kwargs);
    } catch (abi::__forced_unwind&) {
        throw;  // a cancelled thread must go on unwinding
    } catch (...) {
        raiseEscapedException();
        return nullptr;
    }
}

// After __init__, an object owns what its holder owns and nothing else. The library breaks that in
// two ways: run again on the object from its own argument's conversion (__index__, say), __init__
// stores the first run's record and then writes a second one over its pointer, and freeing the
// object aborts; and when registering a new object runs out of memory, it keeps a record that no
// holder owns. The stray record is deleted: the first run's record stays, as on any owner.
void keepOnlyTheHeldRecord(PyObject* args) noexcept {
    if (PyTuple_GET_SIZE(args) == 0) {
        return;
    }
    py::error_scope callError;  // the lookup below must neither see nor lose it
    try {
        const py::detail::value_and_holder slot = py::detail::deviceRecordSlot(PyTuple_GET_ITEM(args, 0));
        if (slot.inst == nullptr) {
            return;
        }
        using Holder = std::unique_ptr<CudaDeviceInfo>;
        CudaDeviceInfo* held = slot.holder_constructed() ? slot.holder<Holder>().get() : nullptr;
        if (slot.value_ptr<CudaDeviceInfo>() != held) {
            delete slot.value_ptr<CudaDeviceInfo>();
            slot.value_ptr() = held;
        }
    } catch (...) {
        // The slot could not be looked up: nor could the dispatcher, which then changed nothing.
    }
}

PyObject* dispatchInit(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* result = dispatch(self, args, kwargs);
    keepOnlyTheHeldRecord(args);
    return result;
}

void reroute(py::handle function, PyCFunctionWithKeywords guard) {
    if (PyInstanceMethod_Check(function.ptr())) {
        function = PyInstanceMethod_GET_FUNCTION(function.ptr());
    }
    if (!PyCFunction_Check(function.ptr())) {
        throw std::runtime_error("guardEveryCall: not a bound function");
    }
    PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml;
    libraryDispatcher = reinterpret_cast<PyCFunctionWithKeywords>(definition->ml_meth);
    definition->ml_meth = reinterpret_cast<PyCFunction>(guard);
}

}  // namespace

void guardEveryCall(py::module_& m) {
    reroute(m.attr("getCudaDeviceCount"), dispatch);
    py::object methods = m.attr("CudaDeviceInfo").attr("__dict__");
    reroute(methods["__init__"], dispatchInit);
    for (const char* method : {"__repr__", "__str__"}) {
        reroute(methods[method], dispatch);
    }
    for (const char* property : {"id", "name", "computeCapability", "totalGlobalVmem", "pciId", "isTccDriver"}) {
        reroute(methods[property].attr("fget"), dispatch);
    }
}

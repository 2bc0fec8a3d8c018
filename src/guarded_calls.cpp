#include "guarded_calls.hpp"

#include <cxxabi.h>

#include <memory>
#include <stdexcept>

#include "cuda_device_info.hpp"
#include "device_class.hpp"
#include "device_info_caster.hpp"
#include "escaped_exceptions.hpp"
#include "keyword_refusal.hpp"
#include "type_cache.hpp"

namespace py = pybind11;

namespace {

// The library's dispatcher, shared by every function it makes.
PyCFunctionWithKeywords libraryDispatcher = nullptr;

PyObject* callLibrary(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs == nullptr || !PyDict_Check(kwargs) || PyDict_GET_SIZE(kwargs) == 0) {
        return libraryDispatcher(self, args, kwargs);
    }
    return callWithKeywords(libraryDispatcher, self, args, kwargs);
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

// Where __init__'s dispatcher will put the object's record, found as the dispatcher finds it, before
// the call: empty when it will refuse the object as self.
py::detail::value_and_holder initSlot(PyObject* args) {
    if (PyTuple_GET_SIZE(args) == 0) {
        return {};
    }
    return recordSlot(PyTuple_GET_ITEM(args, 0), deviceClass.info);
}

// After __init__, the object owns what its holder owns and nothing else. The library breaks that in
// two ways: run again on the object from its own argument's conversion (__index__, say), __init__
// stores the first run's record and then writes a second one over its pointer, and freeing the
// object aborts; and when registering a new object runs out of memory, it keeps a record that no
// holder owns. The stray record is deleted: the first run's record stays, as on any owner.
void keepOnlyTheHeldRecord(const py::detail::value_and_holder& slot) noexcept {
    using Holder = std::unique_ptr<CudaDeviceInfo>;
    CudaDeviceInfo* held = slot.holder_constructed() ? slot.holder<Holder>().get() : nullptr;
    CudaDeviceInfo*& stored = slot.value_ptr<CudaDeviceInfo>();
    if (stored != held) {
        py::error_scope callError;  // the record's release must neither see nor lose it
        delete stored;
        stored = held;
    }
}

PyObject* dispatchInit(PyObject* self, PyObject* args, PyObject* kwargs) {
    py::detail::value_and_holder slot;
    try {
        slot = initSlot(args);
    } catch (...) {
        raiseEscapedException();
        return nullptr;
    }
    PyObject* result = dispatch(self, args, kwargs);
    if (slot.inst != nullptr) {
        keepOnlyTheHeldRecord(slot);
        // The dispatcher ends by looking the object's class up itself, which code run by the call may
        // have changed, or dropped from the library's type cache (a collection): what it made there
        // goes again.
        if (Py_TYPE(slot.inst) != deviceClass.type) {
            dropLibraryEntry(Py_TYPE(slot.inst), libraryDispatcher);
        }
    }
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
    // The class is kept for good: the normal paths compare objects' classes with it and read its
    // pybind11 data, which the library deletes with the class.
    py::object cls = m.attr("CudaDeviceInfo");
    deviceClass = {reinterpret_cast<PyTypeObject*>(cls.inc_ref().ptr()),
                   py::detail::get_type_info(typeid(CudaDeviceInfo))};
    reroute(m.attr("getCudaDeviceCount"), dispatch);
    py::object methods = cls.attr("__dict__");
    reroute(methods["__init__"], dispatchInit);
    for (const char* method : {"__repr__", "__str__"}) {
        reroute(methods[method], dispatch);
    }
    for (const char* property : {"id", "name", "computeCapability", "totalGlobalVmem", "pciId", "isTccDriver"}) {
        reroute(methods[property].attr("fget"), dispatch);
    }
}

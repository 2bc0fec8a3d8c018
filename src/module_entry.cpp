// PyInit_keldrin: pybind11's standard module entry, step for step, except that setting up the
// library's shared state and creating the module object run under handlers too. In pybind11 2.11
// they run outside them, so that a failure there ends the process instead of the import.

#include <stdexcept>

#include "guarded_calls.hpp"
#include "module_body.hpp"
#include "object_base_slots.hpp"
#include "pybind11_any_python.hpp"
#include "shared_objects.hpp"

namespace py = pybind11;

namespace {

py::module_::module_def definition;

// pybind11's shared state is one per process, but the types in it and the module's exception type
// belong to the interpreter that made them. Made in a subinterpreter, they would serve the main
// interpreter's module later, so only the main interpreter may make them. (A subinterpreter that
// imports after the main one is served from the interpreter's copy of the module, without a call
// of this entry.)
bool servesThisInterpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) {
        return true;
    }
    PyErr_SetString(PyExc_ImportError,
                    "keldrin can only be imported by the main interpreter, not by a subinterpreter");
    return false;
}

void setUpSharedState() {
    // pybind11 2.11 dereferences this dictionary unchecked; CPython gives null when it cannot make it.
    if (PyInterpreterState_GetDict(PyInterpreterState_Get()) == nullptr) {
        throw std::runtime_error("pybind11::detail::get_python_state_dict() FAILED");
    }
    try {
        py::detail::get_internals();
    } catch (...) {
        // A failure part-way leaves the library pointing at half-made state, which every later
        // import would take as ready. Forget it, so that the next attempt starts afresh.
        if (py::detail::internals** internals = py::detail::get_internals_pp()) {
            *internals = nullptr;
        }
        throw;
    }
}

}  // namespace

PYBIND11_PLUGIN_IMPL(keldrin) {
    PYBIND11_CHECK_PYTHON_VERSION
    if (!servesThisInterpreter()) {
        return nullptr;
    }
    try {
        setUpSharedState();
        guardSharedObjects();
        auto m = py::module_::create_extension_module("keldrin", nullptr, &definition);
        try {
            initModule(m);
            giveOwnRelease(reinterpret_cast<PyTypeObject*>(m.attr("CudaDeviceInfo").ptr()));
            guardEveryCall(m);
            return m.ptr();
        }
        PYBIND11_CATCH_INIT_EXCEPTIONS
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}

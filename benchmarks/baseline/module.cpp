// The baseline's registrations: keldrin's, with plain pybind11 in place of its caster and guards.

#include <pybind11/pybind11.h>

#include "base_device_info.hpp"
#include "constant_device.hpp"
#include "cuda_error.hpp"
#include "device_count.hpp"

namespace py = pybind11;

PYBIND11_MODULE(keldrin_baseline, m) {
    // Registered under keldrin's Python name and attribute names, so the same scripts run against
    // both modules; describe ignores its object, so __repr__ and __str__ return the same text for
    // every record.
    py::class_<BaseDeviceInfo>(m, "CudaDeviceInfo")
        .def(py::init<int>())
        .def_property_readonly("id", &BaseDeviceInfo::getId)
        .def_property_readonly("name", &BaseDeviceInfo::getName)
        .def_property_readonly("computeCapability", &BaseDeviceInfo::getComputeCapability)
        .def_property_readonly("totalGlobalVmem", &BaseDeviceInfo::getTotalGlobalVmem)
        .def_property_readonly("pciId", &BaseDeviceInfo::getPciId)
        .def_property_readonly("isTccDriver", &BaseDeviceInfo::getIsTccDriver)
        .def("__repr__", &describe)
        .def("__str__", &describe);
    m.def("getCudaDeviceCount", &getCudaDeviceCount);
    // failDeviceCount always throws, giving the error path an entry of its own; keldrin's module
    // body registers no such function.
    m.def("failDeviceCount", &failDeviceCount);
    // The translator is local to this module, so a CudaError thrown here becomes this module's own
    // Python CudaError, an Exception subclass.
    py::register_local_exception<CudaError>(m, "CudaError", PyExc_Exception);
    m.attr("__version__") = "dev";
}

// The Python interface of keldrin: the registrations, in a fixed order.

#include "module_body.hpp"

#include "cuda_device_info.hpp"
#include "cuda_error.hpp"
#include "device_count.hpp"
#include "device_info_caster.hpp"
#include "to_string.hpp"

namespace py = pybind11;

void initModule(py::module_& m) {
    m.doc() = R"(
        keldrin module
        -----------------------

        .. currentmodule:: keldrin

        .. autosummary::
           :toctree: _generate

           CudaDeviceInfo
           getCudaDeviceCount
    )";

    // The lists of names in guardEveryCall and escapeUnencodableKeywordNames must match these
    // registrations: a renamed entry makes their lookup throw and fails the import, and an added
    // one goes unguarded. device_info_caster.hpp is included so that its type_caster
    // specialisation, not the library's default, loads self for every getter and for toString.
    py::class_<CudaDeviceInfo>(m, "CudaDeviceInfo", R"(
        Get device infomation of cuda device with given device_id
    )")
        .def(py::init<int>())
        .def_property_readonly("id", &CudaDeviceInfo::getId, "device id of device")
        .def_property_readonly("name", &CudaDeviceInfo::getName, "ASCII string identifying device")
        .def_property_readonly("computeCapability", &CudaDeviceInfo::getComputeCapability,
                               "compute capability")
        .def_property_readonly("totalGlobalVmem", &CudaDeviceInfo::getTotalGlobalVmem,
                               "Global memory available on device in bytes")
        .def_property_readonly("pciId", &CudaDeviceInfo::getPciId,
                               "PCI bus ID, PCI device ID, PCI domain ID of this device")
        .def_property_readonly("isTccDriver", &CudaDeviceInfo::getIsTccDriver,
                               "true if device is a Tesla device using TCC driver, false otherwise")
        .def("__repr__", &toString)
        .def("__str__", &toString);

    // The count comes from the runtime on each call, and it throws CudaError when the runtime
    // fails.
    m.def("getCudaDeviceCount", &getCudaDeviceCount, R"(
        Get available cuda device count
    )");

    // Translation happens at call time, so this may follow the functions that throw CudaError; it
    // raises keldrin.CudaError with the text of what().
    py::register_local_exception<CudaError>(m, "CudaError", PyExc_Exception);

    m.attr("__version__") = "dev";
}

#pragma once

#include "pybind11_any_python.hpp"

// The bound class CudaDeviceInfo, noted once it is registered: on the normal path, an object of
// exactly this type needs none of pybind11's type lookups.
struct DeviceClass {
    PyTypeObject* type = nullptr;
    const pybind11::detail::type_info* info = nullptr;
};

inline DeviceClass deviceClass;

#pragma once

#include "pybind11_any_python.hpp"

#include "cuda_device_info.hpp"

namespace pybind11::detail {

// pybind11 hands a bound function made-up storage for an object whose __init__ never ran, and a
// null pointer for None. Refuse both here, so that no getter or toString reads a record that
// does not exist. Everything else, the signature text included, stays the library's own.
template <>
class type_caster<CudaDeviceInfo> : public type_caster_base<CudaDeviceInfo> {
public:
    bool load(handle src, bool convert) {
        if (!isinstance<CudaDeviceInfo>(src)) {
            return false;
        }
        auto* self = reinterpret_cast<instance*>(src.ptr());
        if (!self->get_value_and_holder(get_type_info(typeid(CudaDeviceInfo))).holder_constructed()) {
            throw type_error("keldrin.CudaDeviceInfo object holds no device record: "
                             "CudaDeviceInfo.__init__() has not run on it");
        }
        return type_caster_base<CudaDeviceInfo>::load(src, convert);
    }
};

}  // namespace pybind11::detail

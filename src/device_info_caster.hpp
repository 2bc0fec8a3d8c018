#pragma once

#include "pybind11_any_python.hpp"

#include "cuda_device_info.hpp"

namespace pybind11::detail {

// The record slot of `object` when its own type is CudaDeviceInfo or a Python subclass of it;
// otherwise a slot whose `inst` is null. The type is the object's real one, never what __class__
// claims: any object can fake that, and only a real instance has the slot that is then read.
inline value_and_holder deviceRecordSlot(handle object) {
    const type_info* record = get_type_info(typeid(CudaDeviceInfo));
    if (!object || record == nullptr || !PyType_IsSubtype(Py_TYPE(object.ptr()), record->type)) {
        return {};
    }
    return reinterpret_cast<instance*>(object.ptr())->get_value_and_holder(record);
}

// pybind11 hands a bound function made-up storage for an object whose __init__ never ran, and a
// null pointer for None. Refuse both here, so that no getter or toString reads a record that
// does not exist. Everything else, the signature text included, stays the library's own.
template <>
class type_caster<CudaDeviceInfo> : public type_caster_base<CudaDeviceInfo> {
public:
    bool load(handle src, bool convert) {
        const value_and_holder slot = deviceRecordSlot(src);
        if (slot.inst == nullptr) {
            return false;
        }
        if (!slot.holder_constructed()) {
            throw type_error("keldrin.CudaDeviceInfo object holds no device record: "
                             "CudaDeviceInfo.__init__() has not run on it");
        }
        return type_caster_base<CudaDeviceInfo>::load(src, convert);
    }
};

}  // namespace pybind11::detail

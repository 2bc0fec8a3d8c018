#pragma once

#include "pybind11_any_python.hpp"

#include "cuda_device_info.hpp"
#include "type_cache.hpp"

// The record slot of `object` when its own type is the bound class `record` or a Python subclass of
// it, found as the library finds it; otherwise a slot whose `inst` is null. The type is the object's
// real one, never what __class__ claims: any object can fake that, and only a real instance has the
// slot that is then read. A subclass the library has not seen yet gets its type-cache entry first.
inline pybind11::detail::value_and_holder recordSlot(pybind11::handle object,
                                                     const pybind11::detail::type_info* record) {
    if (!object || record == nullptr) {
        return {};
    }
    PyTypeObject* type = Py_TYPE(object.ptr());
    auto* made = reinterpret_cast<pybind11::detail::instance*>(object.ptr());
    if (type == record->type) {
        return {made, record, 0, 0};  // what the library's lookup gives an object of exactly that type
    }
    if (!PyType_IsSubtype(type, record->type)) {
        return {};
    }
    boundBases(type);
    return made->get_value_and_holder(record, false);
}

namespace pybind11::detail {

// pybind11 hands a bound function made-up storage for an object whose __init__ never ran, and a
// null pointer for None. Refuse both here, so that no getter or toString reads a record that
// does not exist. Everything else, the signature text included, stays the library's own.
template <>
class type_caster<CudaDeviceInfo> : public type_caster_base<CudaDeviceInfo> {
public:
    bool load(handle src, bool convert) {
        const value_and_holder slot = recordSlot(src, typeinfo);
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

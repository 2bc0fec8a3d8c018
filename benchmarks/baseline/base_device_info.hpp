#pragma once

#include "cuda_device_info.hpp"

// keldrin's record under a name as long as its own, in the global namespace too: pybind11 finds a
// bound class by hashing and comparing its C++ type name at every call. The name has to differ,
// since both modules register their classes in the one table the process shares.
class BaseDeviceInfo : public CudaDeviceInfo {
public:
    using CudaDeviceInfo::CudaDeviceInfo;
};

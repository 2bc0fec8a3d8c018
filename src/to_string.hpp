#pragma once

#include <string>

#include "cuda_device_info.hpp"

// The eight-line description shown by repr() and str() of a device.
std::string toString(const CudaDeviceInfo& info);

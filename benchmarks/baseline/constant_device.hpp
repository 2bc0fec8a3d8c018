#pragma once

#include <string>

#include "base_device_info.hpp"

// The baseline's answers where keldrin asks the CUDA runtime, besides the record's constructor and
// getCudaDeviceCount() of keldrin's own headers. They live in a file of their own, as keldrin's do,
// so that the compiler cannot fold them into the bindings.

// Throws CudaError with the text keldrin's real runtime gives without a usable driver.
int failDeviceCount();

// keldrin's eight-line text for the first device, stored rather than formatted.
std::string describe(const BaseDeviceInfo& info);

// The only code that calls the CUDA runtime. Built by nvcc, which also embeds the module's
// (kernel-free) device-code image and registers it with the runtime at load time.

#include <cstring>

#include <cuda_runtime_api.h>

#include "cuda_device_info.hpp"
#include "cuda_error.hpp"
#include "device_count.hpp"

namespace {

// Every runtime status is checked at once; a failure carries the runtime's own text.
void checkCuda(cudaError_t status) {
    if (status != cudaSuccess) {
        throw CudaError(cudaGetErrorString(status));
    }
}

}  // namespace

int getCudaDeviceCount() {
    int count = 0;
    checkCuda(cudaGetDeviceCount(&count));
    return count;
}

CudaDeviceInfo::CudaDeviceInfo(int device) : name(), computeCapability(0, 0), pciId(0, 0, 0) {
    cudaDeviceProp properties;
    std::memset(&properties, 0, sizeof properties);
    checkCuda(cudaGetDeviceProperties(&properties, device));

    id = device;
    // Bounded by the field even if a driver ever left it unterminated.
    name.assign(properties.name, strnlen(properties.name, sizeof properties.name));
    computeCapability = {properties.major, properties.minor};
    totalGlobalVmem = properties.totalGlobalMem;
    pciId = {properties.pciBusID, properties.pciDeviceID, properties.pciDomainID};
    isTccDriver = properties.tccDriver != 0;
}

/*
 * Stands in for the CUDA runtime with fixed answers: every record describes the same device
 * whatever its number, the count is always 2, failDeviceCount always throws CudaError, and the
 * text is stored rather than built.
 */
#include "constant_device.hpp"

#include "cuda_error.hpp"
#include "device_count.hpp"

namespace {

int deviceCount = 2;

}  // namespace

CudaDeviceInfo::CudaDeviceInfo(int device)
    : id(device), name("NVIDIA GeForce RTX 3090"), computeCapability(8, 6),
      totalGlobalVmem(25393692672u), pciId(1, 0, 0), isTccDriver(false) {}

int getCudaDeviceCount() { return deviceCount; }

int failDeviceCount() {
    throw CudaError("CUDA driver version is insufficient for CUDA runtime version");
}

std::string describe(const BaseDeviceInfo&) {
    // The 24217.3MBytes is totalGlobalVmem in MiB: 25393692672 / 1048576 = 24217.3125.
    return "{\n\t.Id = 0\n\t.Name = NVIDIA GeForce RTX 3090\n\t.Compute Capability = 8.6\n"
           "\t.Total Global Video Memory = 24217.3MBytes\n\t.PCI Id = 1.0.0\n"
           "\t Is using TCC driver = False\n}\n";
}

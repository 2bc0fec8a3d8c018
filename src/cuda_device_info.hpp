#pragma once

#include <cstddef>
#include <string>
#include <tuple>

// What one CUDA device reports of itself, read once at construction and never changed after.
class CudaDeviceInfo {
public:
    // Queries device `device` as given, unchecked: the runtime refuses a bad ordinal itself.
    // Throws CudaError when the query fails.
    explicit CudaDeviceInfo(int device);

    int getId() const { return id; }
    std::string getName() const { return name; }
    std::tuple<int, int> getComputeCapability() const { return computeCapability; }
    std::size_t getTotalGlobalVmem() const { return totalGlobalVmem; }
    std::tuple<int, int, int> getPciId() const { return pciId; }
    bool getIsTccDriver() const { return isTccDriver; }

private:
    int id;
    std::string name;
    std::tuple<int, int> computeCapability;     // major, minor
    std::size_t totalGlobalVmem;                // bytes
    std::tuple<int, int, int> pciId;            // bus, device, domain
    bool isTccDriver;
};

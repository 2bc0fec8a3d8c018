#include "to_string.hpp"

#include <new>
#include <sstream>

std::string toString(const CudaDeviceInfo& info) {
    const char* tcc = info.getIsTccDriver() ? "True" : "False";
    const auto [major, minor] = info.getComputeCapability();
    const auto [bus, device, domain] = info.getPciId();
    // Two exact power-of-two scalings: the figure is the byte count over 1048576, no extra rounding.
    const double megabytes = static_cast<double>(info.getTotalGlobalVmem()) * 0.0009765625 * 0.0009765625;

    // A fresh stream in its default state: decimal, precision 6, the global locale.
    std::stringstream text;
    text << "{" << std::endl
         << "\t.Id = " << info.getId() << std::endl
         << "\t.Name = " << info.getName() << std::endl
         << "\t.Compute Capability = " << major << "." << minor << std::endl
         << "\t.Total Global Video Memory = " << megabytes << "MBytes" << std::endl
         << "\t.PCI Id = " << bus << "." << device << "." << domain << std::endl
         << "\t Is using TCC driver = " << tcc << std::endl
         << "}" << std::endl;
    // Out of memory, the stream keeps what it had and only sets badbit: never return a cut-off text.
    if (text.bad()) {
        throw std::bad_alloc();
    }
    return text.str();
}

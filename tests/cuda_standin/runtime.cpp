// A stand-in for the three CUDA runtime calls keldrin makes, plus the registration entry points that
// nvcc's generated code calls, for machines without a GPU. The devices come from the table named by
// KELDRIN_STANDIN_DEVICES (format in README.md beside this file). Like the real runtime it
// initialises once per process, remembers an initialisation failure, checks ordinals, and answers
// "driver shutting down" once its exit clean-up has run.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <cuda_runtime_api.h>

#include "error_texts.hpp"

namespace {

constexpr cudaError_t insufficientDriver = cudaErrorInsufficientDriver;  // as with no driver at all

struct Runtime {
    cudaError_t initStatus = cudaSuccess;
    std::vector<cudaDeviceProp> devices;
};

[[noreturn]] void badTable(const std::string& path, int line, const char* why) {
    std::fprintf(stderr, "cuda stand-in: %s:%d: %s\n", path.c_str(), line, why);
    std::abort();
}

long long parseInteger(std::istringstream& fields, long long low, long long high, const std::string& path,
                       int line) {
    std::string word;
    if (!(fields >> word)) {
        badTable(path, line, "missing number");
    }
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(word.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value < low || value > high) {
        badTable(path, line, "bad number");
    }
    return value;
}

unsigned long long parseUnsigned(std::istringstream& fields, const std::string& path, int line) {
    std::string word;
    if (!(fields >> word) || word[0] == '-') {
        badTable(path, line, "missing or negative byte count");
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(word.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        badTable(path, line, "bad byte count");
    }
    return value;
}

// In a name, "\\" stands for a backslash and "\xHH" for the byte of two hex digits.
std::string unescape(const std::string& text, const std::string& path, int line) {
    auto isHex = [&](std::size_t at) { return at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])); };
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            bytes += text[at];
        } else if (at + 1 < text.size() && text[at + 1] == '\\') {
            bytes += '\\';
            at += 1;
        } else if (at + 1 < text.size() && text[at + 1] == 'x' && isHex(at + 2) && isHex(at + 3)) {
            bytes += static_cast<char>(std::stoi(text.substr(at + 2, 2), nullptr, 16));
            at += 3;
        } else {
            badTable(path, line, "a backslash in a name starts \\\\ or \\xHH");
        }
    }
    return bytes;
}

cudaDeviceProp parseDevice(std::istringstream& fields, const std::string& path, int line) {
    cudaDeviceProp device;
    std::memset(&device, 0, sizeof device);
    auto number = [&] { return static_cast<int>(parseInteger(fields, INT_MIN, INT_MAX, path, line)); };
    device.major = number();
    device.minor = number();
    device.totalGlobalMem = parseUnsigned(fields, path, line);
    device.pciBusID = number();
    device.pciDeviceID = number();
    device.pciDomainID = number();
    device.tccDriver = number();
    // The name is the rest of the line after one space, with escapes; it fills the field from its
    // start, NUL-terminated when shorter than the field.
    std::string text;
    if (fields.get() == ' ') {
        std::getline(fields, text);
    }
    const std::string name = unescape(text, path, line);
    if (name.size() > sizeof device.name) {
        badTable(path, line, "a name has at most 256 bytes");
    }
    std::memcpy(device.name, name.data(), name.size());
    // A real device's UUID follows the name: never all zero, so a read past the name field shows.
    std::memset(device.uuid.bytes, 0x55, sizeof device.uuid.bytes);
    return device;
}

Runtime load() {
    Runtime runtime;
    const char* path = std::getenv("KELDRIN_STANDIN_DEVICES");
    std::ifstream table;
    if (path != nullptr) {
        table.open(path, std::ios::binary);
    }
    if (!table) {
        runtime.initStatus = insufficientDriver;
        return runtime;
    }
    std::string text;
    for (int line = 1; std::getline(table, text); ++line) {
        std::istringstream fields(text);
        std::string kind;
        if (!(fields >> kind) || kind[0] == '#') {
            continue;
        }
        if (kind == "device") {
            runtime.devices.push_back(parseDevice(fields, path, line));
        } else if (kind == "status") {
            runtime.initStatus = static_cast<cudaError_t>(parseInteger(fields, 1, INT_MAX, path, line));
        } else {
            badTable(path, line, "a line is 'device ...', 'status N' or a # comment");
        }
    }
    return runtime;
}

// Set by the exit clean-up; calls after it answer as the real runtime does while it unloads.
bool unloaded = false;

struct ExitCleanup {
    ~ExitCleanup() { unloaded = true; }
} exitCleanup;

const Runtime& runtime() {
    static std::once_flag once;
    static Runtime* instance = nullptr;  // never freed: calls may still come after exit clean-up
    std::call_once(once, [] { instance = new Runtime(load()); });
    return *instance;
}

// What a call sees before it touches any device: shutdown first, then the remembered init status.
cudaError_t entryStatus() {
    if (unloaded) {
        return cudaErrorCudartUnloading;
    }
    return runtime().initStatus;
}

// Registration of the module's device-code image: nothing to load without a GPU, but the handle
// must be a real one and the pairing of the calls is checked.
void* registeredImage = nullptr;

}  // namespace

extern "C" {

cudaError_t cudaGetDeviceCount(int* count) {
    cudaError_t status = entryStatus();
    if (status == cudaSuccess) {
        *count = static_cast<int>(runtime().devices.size());
    }
    return status;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* properties, int device) {
    cudaError_t status = entryStatus();
    if (status != cudaSuccess) {
        return status;
    }
    const auto& devices = runtime().devices;
    if (device < 0 || static_cast<std::size_t>(device) >= devices.size()) {
        return cudaErrorInvalidDevice;
    }
    *properties = devices[static_cast<std::size_t>(device)];
    return cudaSuccess;
}

const char* cudaGetErrorString(cudaError_t status) { return errorText(status); }

void** __cudaRegisterFatBinary(void* fatCubin) {
    if (registeredImage != nullptr || fatCubin == nullptr) {
        std::abort();
    }
    registeredImage = fatCubin;
    return &registeredImage;
}

void __cudaRegisterFatBinaryEnd(void** handle) {
    if (handle != &registeredImage) {
        std::abort();
    }
}

void __cudaUnregisterFatBinary(void** handle) {
    if (handle != &registeredImage) {
        std::abort();
    }
    registeredImage = nullptr;
}

}  // extern "C"

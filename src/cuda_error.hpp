#pragma once

#include <exception>

// A failed CUDA runtime call. Holds the runtime's own text, which is static and lives as long as
// the process, so the pointer is borrowed and never copied or freed.
class CudaError : public std::exception {
public:
    explicit CudaError(const char* message) : message(message) {}
    const char* what() const noexcept override { return message; }

private:
    const char* message;
};

// A test-only LD_PRELOAD library that takes over the C++ global operator new and delete of the
// process, so that Python code (through ctypes) can:
//   - make the Nth operator new from now on throw std::bad_alloc, once: probe_fail_allocation(N);
//     probe_fail_allocation(0) disarms it, and probe_failure_pending() tells whether the Nth
//     allocation has not happened yet;
//   - count the blocks it has handed out and not yet had back: probe_live_allocations();
//   - watch the frees of blocks of one size: after probe_watch_frees(SIZE), until
//     probe_watch_frees(0), count those frees and those made on a thread that holds the interpreter
//     while a Python exception is set: probe_frees(), probe_frees_with_error_set(). Only frees that
//     are told the size (sized delete, as the C++ runtime's containers and delete-expressions use)
//     are seen.
// CPython itself allocates with malloc, so only the C++ code of the process (keldrin, pybind11,
// libstdc++) is affected.

#include <Python.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> countdown{0};
std::atomic<long> live{0};
std::atomic<std::size_t> watchedSize{0};
std::atomic<long> frees{0};
std::atomic<long> freesWithErrorSet{0};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void probe_fail_allocation(long nth) { countdown = nth; }
__attribute__((visibility("default"))) int probe_failure_pending() { return countdown > 0; }
__attribute__((visibility("default"))) long probe_live_allocations() { return live; }
__attribute__((visibility("default"))) void probe_watch_frees(long size) {
    frees = 0;
    freesWithErrorSet = 0;
    watchedSize = static_cast<std::size_t>(size);
}
__attribute__((visibility("default"))) long probe_frees() { return frees; }
__attribute__((visibility("default"))) long probe_frees_with_error_set() { return freesWithErrorSet; }

}  // extern "C"

void* operator new(std::size_t size) {
    long left = countdown.load();
    while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) {
        throw std::bad_alloc();
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    ++live;
    return block;
}

void operator delete(void* block) noexcept {
    if (block != nullptr) {
        --live;
        std::free(block);
    }
}

void operator delete(void* block, std::size_t size) noexcept {
    if (block != nullptr && size == watchedSize) {
        ++frees;
        // Only a thread that holds the interpreter has a current thread state to ask.
        if (_PyThreadState_UncheckedGet() != nullptr && PyErr_Occurred() != nullptr) {
            ++freesWithErrorSet;
        }
    }
    operator delete(block);
}

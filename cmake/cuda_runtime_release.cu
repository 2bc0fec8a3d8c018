// Built and run by cmake/cuda_runtime.cmake: the release of the runtime headers this file is compiled
// with, and that of the runtime linked into it. cudaRuntimeGetVersion() needs a device; the runtime's
// error texts do not, and they date it: 11.8 added status 912's text, 12.0 status 812's.

#include <cstdio>
#include <cstring>

#include <cuda_runtime_api.h>

namespace {

bool knows(int status) {
    return std::strcmp(cudaGetErrorString(static_cast<cudaError_t>(status)), "unrecognized error code") != 0;
}

}  // namespace

int main() {
    const char* runtime = !knows(912) ? "older than 11.8" : knows(812) ? "12.0 or later" : "11.8";
    std::printf("headers %d\nruntime %s\n", CUDART_VERSION, runtime);
    return 0;
}

// Prints "status<TAB>text" for every status whose text is not "unrecognized error code". Linked once
// against the real runtime and once against the stand-in, the two outputs must be equal.

#include <cstdio>
#include <cstring>

#include <cuda_runtime_api.h>

int main() {
    for (int status = 0; status < 100000; ++status) {
        const char* text = cudaGetErrorString(static_cast<cudaError_t>(status));
        if (std::strcmp(text, "unrecognized error code") != 0) {
            std::printf("%d\t%s\n", status, text);
        }
    }
}

#pragma once

// Number of CUDA devices the runtime reports; throws CudaError when the runtime fails.
int getCudaDeviceCount();

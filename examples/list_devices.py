"""Print how many CUDA devices the machine has and what each reports of itself."""

import keldrin


def main() -> None:
    try:
        count = keldrin.getCudaDeviceCount()
    except keldrin.CudaError as error:
        print(f"keldrin.CudaError: {error}")
        return
    print(f"CUDA devices: {count}")
    for ordinal in range(count):
        print(keldrin.CudaDeviceInfo(ordinal))


if __name__ == "__main__":
    main()

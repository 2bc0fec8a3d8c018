"""Print how many CUDA devices the machine has and what each reports of itself.

Exits with status 1, the CUDA runtime's text on stderr, when a query fails."""

import sys

import keldrin


def main() -> int:
    try:
        count = keldrin.getCudaDeviceCount()
        devices = [keldrin.CudaDeviceInfo(ordinal) for ordinal in range(count)]
    except keldrin.CudaError as error:
        print(f"keldrin.CudaError: {error}", file=sys.stderr)
        return 1
    print(f"CUDA devices: {count}")
    for device in devices:
        print(device)
    return 0


if __name__ == "__main__":
    sys.exit(main())

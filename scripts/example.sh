#!/usr/bin/env bash
# The main job: build and install keldrin as a user would, then list the machine's CUDA devices.
#   --standin   run the same example on the module built against the test stand-in of the CUDA
#               runtime, with the sample device table: how the output looks without a GPU.
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

case "${1:-}" in
    "")
        install_module
        cd "$root/examples"  # away from the sources: import the installed module
        exec "$PYTHON" list_devices.py
        ;;
    --standin)
        build_standin
        export PYTHONPATH="$STANDIN_DIR" KELDRIN_STANDIN_DEVICES="$root/tests/cuda_standin/sample_devices.txt"
        exec "$PYTHON" "$root/examples/list_devices.py"
        ;;
    *)
        die "usage: scripts/example.sh [--standin]"
        ;;
esac

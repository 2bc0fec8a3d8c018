#!/usr/bin/env bash
# Builds both ways (pip install . against the real runtime, and the test stand-in build) and runs every
# test. Extra arguments go to pytest.
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_module
build_standin
cd "$root"
export KELDRIN_STANDIN_BUILD="$STANDIN_DIR"
exec "$PYTHON" -m pytest "$@"

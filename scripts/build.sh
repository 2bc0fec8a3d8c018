# Sourced by scripts/common.sh: the two builds of the module. Each keeps its build folder, so that a second
# run rebuilds only what changed, and builds with what the venv holds, so that neither needs the network.

# The user's build: pip install . into the venv, linked statically to the real CUDA runtime.
MODULE_DIR="$root/build/module"
install_module() {
    quietly "pip install ." "$PYTHON" -m pip install --disable-pip-version-check --no-index \
        --no-build-isolation --no-deps --force-reinstall --config-settings=build-dir="$MODULE_DIR" "$root"
}

# The test build: the same sources linked to the CUDA runtime stand-in, in build/standin.
STANDIN_DIR="$root/build/standin"
build_standin() {
    quietly "configuring the stand-in build" cmake -S "$root" -B "$STANDIN_DIR" -DCMAKE_BUILD_TYPE=Release \
        -DKELDRIN_CUDA_STANDIN=ON -DPython_EXECUTABLE="$PYTHON" \
        -Dpybind11_DIR="$("$PYTHON" -m pybind11 --cmakedir)"
    quietly "the stand-in build" cmake --build "$STANDIN_DIR" --parallel
}

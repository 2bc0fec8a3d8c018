# Sourced by scripts/common.sh: makes sure the project's own CPython 3.12 venv (.venv) exists and holds the
# pinned packages, and sets PYTHON to its interpreter. Needs the network only to make it or change a pin.

make_venv() {
    local venv_dir="$root/.venv" base stamp
    if ! is_cpython_3_12 "$venv_dir/bin/python"; then
        base=$(find_python)
        rm -rf "$venv_dir"
        quietly "creating $venv_dir" "$base" -m venv "$venv_dir"
    fi
    PYTHON="$venv_dir/bin/python"

    # Reinstall only when the pins changed since the last install.
    stamp="$venv_dir/.requirements-dev.txt"
    if ! cmp -s "$root/requirements-dev.txt" "$stamp"; then
        quietly "installing the pinned packages of requirements-dev.txt" \
            "$PYTHON" -m pip install --disable-pip-version-check -r "$root/requirements-dev.txt"
        cp "$root/requirements-dev.txt" "$stamp"
    fi
}

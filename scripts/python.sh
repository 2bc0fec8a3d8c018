# Sourced by scripts/common.sh: the CPython 3.12 the venv is made from. Debian 12 ships 3.11 only.

is_cpython_3_12() {
    "$1" -c 'import sys; sys.exit(sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 12))' \
        >/dev/null 2>&1
}

# Prints PYTHON when it is set, else pyenv's newest 3.12, else python3.12 from PATH; stops when none is.
find_python() {
    local pyenv_root candidate
    if [ -n "${PYTHON:-}" ]; then
        is_cpython_3_12 "$PYTHON" || die "PYTHON ($PYTHON) is not CPython 3.12"
        echo "$PYTHON"
        return 0
    fi
    if pyenv_root=$(pyenv root 2>/dev/null); then
        candidate=$(printf '%s\n' "$pyenv_root"/versions/3.12.*/bin/python3.12 | sort -V | tail -n 1)
        is_cpython_3_12 "$candidate" && { echo "$candidate"; return 0; }
    fi
    candidate=$(command -v python3.12) && is_cpython_3_12 "$candidate" && { echo "$candidate"; return 0; }
    die "no CPython 3.12 (Debian 12 ships 3.11): set PYTHON to one, or install it with pyenv"
}

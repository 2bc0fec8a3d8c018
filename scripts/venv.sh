# Sourced by the project's commands: makes sure the project's own CPython 3.12 venv (.venv) exists and
# holds the pinned packages, and sets PYTHON to its interpreter.

venv_dir="$root/.venv"
PYTHON="$venv_dir/bin/python"

if ! "$PYTHON" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
    pyenv_root=$(pyenv root 2>/dev/null) || die "pyenv is needed to find CPython 3.12"
    base=$(ls -d "$pyenv_root"/versions/3.12.* 2>/dev/null | sort -V | tail -n 1)
    [ -x "$base/bin/python3.12" ] || die "no CPython 3.12 under $pyenv_root/versions"
    rm -rf "$venv_dir"
    quietly "creating $venv_dir" "$base/bin/python3.12" -m venv "$venv_dir"
fi

# Reinstall only when the pins changed since the last install.
stamp="$venv_dir/.requirements-dev.txt"
if ! cmp -s "$root/requirements-dev.txt" "$stamp"; then
    quietly "installing the pinned packages of requirements-dev.txt" \
        "$PYTHON" -m pip install --disable-pip-version-check -r "$root/requirements-dev.txt"
    cp "$root/requirements-dev.txt" "$stamp"
fi

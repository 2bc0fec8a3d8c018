# Sourced by scripts/common.sh: installs from Debian what the build and the tests need and the machine
# lacks. The CUDA 11.8 toolkit and g++-11 go in as packages (the build finds them by itself, whatever else
# is on PATH); the tools the commands call are looked up as commands: without a cmake, pip would fetch
# the newest one. Stops with a clear message where it cannot install.

# The commands called (the C++ compiler is the g++ scikit-build-core hands to CMake), with their packages.
toolkit_packages=(nvidia-cuda-toolkit nvidia-cuda-dev g++-11)
command_packages=(cmake:cmake make:make g++:g++)

missing_packages() {
    local package item
    for package in "${toolkit_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || echo "$package"
    done
    for item in "${command_packages[@]}"; do
        command -v "${item%%:*}" >/dev/null || echo "${item#*:}"
    done
}

need_packages() {
    local missing sources parts release
    missing=$(missing_packages | tr '\n' ' ')
    missing=${missing% }
    [ -n "$missing" ] || return 0
    [ "$(id -u)" -eq 0 ] || die "missing packages $missing; run as root or install them first"
    eval "$(apt-config shell sources Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
    release=$(. /etc/os-release && echo "$VERSION_CODENAME")
    enable_non_free "$sources" "$parts" "$release"
    echo "keldrin: installing $missing from Debian (about 2 GB with the CUDA toolkit, once)" >&2
    quietly "apt-get update" apt-get update
    # shellcheck disable=SC2086  # one word per package
    quietly "installing $missing" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends $missing
}

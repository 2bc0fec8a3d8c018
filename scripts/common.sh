# Sourced first by the project's commands: their shared functions, then the set-up both need (Debian
# packages, the venv). Sets root and PYTHON, the venv's interpreter.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

. "$root/scripts/steps.sh"
. "$root/scripts/apt_source.sh"
. "$root/scripts/toolchain.sh"
. "$root/scripts/python.sh"
. "$root/scripts/venv.sh"
. "$root/scripts/build.sh"

need_packages
make_venv

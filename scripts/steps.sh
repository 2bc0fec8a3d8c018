# Sourced first by scripts/common.sh: how the commands run their steps and stop.

die() { printf 'keldrin: %s\n' "$*" >&2; exit 1; }

# Runs a noisy step with its output in a log, shown only if the step fails.
quietly() {
    local what=$1 log
    shift
    log=$(mktemp)
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        die "$what failed"
    fi
    rm -f "$log"
}

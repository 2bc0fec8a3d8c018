# Sourced by the project's commands: makes sure the CUDA 11.8 toolkit and g++-11 are installed. The build
# finds them by itself, whatever else is on PATH. Installs only what is missing; stops with a clear
# message otherwise.

# Debian ships the CUDA toolkit in its non-free component. Derive an entry for it from the machine's
# own Debian entry, so that no mirror is written down here.
enable_non_free() {
    local target=/etc/apt/sources.list.d/keldrin-non-free.sources
    [ -f "$target" ] && return 0
    local src=/etc/apt/sources.list.d/debian.sources
    if [ -f "$src" ]; then
        # First stanza of the deb822 file: keep its URIs, Suites and Signed-By, swap the components.
        awk 'BEGIN{RS=""; FS="\n"} NR==1 {
                for (i = 1; i <= NF; i++) if ($i ~ /^(Types|URIs|Suites|Signed-By):/) print $i
                print "Components: contrib non-free"; exit }' "$src" > "$target.tmp"
    elif [ -f /etc/apt/sources.list ]; then
        awk '$1 == "deb" && $2 !~ /security/ { print $1, $2, $3, "contrib non-free"; exit }' \
            /etc/apt/sources.list > "$target.tmp"
        mv "$target.tmp" "${target%.sources}.list"; return 0
    fi
    [ -s "$target.tmp" ] || { rm -f "$target.tmp"; die "found no Debian apt source to derive the non-free entry from"; }
    mv "$target.tmp" "$target"
}

need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -eq 0 ] || die "missing packages ${missing[*]}; run as root or install them first"
    enable_non_free
    echo "keldrin: installing ${missing[*]} from Debian (about 2 GB, once)" >&2
    quietly "apt-get update" apt-get update
    quietly "installing ${missing[*]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}"
}

need_packages nvidia-cuda-toolkit nvidia-cuda-dev g++-11


# Sourced by scripts/common.sh. Debian ships the CUDA toolkit in its contrib and non-free components: an
# apt source for them is derived from the machine's own Debian entries, so that no mirror is written down
# here. Entries of other suites than the release's own (a third-party repository's) are left out.

# Whether a suite is the release's own (bookworm, bookworm-updates, bookworm-security, ...).
release_suite='function ours(suite) { return suite == release || index(suite, release "-") == 1 }'

# A deb822 source on stdin, as entries of RELEASE's suites with contrib non-free as their components.
non_free_from_deb822() {
    awk -v release="$1" "$release_suite"'
        BEGIN { RS = ""; FS = "\n" }
        {
            stanza = ""; types = ""; suites = ""; enabled = "yes"; copying = 0
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^#/) continue
                if ($i ~ /^[ \t]/) { if (copying) stanza = stanza "\n" $i; continue }
                field = tolower(substr($i, 1, index($i, ":") - 1))
                value = substr($i, index($i, ":") + 1)
                copying = 0
                if (field == "types") { types = " " value " "; stanza = stanza "\nTypes: deb" }
                else if (field == "suites") {
                    n = split(value, list, /[ \t]+/)
                    for (j = 1; j <= n; j++) if (ours(list[j])) suites = suites " " list[j]
                    stanza = stanza "\nSuites:" suites
                }
                else if (field == "components") stanza = stanza "\nComponents: contrib non-free"
                else if (field == "enabled") enabled = tolower(value)
                else { stanza = stanza "\n" $i; copying = 1 }
            }
            if (types !~ /[ \t]deb[ \t]/ || suites == "" || enabled ~ /no/) next
            printf "%s%s\n", (printed++ ? "\n" : ""), substr(stanza, 2)
        }'
}

# The same for a one-line source (sources.list): `deb [options] URI SUITE COMPONENTS...`.
non_free_from_one_line() {
    awk -v release="$1" "$release_suite"'
        $1 == "deb" {
            i = 2; options = ""
            if ($2 ~ /^\[/) {
                options = $2
                while ($i !~ /\]$/ && i < NF) options = options " " $(++i)
                options = options " "; i++
            }
            if (!ours($(i + 1)) || seen[$i " " $(i + 1)]++) next
            print "deb " options $i " " $(i + 1) " contrib non-free"
        }'
}

# Writes the entry once into PARTS (sources.list.d), from PARTS/debian.sources or else SOURCES_LIST.
enable_non_free() {
    local sources_list=$1 parts=${2%/} release=$3 entries=
    [ -f "$parts/keldrin-non-free.sources" ] || [ -f "$parts/keldrin-non-free.list" ] && return 0
    if [ -f "$parts/debian.sources" ]; then
        entries=$(non_free_from_deb822 "$release" < "$parts/debian.sources")
        [ -z "$entries" ] || { printf '%s\n' "$entries" > "$parts/keldrin-non-free.sources"; return 0; }
    fi
    if [ -f "$sources_list" ]; then
        entries=$(non_free_from_one_line "$release" < "$sources_list")
        [ -z "$entries" ] || { printf '%s\n' "$entries" > "$parts/keldrin-non-free.list"; return 0; }
    fi
    die "found no Debian apt source of $release to derive the contrib non-free entry from"
}

#!/usr/bin/env bash
# Checks the tier order on the static libraries, named lowest first (the floors of core/ among them, each a library
# of its own): no library may use a symbol that a later library defines. Weak definitions (inline functions, templates) are compiled into every user and do not count.
# Prints each upward use and fails when there is one.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libs=("$@")
for i in "${!libs[@]}"; do
    nm -g --defined-only "${libs[$i]}" | awk 'NF == 3 && $2 ~ /^[A-TX-Z]$/ && $2 != "U" { print $3 }' |
        sort -u >"$work/defined.$i"
    # What the archive uses but does not define itself.
    nm -g --undefined-only "${libs[$i]}" | awk 'NF == 2 && $1 == "U" { print $2 }' | sort -u |
        comm -23 - "$work/defined.$i" >"$work/used.$i"
done
status=0
for i in "${!libs[@]}"; do
    for ((j = i + 1; j < ${#libs[@]}; j++)); do
        upward=$(comm -12 "$work/used.$i" "$work/defined.$j")
        if [[ -n "$upward" ]]; then
            echo "$(basename "${libs[$i]}") uses symbols of $(basename "${libs[$j]}"), a later tier:" >&2
            c++filt <<<"$upward" | sed 's/^/    /' >&2
            status=1
        fi
    done
done
exit $status

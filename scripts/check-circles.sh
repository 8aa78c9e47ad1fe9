#!/usr/bin/env bash
# Checks that the modules of each folder include one another without a circle of more than three modules, so that a
# folder reads from the bottom up. A module is a header and its source; a file named after a module with a suffix
# (task_internal.h, dictionary_ops.cpp) is part of that module unless it is a header and source pair of its own. Only
# includes between files of one folder count. Prints each larger circle with its members and fails when there is one.
# Usage: check-circles.sh SOURCE_ROOT [LARGEST]   (LARGEST: the largest circle allowed, 3 unless given)
set -euo pipefail
root="$1"
largest="${2:-3}"
cd "$root"

# Circles still to be broken, by folder and members. One of them passes while its members stay among those listed
# (it may lose some); a circle anywhere else, or one that takes in a further module, fails.
pending=(
    "core/: cmdline core-class dictionary eventqueue file log memory redact thread"
    "net/: analytics networklog webpool webrequest webrequestasyncfile xcache"
    "skin/: skinapp skininterop skinwebserver skinwindow skinwindowdlg"
    "workflow/: notificationep task taskapi taskrequest workflow workflowapi workflowapp workflowrun"
)

# One line per include between two files of one folder: "folder file included".
edges() {
    find core crypto net base workflow skin browser host \( -name '*.cpp' -o -name '*.h' \) | sort |
        while IFS= read -r file; do
            folder=${file%/*}
            sed -n -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file" |
                while IFS= read -r included; do
                    if [[ "${included%/*}" == "$folder" && "$included" != "$file" && -f "$included" ]]; then
                        echo "$folder ${file##*/} ${included##*/}"
                    fi
                done
        done
}

# Every file of every folder, so that a module whose files include nothing of their folder is still known.
files() {
    find core crypto net base workflow skin browser host \( -name '*.cpp' -o -name '*.h' \) | sort |
        sed -E 's|^(.*)/([^/]+)$|\1 \2|'
}

found=$( { files | sed 's/^/F /'; edges | sed 's/^/E /'; } | awk -v largest="$largest" '
function stem(name) { sub(/\.(h|cpp)$/, "", name); return name }
# The module a file belongs to: its own stem when that is a header and source pair, or when no shorter name before
# an underscore is a module; otherwise the longest such name.
function module_of(folder, name,    s, p, i) {
    s = stem(name)
    if ((folder SUBSEP s ".h") in present && (folder SUBSEP s ".cpp") in present)
        return s
    p = s
    while ((i = match(p, /_[^_]*$/)) > 0) {
        p = substr(p, 1, i - 1)
        if ((folder SUBSEP p ".h") in present || (folder SUBSEP p ".cpp") in present)
            return p
    }
    return s
}
# Tarjan strongly connected components over the modules of one folder.
function visit(v,    k, w, member, size, list) {
    index_[v] = low[v] = ++counter
    stack[++top] = v
    on_stack[v] = 1
    for (k = 1; k <= out_count[v]; k++) {
        w = out[v, k]
        if (!(w in index_)) {
            visit(w)
            if (low[w] < low[v]) low[v] = low[w]
        } else if (on_stack[w] && index_[w] < low[v]) {
            low[v] = index_[w]
        }
    }
    if (low[v] == index_[v]) {
        size = 0
        list = ""
        do {
            member = stack[top--]
            on_stack[member] = 0
            size++
            split(member, part, SUBSEP)
            list = list (list == "" ? "" : " ") part[2]
        } while (member != v)
        if (size > largest) {
            split(v, part, SUBSEP)
            print part[1] "/ " size " " list
        }
    }
}
$1 == "F" { present[$2, $3] = 1; folder_of[$2] = 1; files_[++file_count] = $2 SUBSEP $3; next }
$1 == "E" { from = module_of($2, $3); to = module_of($2, $4)
    if (from != to && !(($2, from, to) in seen)) {
        seen[$2, from, to] = 1
        out[$2 SUBSEP from, ++out_count[$2 SUBSEP from]] = $2 SUBSEP to
    }
}
END {
    for (i = 1; i <= file_count; i++) {
        split(files_[i], part, SUBSEP)
        node = part[1] SUBSEP module_of(part[1], part[2])
        if (!(node in index_)) visit(node)
    }
}' | sort)

# True when the circle's members are all among those of a pending circle of its folder.
is_pending() {
    local folder="$1" members="$2" entry member
    for entry in "${pending[@]}"; do
        [[ "${entry%%:*}" == "$folder" ]] || continue
        for member in $members; do
            [[ " ${entry#*:} " == *" $member "* ]] || continue 2
        done
        return 0
    done
    return 1
}

report=""
while read -r folder size members; do
    [[ -n "$folder" ]] || continue
    is_pending "$folder" "$members" && continue
    sorted=$(tr ' ' '\n' <<<"$members" | sort | tr '\n' ' ')
    report+="    $folder $size modules: ${sorted% }"$'\n'
done <<<"$found"
if [[ -n "$report" ]]; then
    echo "Include circles of more than $largest modules inside a folder (move what the lower module needs down, or" \
         "split the header that declares too much):" >&2
    printf '%s' "$report" >&2
    exit 1
fi

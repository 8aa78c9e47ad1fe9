#!/usr/bin/env bash
# Checks that the modules of each folder include one another without a circle of more than three modules, so that a
# folder reads from the bottom up; a folder's subfolders count as part of it (the task library in workflow/tasks/ may
# include the engine, but not the engine a task). A module is a header and its source, the source in a linux/ folder
# included (core/linux/platform.cpp is core/platform's); a file named after a module with a suffix (task_internal.h,
# dictionary_ops.cpp) is part of that module unless it is a header and source pair of its own. Prints each larger
# circle with its members and fails when there is one.
# Usage: check-circles.sh SOURCE_ROOT [LARGEST]   (LARGEST: the largest circle allowed, 3 unless given)
set -euo pipefail
root="$1"
largest="${2:-3}"
cd "$root"

files=$(find core crypto net base workflow skin browser host \( -name '*.cpp' -o -name '*.h' \) | sort)

# One line per circle: its size, then its members.
found=$(awk -v largest="$largest" -v listing="$files" '
function top(path) { return substr(path, 1, index(path, "/") - 1) }
function folder(path) { sub(/\/[^\/]+$/, "", path); sub(/\/linux$/, "", path); return path }
function stem(path) { sub(/^.*\//, "", path); sub(/\.(h|cpp)$/, "", path); return path }
# The module of a file, named by its folder and stem: its own stem when that is a header and source pair, or when
# no shorter name before an underscore is a module of the folder; otherwise the longest such name.
function module_of(path,    d, s, p, i) {
    d = folder(path)
    s = stem(path)
    if ((d "/" s ".h") in present && (d "/" s ".cpp") in present)
        return d "/" s
    p = s
    while ((i = match(p, /_[^_]*$/)) > 0) {
        p = substr(p, 1, i - 1)
        if ((d "/" p ".h") in present || (d "/" p ".cpp") in present)
            return d "/" p
    }
    return d "/" s
}
# Tarjan: each strongly connected set of modules is a circle.
function visit(v,    k, w, member, size, list) {
    index_[v] = low[v] = ++counter
    stack[++depth] = v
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
            member = stack[depth--]
            on_stack[member] = 0
            size++
            list = list " " member
        } while (member != v)
        if (size > largest)
            print size list
    }
}
BEGIN {
    count = split(listing, path, "\n")
    for (i = 1; i <= count; i++)
        present[path[i]] = 1
    for (i = 1; i <= count; i++) {
        from = module_of(path[i])
        while ((getline line < path[i]) > 0) {
            if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/)
                continue
            included = line
            sub(/^[^"]*"/, "", included)
            sub(/".*$/, "", included)
            if (!(included in present) || top(included) != top(path[i]))
                continue
            to = module_of(included)
            if (to != from && !((from, to) in seen)) {
                seen[from, to] = 1
                out[from, ++out_count[from]] = to
            }
        }
        close(path[i])
    }
    for (i = 1; i <= count; i++) {
        node = module_of(path[i])
        if (!(node in index_))
            visit(node)
    }
}' </dev/null)

report=""
while read -r size members; do
    [[ -n "$size" ]] || continue
    sorted=$(tr ' ' '\n' <<<"$members" | sort | tr '\n' ' ')
    report+="    $size modules: ${sorted% }"$'\n'
done <<<"$found"
if [[ -n "$report" ]]; then
    echo "Include circles of more than $largest modules inside a folder (move what the lower module needs down, or" \
         "split the header that declares too much):" >&2
    printf '%s' "$report" >&2
    exit 1
fi

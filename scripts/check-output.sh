#!/usr/bin/env bash
# Checks that every byte the product writes for people passes the output writer (core/output): outside it no source
# of the tiers or the tools writes to standard error or output itself (fprintf(stderr, std::cerr, printf, puts, a
# write to descriptor 1 or 2, ...) or masks a secret itself (Redact_*: it hands the value to the writer instead).
# Prints each use and fails when there is one.
# Usage: check-output.sh SOURCE_ROOT
set -euo pipefail
root="$1"
cd "$root"

# The writer itself and the secrets rule beneath it; the fatal path's last resort (core/linux/check.cpp), which must
# write when nothing else of the project can; the console the log writes its lines to once the writer has passed
# them (core/linux/console.cpp); the PAC helper program, which links none of the tiers and writes only its usage and
# version lines besides its channel (net/proxy/pachelper/).
allowed='^(core/output\.(h|cpp)|core/redact(body)?\.(h|cpp)|core/linux/(check|console)\.cpp|net/proxy/pachelper/.*)$'

patterns=(
    'fprintf[[:space:]]*\([[:space:]]*std(err|out)'
    'fputs[[:space:]]*\(.*std(err|out)[[:space:]]*\)'
    'fputc[[:space:]]*\(.*std(err|out)[[:space:]]*\)'
    'fwrite[[:space:]]*\(.*std(err|out)[[:space:]]*\)'
    'vfprintf[[:space:]]*\([[:space:]]*std(err|out)'
    'std::(cerr|cout|clog)'
    '(^|[^[:alnum:]_:.>])(std::)?v?printf[[:space:]]*\('
    '(^|[^[:alnum:]_:.>])(std::)?(puts|putchar)[[:space:]]*\('
    '(^|[^[:alnum:]_:.>])(::)?write[[:space:]]*\([[:space:]]*(1|2|STDOUT_FILENO|STDERR_FILENO)[[:space:]]*,'
    'Redact_[[:alnum:]_]+'
    'Platform_GetStdHandle[[:space:]]*\([[:space:]]*PlatformStdHandle_(Output|Error)'
)
pattern=$(IFS='|'; echo "${patterns[*]}")

sources=$(find core crypto net base workflow skin browser host tools \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null |
    sort | grep -v -E "$allowed" || true)
# Comments and string literals may name these words; only code counts. The lines that match at all are read again
# without them.
found=$(grep -n -H -E "$pattern" $sources /dev/null |
    sed -E -e 's#^([^:]*:[0-9]+:)(.*)$#\1\t\2#' |
    awk -v pattern="$pattern" '{
        tab = index($0, "\t")
        place = substr($0, 1, tab - 1)
        code = substr($0, tab + 1)
        line = code
        gsub(/"([^"\\]|\\.)*"/, "\"\"", code)
        sub(/\/\/.*$/, "", code)
        if (code ~ pattern) print place line
    }' || true)
if [[ -n "$found" ]]; then
    echo "Sources write to the standard streams or mask secrets outside the output writer (hand the text to" \
         "core/output: Output_Error, Output_Message, Output_Payload, Output_Url, ...):" >&2
    sed 's/^/    /' <<<"$found" >&2
    exit 1
fi

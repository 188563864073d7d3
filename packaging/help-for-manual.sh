#!/bin/sh
# Stands in for the program when help2man reads its --help: the usage block is rewritten in the
# "Usage: ... / or: ..." form help2man makes the manual's synopsis from, and the lines of the
# CONNECTION and ENCRYPTION forms are joined, a paragraph each. QUILLMARK_PROGRAM names the program.
set -eu
"$QUILLMARK_PROGRAM" "$@" | awk '
    function flush() { if (entry != "") print entry; entry = "" }
    /^$/ { flush(); block++; print; next }
    block == 0 && /^Usage:$/ { next }
    block == 0 && /^  quillmark/ {
        flush(); sub(/^ +/, ""); sub(/  +.*$/, ""); gsub(/\\/, "\\(rs")
        entry = (entries++ ? "  or:  " : "Usage: ") $0; next
    }
    block <= 1 && /^    / && entry != "" { sub(/^ +/, " "); entry = entry $0; next }
    block == 1 { if (entry != "") print entry "\n"; entry = $0; next }
    { flush(); print }
    END { flush() }'

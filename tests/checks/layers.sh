#!/bin/bash
# Fails when a folder uses one above it: src/platform includes only itself and the system, command
# bodies include neither GTK/WebKit nor the shell, and the page's bridge imports nothing of the page.
# Usage: layers.sh <build dir> <source dir>
set -uo pipefail

source_dir=$2
cd "$source_dir" || exit 1
bad=0
report() {
    echo "layer broken: $1" >&2
    bad=1
}

# The toolkit's headers, by the folder they are included from.
toolkit='#include[[:space:]]*<(gtk|gdk|gdk-pixbuf|glib|gio|gobject|webkit2?|jsc|libsoup|cairo)[^>]*>'

while IFS= read -r line; do
    report "$line (platform includes only platform/ and system headers)"
done < <(grep -nE '#include[[:space:]]*"' src/platform/*.h src/platform/*.cpp | grep -vE '#include[[:space:]]*"platform/')

# Everything under src/ but the shell, the process entry and run(), which is built with the shell.
bodies=$(find src -name '*.h' -o -name '*.cpp' | grep -vE '^src/(shell/|main\.cpp$|lib/run\.(h|cpp)$)' | sort)
while IFS= read -r line; do
    [ -n "$line" ] && report "$line (command bodies and facilities stay free of the toolkit and the shell)"
done < <(grep -nE "$toolkit|#include[[:space:]]*\"shell/" $bodies)

# The bridge is the page's lowest folder: its code imports only itself and packages.
while IFS= read -r line; do
    [ -n "$line" ] && report "$line (the bridge imports nothing of the page above it)"
done < <(grep -nE "(from|import)[[:space:]]*[\"']\.\./" $(find ui/src/bridge -name '*.ts' -o -name '*.tsx' | grep -vE '\.test\.tsx?$'))

[ "$bad" -eq 0 ] && echo "layers: ok"
exit "$bad"

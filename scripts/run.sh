#!/usr/bin/env bash
# Sets everything up, builds, and starts Korvo Studio with the bundled stand-in tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
exec "$root/build/korvo-studio" "$@"

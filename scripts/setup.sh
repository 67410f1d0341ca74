#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages, the page's npm packages) and builds
# everything into build/. Safe to run again: it skips what is already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  gcc gcc-12 g++ cmake ninja-build pkg-config git
  libwebkit2gtk-4.1-dev libgtk-3-dev libbrotli-dev nlohmann-json3-dev libudev-dev
  libgtest-dev libgmock-dev libbenchmark-dev libtomlplusplus-dev
  nodejs npm
  webkit2gtk-driver xvfb xauth libgl1-mesa-dri fonts-dejavu-core xdotool x11-apps imagemagick-6.q16
  # Japanese and Simplified Chinese glyphs: the smallest package that covers both locales (5 MB).
  fonts-wqy-microhei
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  python3 locales util-linux findutils
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
# Node and npm may come from elsewhere than Debian; only ask for them when absent.
command -v node >/dev/null && command -v npm >/dev/null && missing=("${missing[@]/nodejs}") && missing=("${missing[@]/npm}")
read -r -a missing <<<"${missing[*]}"
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "Installing Debian packages: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ ! -f "$root/ui/node_modules/.package-lock.json" ] || [ "$root/ui/package-lock.json" -nt "$root/ui/node_modules/.package-lock.json" ]; then
  (cd "$root/ui" && npm ci --no-audit --no-fund)
fi
if [ -f "$root/tests/e2e/package-lock.json" ] && { [ ! -d "$root/tests/e2e/node_modules" ] || [ "$root/tests/e2e/package-lock.json" -nt "$root/tests/e2e/node_modules/.package-lock.json" ]; }; then
  (cd "$root/tests/e2e" && npm ci --no-audit --no-fund)
fi

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# A C++ job here takes up to 0.7 GB: keep the job count to what memory holds, so a build beside
# other builds or tests is slowed rather than killed.
available_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
jobs=$(( available_kb / (1024 * 1024) ))
[ "$jobs" -gt $(( $(nproc) + 2 )) ] && jobs=$(( $(nproc) + 2 ))
[ "$jobs" -lt 1 ] && jobs=1
cmake --build "$root/build" -j "$jobs"

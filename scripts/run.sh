#!/usr/bin/env bash
# Set-up on a fresh Debian 12 (the packages), a release build of the desktop program, and its start.
# Arguments are passed to the program. Run it from a graphical session; the program keeps "zandrel.xml" in
# the directory current when it starts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
(cd "$root" && cmake --preset release >/dev/null)
cmake --build "$root/build/release" --target zandrel -j"$(nproc)"
exec "$root/build/release/zandrel" "$@"

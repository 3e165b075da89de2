#!/usr/bin/env bash
# Installs a build into a temporary DESTDIR under the prefix /usr/local, as "cmake --install" does for a user,
# and checks what lands there: exactly the program, its desktop entry (valid for desktop-file-validate) and
# its icon as PNG at every size of the hicolor theme; and that the installed program runs (without a
# graphical session it says so in one line and exits with status 1).
set -euo pipefail
build="$1"
dest="$(mktemp -d "${TMPDIR:-/tmp}/zandrel-install.XXXXXX")"
trap 'rm -rf "$dest"' EXIT

DESTDIR="$dest" cmake --install "$build" --prefix /usr/local >/dev/null
root="$dest/usr/local"
sizes=(16 22 24 32 48 64 128 256)

expected=("$root/bin/zandrel" "$root/share/applications/zandrel.desktop")
for n in "${sizes[@]}"; do expected+=("$root/share/icons/hicolor/${n}x${n}/apps/zandrel.png"); done
diff <(printf '%s\n' "${expected[@]}" | sort) <(find "$dest" -type f | sort) ||
  { echo "FAIL: the installed files differ from the expected ones (< expected, > installed)"; exit 1; }

desktop-file-validate "$root/share/applications/zandrel.desktop" ||
  { echo "FAIL: desktop-file-validate refused the entry"; exit 1; }
for key in "Exec=zandrel" "Icon=zandrel" "Categories=Network;" "Name=" "Name[zh_CN]=" "Comment=" "Comment[zh_CN]="; do
  grep -q "^$(printf '%s' "$key" | sed 's/[][]/\\&/g')" "$root/share/applications/zandrel.desktop" ||
    { echo "FAIL: the entry lacks $key"; exit 1; }
done

for n in "${sizes[@]}"; do
  /usr/bin/python3 - "$root/share/icons/hicolor/${n}x${n}/apps/zandrel.png" "$n" <<'PY' || exit 1
import struct, sys
data = open(sys.argv[1], "rb").read(24)
size = int(sys.argv[2])
if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR" or struct.unpack(">II", data[16:24]) != (size, size):
    sys.exit("FAIL: %s is not a %dx%d PNG" % (sys.argv[1], size, size))
PY
done

set +e
out="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/bin/zandrel" 2>&1)"
status=$?
set -e
[ "$status" -eq 1 ] && [[ "$out" == "zandrel: no graphical session"* ]] ||
  { echo "FAIL: the installed program: status $status, output: $out"; exit 1; }
echo "install check passed"

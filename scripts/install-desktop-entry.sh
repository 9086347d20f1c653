#!/usr/bin/env bash
# Installs the desktop entry for the current user, so that links "tallowmere://..." (the
# browser sign-in's return among them) open in Tallowmere: the entry with Exec pointing
# at the given binary, the icon, the desktop database and the default handler of the
# x-scheme-handler/tallowmere type.
#
#   scripts/install-desktop-entry.sh /absolute/path/to/tallowmere
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:?usage: $0 /absolute/path/to/tallowmere}
case "$bin" in
  /*) ;;
  *) bin="$(pwd)/$bin" ;;
esac
id=com.brastane.tallowmere
data=${XDG_DATA_HOME:-$HOME/.local/share}
apps="$data/applications"
icons="$data/icons/hicolor/32x32/apps"
mkdir -p "$apps" "$icons"
# Exec with the binary's path, quoted as the desktop entry format wants it only when it
# holds a reserved character (simple openers such as xdg-open's generic mode take the
# first word of Exec as it is).
case "$bin" in
  *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]*)
    quoted=$(printf '%s' "$bin" | sed -e 's/\\/\\\\\\\\/g' -e 's/"/\\\\"/g' -e 's/`/\\\\`/g' -e 's/\$/\\\\$/g')
    exec_line="Exec=\"$quoted\" %u"
    ;;
  *) exec_line="Exec=$bin %u" ;;
esac
tmp=$(mktemp "$apps/.$id.XXXXXX")
EXEC_LINE="$exec_line" awk '/^Exec=/ { print ENVIRON["EXEC_LINE"]; next } { print }' \
  "$root/data/$id.desktop" >"$tmp"
chmod 644 "$tmp"
mv -f "$tmp" "$apps/$id.desktop"
install -m 644 "$root/config/icons/32x32.png" "$icons/$id.png"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$apps/$id.desktop"
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$apps" || true
fi
xdg-mime default "$id.desktop" x-scheme-handler/tallowmere

#!/usr/bin/env bash
# Installs the desktop entry for the current user, so that links "tallowmere://..." (the
# browser sign-in's return among them) open in Tallowmere: the entry with Exec pointing
# at the given binary, the icon, the desktop database and the default handler of the
# x-scheme-handler/tallowmere type.
#
#   scripts/install-desktop-entry.sh /absolute/path/to/tallowmere
#   scripts/install-desktop-entry.sh --remove   undoes it: the entry, the icon, and the
#                                                handler line of tallowmere links
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: $0 /absolute/path/to/tallowmere | --remove"
arg=${1:?$usage}
id=com.brastane.tallowmere
data=${XDG_DATA_HOME:-$HOME/.local/share}
config=${XDG_CONFIG_HOME:-$HOME/.config}
apps="$data/applications"
icons="$data/icons/hicolor/32x32/apps"

# Drops our entry from the x-scheme-handler/tallowmere line of a mimeapps.list (the line
# goes when nothing else is left on it); other lines and other programs' entries stay.
forget_handler() {
  local list=$1 tmp
  [ -f "$list" ] || return 0
  grep -q "^x-scheme-handler/tallowmere=" "$list" || return 0
  tmp=$(mktemp "$list.XXXXXX")
  ID="$id.desktop" awk -F= '
    $1 == "x-scheme-handler/tallowmere" {
      n = split(substr($0, length($1) + 2), entries, ";")
      kept = ""
      for (i = 1; i <= n; i++)
        if (entries[i] != "" && entries[i] != ENVIRON["ID"]) kept = kept entries[i] ";"
      if (kept != "") print $1 "=" kept
      next
    }
    { print }' "$list" >"$tmp"
  chmod --reference="$list" "$tmp" 2>/dev/null || true
  mv -f "$tmp" "$list"
}

if [ "$arg" = "--remove" ]; then
  rm -f "$apps/$id.desktop" "$icons/$id.png"
  forget_handler "$config/mimeapps.list"
  forget_handler "$apps/mimeapps.list"
  if command -v update-desktop-database >/dev/null 2>&1 && [ -d "$apps" ]; then
    update-desktop-database -q "$apps" || true
  fi
  echo "removed the Tallowmere desktop entry and its handler of tallowmere: links"
  exit 0
fi

bin=$arg
case "$bin" in
  /*) ;;
  -*) echo "$usage" >&2; exit 2 ;;
  *) bin="$(pwd)/$bin" ;;
esac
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

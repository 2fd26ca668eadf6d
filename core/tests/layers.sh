#!/usr/bin/env bash
# The core's folders form layers: a file includes only its own folder and the folders below
# it, in the order below. A .cpp may also include app/app.h, the composition root, and app/
# may include every folder. Known exceptions are listed in the allow-list with their reason:
# each is a debt, and a line that no include needs any more must go.
# Usage: layers.sh [core/src folder] [allow-list file]
set -euo pipefail
. "$(dirname "$0")/../../tests/need.sh"
need find sed sort awk
here="$(cd "$(dirname "$0")" && pwd)"
src="${1:-$here/../src}"
allow_file="${2:-$here/layers.allow}"

order=(base platform store usage provider tools harness mcp engine run import serve update api app)

declare -A rank allowed used
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done
# "file -> included header" pairs that break the order today; '#' starts a comment.
if [ -f "$allow_file" ]; then
  while IFS= read -r line; do
    line="${line%%#*}"
    line="${line#"${line%%[![:space:]]*}"}"
    line="${line%"${line##*[![:space:]]}"}"
    [ -n "$line" ] && allowed[$line]=1
  done <"$allow_file"
fi

status=0
fail() { echo "$1"; status=1; }
cd "$src"
# Every file of the tree, at any depth and of any kind: sources, headers, templates.
mapfile -t files < <(find . -type f | sed 's|^\./||' | sort)
# Every include directive of every file, read in one pass (a process per file or per line
# costs more than the check): includes[file] holds one "{quote}{header}" line per directive,
# quoted or angled, indented, with spaces after the '#'.
declare -A includes
while IFS=$'\t' read -r file inc; do
  includes[$file]+="$inc"$'\n'
done < <([ ${#files[@]} -eq 0 ] || awk '
  /^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]/ {
    s = $0
    sub(/^[[:space:]]*#[[:space:]]*include[[:space:]]*/, "", s)
    q = substr(s, 1, 1)
    s = substr(s, 2)
    sub(/[>"].*/, "", s)
    print FILENAME "\t" q s
  }' "${files[@]}")
for file in "${files[@]}"; do
  folder="${file%%/*}"
  if [ "$folder" = "$file" ] || [ -z "${rank[$folder]+x}" ]; then
    fail "$file: the folder $folder has no place in the layer order"
    continue
  fi
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    quote="${line:0:1}"
    inc="${line:1}"
    case "/$inc/" in
      */../* | */./*) fail "$file: #include \"$inc\" walks with '.' or '..': name the header from core/src"; continue ;;
    esac
    to_folder="${inc%%/*}"
    if [ "$to_folder" = "$inc" ]; then
      # A quoted include without a folder; angled ones without a folder are the system's.
      [ "$quote" = '"' ] && fail "$file: #include \"$inc\" does not name its folder"
      continue
    fi
    [ -n "${rank[$to_folder]+x}" ] || continue  # not a core header
    [ "$folder" = app ] && continue
    [ "${rank[$to_folder]}" -le "${rank[$folder]}" ] && continue
    [[ "$file" == *.cpp && "$inc" == app/app.h ]] && continue
    if [ -n "${allowed["$file -> $inc"]+x}" ]; then
      used["$file -> $inc"]=1
      continue
    fi
    fail "$file: #include \"$inc\" reaches up from $folder to $to_folder"
  done <<<"${includes[$file]-}"
done
for a in "${!allowed[@]}"; do
  [ -n "${used[$a]+x}" ] || fail "$allow_file: \"$a\": debt paid: delete this line"
done
exit "$status"

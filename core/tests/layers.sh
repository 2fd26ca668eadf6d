#!/usr/bin/env bash
# The core's folders form layers: a file includes only its own folder and the folders below
# it, in the order below. A .cpp may also include app/app.h, the composition root, and app/
# may include every folder. Known exceptions are listed with their reason: each is a debt.
# Usage: layers.sh [core/src folder]
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"

order=(base platform store usage provider tools harness mcp engine run import serve update api app)

# "file -> included header" pairs that break the order today.
allowed=(
  # The sandbox builds its cage from the work modes' places.
  "platform/sandbox.h -> tools/mode.h"
  "platform/sandbox.cpp -> tools/tools.h"
  # The store keeps saved harnesses; attachments become a model turn's pictures.
  "store/store.h -> harness/harness.h"
  "store/attach.cpp -> provider/provider.h"
  # Work modes and file tools know the in-app browser's tools.
  "tools/mode.cpp -> harness/browser.h"
  "tools/tools_files.cpp -> harness/browser.h"
)

declare -A rank exempt
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done
for a in "${allowed[@]}"; do exempt[$a]=1; done

status=0
cd "$src"
for file in */*.h */*.cpp; do
  [ -n "${rank[${file%%/*}]+x}" ] || { echo "$file: the folder ${file%%/*} has no place in the layer order"; status=1; }
done
while IFS=: read -r file inc; do
  folder="${file%%/*}"
  [ "$folder" = app ] && continue
  [ -n "${rank[$folder]+x}" ] || continue
  to_folder="${inc%%/*}"
  if [ "$to_folder" = "$inc" ]; then
    echo "$file: #include \"$inc\" does not name its folder"; status=1; continue
  fi
  [ -n "${rank[$to_folder]+x}" ] || continue  # not a core header
  [ "${rank[$to_folder]}" -le "${rank[$folder]}" ] && continue
  [[ "$file" == *.cpp && "$inc" == app/app.h ]] && continue
  [ -n "${exempt["$file -> $inc"]+x}" ] && continue
  echo "$file: #include \"$inc\" reaches up from $folder to $to_folder"
  status=1
done < <(grep -H '^#include "' */*.h */*.cpp | sed 's/:#include "\([^"]*\)".*/:\1/')
exit "$status"

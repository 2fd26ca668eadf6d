#!/usr/bin/env bash
# The core's folders form layers: a file includes only its own folder and the folders below
# it, in the order below. A .cpp may also include app/app.h, the composition root, and app/
# may include every folder. Known exceptions are listed with the reason to pay them off.
# Usage: layers.sh [core/src folder]
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"

order=(base platform store usage provider tools harness mcp engine run import serve update api app)

# "file -> included header" pairs that break the order today; each one is a debt.
allowed=(
  # The sandbox builds its cage from the work modes' places.
  "platform/sandbox.h -> tools/mode.h"
  "platform/sandbox.cpp -> tools/tools.h"
  # The store keeps saved harnesses; attachments become a model turn's pictures.
  "store/store.h -> harness/harness.h"
  "store/attach.cpp -> provider/provider.h"
  # An agent turn takes a harness and the run's linked tools and gives a run outcome.
  "provider/agent.h -> harness/harness.h"
  "provider/agent.h -> run/run.h"
  # Work modes and file tools know the in-app browser's tools.
  "tools/mode.cpp -> harness/browser.h"
  "tools/tools_files.cpp -> harness/browser.h"
)

rank() {
  local i
  for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}

status=0
cd "$src"
for file in */*.h */*.cpp; do
  folder="${file%%/*}"
  from=$(rank "$folder")
  if [ "$from" -lt 0 ]; then
    echo "$file: the folder $folder has no place in the layer order"; status=1; continue
  fi
  [ "$folder" = app ] && continue
  while IFS= read -r inc; do
    to_folder="${inc%%/*}"
    if [ "$to_folder" = "$inc" ]; then
      echo "$file: #include \"$inc\" does not name its folder"; status=1; continue
    fi
    to=$(rank "$to_folder")
    [ "$to" -lt 0 ] && continue  # not a core header
    [ "$to" -le "$from" ] && continue
    [[ "$file" == *.cpp && "$inc" == app/app.h ]] && continue
    ok=0
    for a in "${allowed[@]}"; do [ "$a" = "$file -> $inc" ] && ok=1; done
    [ "$ok" = 1 ] && continue
    echo "$file: #include \"$inc\" reaches up from $folder to $to_folder"
    status=1
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done
exit "$status"

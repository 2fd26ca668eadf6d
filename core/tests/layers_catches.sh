#!/usr/bin/env bash
# layers.sh must catch every way an include can reach up a layer, and an allow-list line
# that no include needs any more: it runs over a small tree with one of each.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
data="$here/data/layers"
out="$(cd "$data" && "$here/layers.sh" src allow)"
status=$?
if [ "$status" -ne 1 ]; then
  echo "layers.sh exited $status over the faulty tree, not 1"; exit 1
fi
diff <(echo "$out") "$data/expected" || { echo "layers.sh did not report exactly the expected lines"; exit 1; }

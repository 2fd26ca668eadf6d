#!/usr/bin/env bash
# The page benchmarks (bench/*_page.js) in headless Chromium over the test server of the
# browser tests, which the address build makes.
#
#   bench/page.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/address
[ -f $build/build.ninja ] ||
  cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVO_SANITIZE=address >/dev/null
cmake --build $build -j "${JOBS:-3}" --target tovo_e2e_server >/dev/null
cd ui
TOVO_E2E_SERVER=${TOVO_E2E_SERVER:-$PWD/../$build/tests/e2e/tovo_e2e_server} \
  npx --no-install vitest run --config ../bench/page.config.mjs --reporter=dot

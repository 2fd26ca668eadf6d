#!/bin/sh
# Builds the page into the given folder for the program to compile in:
#   build-page.sh <ui folder> <output folder>
# Installs the page's npm packages first when they are missing or older than the lock file
# (scripts/setup normally has done this already).
set -eu
cd "$1"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run build --silent -- --outDir "$2" --emptyOutDir --logLevel warn

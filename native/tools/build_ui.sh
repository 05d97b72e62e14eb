#!/bin/sh
# Builds the web interface and embeds its output:
#   build_ui.sh <web project> <embed_assets> <output .cpp>
# Installs the web project's packages first when they are missing or older
# than its lock file.
set -eu
cd "$1"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build -- --logLevel warn
"$2" dist "$3"

#!/usr/bin/env bash
# Installs the pinned client library into a build folder and runs the push tests with Node.js.
# Usage: run_push_tests.sh SOURCE_DIR WORK_DIR SERVICE_BINARY
set -euo pipefail
src=$1
work=$2
binary=$3
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$src/push_test.js" "$work/"
cd "$work"
if [[ ! -d node_modules/pusher-js ]] || ! cmp -s package-lock.json node_modules/.package-lock.json.copy; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json node_modules/.package-lock.json.copy
fi
VURN_RENDEZVOUS="$binary" exec node push_test.js

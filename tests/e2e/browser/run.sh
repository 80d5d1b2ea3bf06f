#!/bin/sh
# Runs the browser test against the feedferry binary given as $1, with the suite stand-in
# ($2) as its watchdog. Skips (77) only when node or chromium is missing; a missing
# playwright-core is an error, as the test command installs it (npm ci in this folder).
here=$(dirname "$0")
if ! command -v node >/dev/null 2>&1; then echo "SKIP: node is not installed"; exit 77; fi
if [ ! -x /usr/bin/chromium ]; then echo "SKIP: /usr/bin/chromium is not installed"; exit 77; fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "playwright-core is missing: run 'npm ci' in $here"; exit 1
fi
exec node "$here/feed.test.mjs" "$1" "$2"

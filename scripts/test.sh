#!/usr/bin/env bash
# Installs what is needed, builds release + ASan/UBSan + TSan, runs every test in each,
# then builds the libFuzzer targets and runs each for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
WITH_TEST_EXTRAS=1 ./scripts/install-deps.sh
for p in tests/*/*/package.json; do
  [ -f "$p" ] || continue
  (cd "$(dirname "$p")" && npm ci --no-audit --no-fund --loglevel=error)
done

presets=${FERRY_PRESETS:-"release asan tsan"}
# The kernel tier (release build only) boots Debian's own kernel: fetch and unpack it now.
case " $presets " in *" release "*) ./scripts/prepare-kernel.sh build ;; esac
for preset in $presets; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

if [ "${FERRY_FUZZ_SECONDS:-20}" != 0 ]; then
  echo "=== fuzz ==="
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  for f in build-fuzz/bin/fuzz_*; do
    [ -x "$f" ] || continue
    corpus="tests/fuzz/corpus/$(basename "$f")"
    mkdir -p "build-fuzz/corpus/$(basename "$f")"
    # A finding fails the run; the work corpus keeps what was found apart from the checked-in one.
    "$f" -max_total_time="${FERRY_FUZZ_SECONDS:-20}" -print_final_stats=0 -rss_limit_mb=2048 -timeout=30 \
      $( [ -f "$corpus.dict" ] && echo "-dict=$corpus.dict" ) \
      "build-fuzz/corpus/$(basename "$f")" $( [ -d "$corpus" ] && echo "$corpus" ) 2>&1 | tail -n 3
  done
fi

#!/usr/bin/env bash
# Long fuzz runs: every libFuzzer target (or the ones named) for FUZZ_SECONDS each (600
# by default), FUZZ_JOBS at a time (3), each starting from its checked-in corpus. The
# last lines of each run (with the "cov:" figure) go to build-fuzz/long/<target>.log;
# what a run finds stays as crash-*/leak-*/timeout-* files in build-fuzz/long/.
# Then, with FUZZ_MERGE=1, the checked-in corpora are re-minimised (-set_cover_merge=1: the
# smallest set of inputs that keeps every feature) from
# what the runs found. Needs the fuzz preset built.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-600}
jobs=${FUZZ_JOBS:-3}
out=build-fuzz/long
mkdir -p "$out"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build-fuzz/bin/fuzz_*; do targets+=("$(basename "$f")"); done
fi

run() {
  local t=$1 dict=tests/fuzz/corpus/$1.dict
  mkdir -p "$out/corpus/$t" "tests/fuzz/corpus/$t"
  (cd "$out" && "../bin/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
     $( [ -f "../../$dict" ] && echo "-dict=../../$dict" ) "corpus/$t" "../../tests/fuzz/corpus/$t" \
     > "$t.log" 2>&1) || echo "$t: stopped with a finding, see $out/$t.log"
  grep -E "DONE|ERROR|SUMMARY" "$out/$t.log" | tail -n 2 | sed "s/^/$t: /"
}

running=0
for t in "${targets[@]}"; do
  run "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

if [ "${FUZZ_MERGE:-0}" = 1 ]; then
  for t in "${targets[@]}"; do
    fresh=$(mktemp -d)
    "build-fuzz/bin/$t" -set_cover_merge=1 -rss_limit_mb=2048 "$fresh" "tests/fuzz/corpus/$t" "$out/corpus/$t" >/dev/null 2>&1
    # Regression inputs are kept by name whatever the merge thinks of them.
    find "tests/fuzz/corpus/$t" -type f ! -name 'regression-*' -delete
    cp "$fresh"/* "tests/fuzz/corpus/$t/" 2>/dev/null || true
    rm -rf "$fresh"
    echo "$t: $(ls "tests/fuzz/corpus/$t" | wc -l) inputs in the corpus"
  done
fi

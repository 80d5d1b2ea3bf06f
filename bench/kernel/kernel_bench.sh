#!/usr/bin/env bash
# Boots the kernel-tier guest and runs the kernel-path benchmark in it (root; after
# scripts/prepare-kernel.sh and a release build). Arguments go to kernel_bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
job=$(mktemp -d /tmp/ferry-kernel-bench.XXXXXX)
trap 'rm -rf "$job"' EXIT
/usr/bin/python3 tests/kernel/guest_run.py --kernel build/kernel --job "$job" --timeout 900 \
  -- "$PWD/build/bin/kernel_bench" "$@"

#!/usr/bin/env bash
# Installs what is missing, builds a Release tree and an ASan+UBSan tree, and runs every test in both.
cd "$(dirname "$0")"
source ./scripts_common.sh
install_missing

build_tree build/release Release
build_tree build/sanitize RelWithDebInfo -DTARNWICK_SANITIZE=ON -DTARNWICK_BENCH=OFF

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for dir in build/release build/sanitize; do
  echo "== ctest in $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" || status=1
done
exit $status

#!/usr/bin/env bash
# Runs one fuzz target over a working copy of its committed seeds:
#   tests/fuzz/campaign.sh NAME SECONDS [more libFuzzer options]
# NAME is decode, jp2 or jpt (the decoder target from the JP2 or JPT-stream
# seeds alone), pnm, pgx, bmp, tga, raw, tif, png, compress-cmdline or
# expand-cmdline; the fuzz tree is build/fuzz (see README.md). New inputs go
# to build/fuzz/corpus/NAME, crashes to build/fuzz/artifacts/NAME/.
set -euo pipefail
cd "$(dirname "$0")/../.."
name=$1 seconds=$2
shift 2
case $name in
  decode) target=fuzz_decode seeds=tests/data/fuzz-seeds dict=j2k ;;
  jp2 | jpt)
    target=fuzz_decode seeds=build/fuzz/seeds-$name dict=j2k
    mkdir -p "$seeds"
    cp tests/data/fuzz-seeds/"$name"-* "$seeds"/
    ;;
  *-cmdline) target=fuzz_${name%-cmdline}_cmdline seeds=tests/data/fuzz-seeds-$name dict=${name/-/_} ;;
  *) target=fuzz_read_$name seeds=tests/data/fuzz-seeds-$name dict=$name ;;
esac
corpus=build/fuzz/corpus/$name artifacts=build/fuzz/artifacts/$name
mkdir -p "$corpus" "$artifacts"
exec "build/fuzz/$target" -max_len=16384 -timeout=10 -rss_limit_mb=2048 -max_total_time="$seconds" \
  -close_fd_mask=3 -print_final_stats=1 -dict="tests/fuzz/$dict.dict" -artifact_prefix="$artifacts/" \
  "$@" "$corpus" "$seeds"

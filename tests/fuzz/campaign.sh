#!/usr/bin/env bash
# Runs one fuzz target over a working copy of its committed seeds:
#   tests/fuzz/campaign.sh NAME SECONDS [more libFuzzer options]
# NAME is decode, jp2 or jpt (the decoder target from the JP2 or JPT-stream
# seeds alone), jpwl (the decoder with error correction always on, from the
# protected seeds), pnm, pgx, bmp, tga, raw, tif, png, compress-cmdline or
# expand-cmdline; the fuzz tree is build/fuzz (see README.md). New inputs go
# to build/fuzz/corpus/NAME, crashes to build/fuzz/artifacts/NAME/; with
# -jobs=N the jobs' logs (fuzz-J.log) go to build/fuzz/logs/NAME/, so that
# campaigns running side by side keep their logs apart.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
name=$1 seconds=$2
shift 2
case $name in
  decode) target=fuzz_decode seeds=tests/data/fuzz-seeds dict=j2k ;;
  jpwl)
    target=fuzz_decode_jpwl seeds=build/fuzz/seeds-jpwl dict=j2k
    mkdir -p "$seeds"
    cp tests/data/fuzz-seeds-jpwl/* tests/data/fuzz-seeds/rgb-epb-* "$seeds"/
    ;;
  jp2 | jpt)
    target=fuzz_decode seeds=build/fuzz/seeds-$name dict=j2k
    mkdir -p "$seeds"
    cp tests/data/fuzz-seeds/"$name"-* "$seeds"/
    ;;
  *-cmdline) target=fuzz_${name%-cmdline}_cmdline seeds=tests/data/fuzz-seeds-$name dict=${name/-/_} ;;
  *) target=fuzz_read_$name seeds=tests/data/fuzz-seeds-$name dict=$name ;;
esac
corpus=$root/build/fuzz/corpus/$name artifacts=$root/build/fuzz/artifacts/$name logs=$root/build/fuzz/logs/$name
mkdir -p "$corpus" "$artifacts" "$logs"
cd "$logs"
exec "$root/build/fuzz/$target" -max_len=16384 -timeout=10 -rss_limit_mb=2048 -max_total_time="$seconds" \
  -close_fd_mask=3 -print_final_stats=1 -dict="$root/tests/fuzz/$dict.dict" -artifact_prefix="$artifacts/" \
  "$@" "$corpus" "$root/$seeds"

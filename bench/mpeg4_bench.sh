#!/usr/bin/env bash
# MPEG-4 Part 2 at large sizes, where its decoding on one thread shows most: pelmora-convert
# to QCIF at default threads, side by side in one hyperfine run per input with another
# build of it (OTHER, for example one from before a change; left out when not given) and
# with the ffmpeg command line a user would run instead, plus ffmpeg's one-thread
# decode-only time as the floor of a one-thread decoder.
#
#   bench/mpeg4_bench.sh [PELMORA_CONVERT] [OTHER_PELMORA_CONVERT] [WORK_DIR]
#
# PELMORA_CONVERT defaults to build/pelmora-convert; WORK_DIR (default
# /tmp/pelmora-mpeg4-bench) receives the generated inputs (kept for the next run) and the
# outputs. Needs ffmpeg and hyperfine.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
convert="$(realpath "${1:-$repo/build/pelmora-convert}")"
other="${2:+$(realpath "$2")}"
work="${3:-/tmp/pelmora-mpeg4-bench}"
runs="${RUNS:-10}"
source "$repo/bench/bench_setup.sh"
bench_setup mpeg4_bench "$convert" "$work"

echo "cores (nproc): $(nproc)"
for size in 1280x720 1920x1080; do
  in="mpeg4_$size.avi"
  if [[ ! -s "$in" ]]; then
    ffmpeg -v error -nostdin -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v 300 \
      -c:v mpeg4 -q:v 4 -g 250 -bf 2 -y "$in"
  fi
  commands=(-n pelmora "$convert --quiet $in $size.pelmora.yuv")
  [[ -n "$other" ]] && commands+=(-n pelmora-other "$other --quiet $in $size.other.yuv")
  commands+=(-n ffmpeg "ffmpeg -v error -nostdin -i $in -vf scale=176:144:flags=area -pix_fmt yuv420p -f rawvideo -y /dev/null")
  commands+=(-n ffmpeg-decode-1 "ffmpeg -v error -nostdin -threads 1 -i $in -f null -")
  echo
  echo "== MPEG-4 Part 2 $size, 300 frames, GOP 250, 2 B-frames, to QCIF"
  hyperfine --warmup 2 --runs "$runs" "${commands[@]}"
  if [[ -n "$other" ]]; then
    cmp -s "$size.pelmora.yuv" "$size.other.yuv" ||
      echo "mpeg4_bench: $size: the two builds wrote different bytes" >&2
  fi
done

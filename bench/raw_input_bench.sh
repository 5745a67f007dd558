#!/usr/bin/env bash
# Whole-process timing of pelmora-convert reading headerless YUV, against the ffmpeg
# command line doing the same, side by side in one hyperfine run per case at default
# threads: a 1080p yuv420p file to CIF, from the file and from standard input (a pipe,
# which pelmora-convert spools to a temporary file first), and a 1080p file to CIF 4:4:4
# 10-bit.
#
#   bench/raw_input_bench.sh [PELMORA_CONVERT] [WORK_DIR]
#
# PELMORA_CONVERT defaults to build/pelmora-convert; WORK_DIR (default
# /tmp/pelmora-raw-bench) receives the input, the outputs and the hyperfine reports.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
convert="$(realpath "${1:-$repo/build/pelmora-convert}")"
work="${2:-/tmp/pelmora-raw-bench}"
runs="${RUNS:-10}"
source "$repo/bench/bench_setup.sh"
bench_setup raw_input_bench "$convert" "$work"

input=seq1080.yuv
[[ -s $input ]] || ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 \
  -frames:v 120 -pix_fmt yuv420p -f rawvideo "$input"
raw="-f rawvideo -video_size 1920x1080 -pixel_format yuv420p"

hyperfine --warmup 1 --runs "$runs" --export-markdown file.md \
  -n pelmora-convert "$convert --quiet --input-size 1920x1080 --size cif $input out.cif" \
  -n ffmpeg "ffmpeg -nostdin -loglevel error -y $raw -i $input -vf scale=352:288:flags=area -f rawvideo out.ff.cif"

hyperfine --warmup 1 --runs "$runs" --export-markdown stdin.md \
  -n pelmora-convert "cat $input | $convert --quiet --input-size 1920x1080 --size cif - out.cif" \
  -n ffmpeg "cat $input | ffmpeg -nostdin -loglevel error -y $raw -i - -vf scale=352:288:flags=area -f rawvideo out.ff.cif"

hyperfine --warmup 1 --runs "$runs" --export-markdown wide.md \
  -n pelmora-convert "$convert --quiet --input-size 1920x1080 --size cif --chroma 444 --depth 10 $input out444.yuv" \
  -n ffmpeg "ffmpeg -nostdin -loglevel error -y $raw -i $input -vf scale=352:288:flags=area -pix_fmt yuv444p10le -f rawvideo out.ff444.yuv"

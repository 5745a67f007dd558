#!/usr/bin/env bash
# Opening a file: `pelmora-convert --info` against `ffprobe -count_packets` (one demuxer
# pass over the file, which is what building the index costs at least), side by side in
# one hyperfine run per input, with another build of pelmora-convert (OTHER, for example
# one from before a change; left out when not given).
#
#   bench/info_bench.sh [PELMORA_CONVERT] [OTHER_PELMORA_CONVERT] [WORK_DIR]
#
# PELMORA_CONVERT defaults to build/pelmora-convert; WORK_DIR (default
# /tmp/pelmora-info-bench) receives the generated inputs, kept for the next run. Needs
# ffmpeg and hyperfine.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
convert="$(realpath "${1:-$repo/build/pelmora-convert}")"
other="${2:+$(realpath "$2")}"
work="${3:-/tmp/pelmora-info-bench}"
runs="${RUNS:-10}"
source "$repo/bench/bench_setup.sh"
bench_setup info_bench "$convert" "$work"

# H.264 with B-frames at 720p in three containers; 15,000 frames of raw H.264 and HEVC.
x264="-c:v libx264 -preset ultrafast -x264-params bframes=3:keyint=50"
[[ -s h264_1280x720.mp4 ]] || ffmpeg -v error -nostdin -f lavfi \
  -i testsrc2=size=1280x720:rate=25 -frames:v 1500 $x264 -y h264_1280x720.mp4
for container in mkv ts; do
  [[ -s h264_1280x720.$container ]] || ffmpeg -v error -nostdin -i h264_1280x720.mp4 \
    -c copy -y h264_1280x720.$container
done
[[ -s long_320x240.h264 ]] || ffmpeg -v error -nostdin -f lavfi \
  -i testsrc2=size=320x240:rate=25 -frames:v 15000 -c:v libx264 -preset veryfast \
  -x264-params bframes=3:keyint=250 -y long_320x240.h264
[[ -s long_320x240.hevc ]] || ffmpeg -v error -nostdin -f lavfi \
  -i testsrc2=size=320x240:rate=25 -frames:v 15000 -c:v libx265 -preset ultrafast \
  -x265-params log-level=error -y long_320x240.hevc

# 1080p raw HEVC whose last GOP holds 50 pictures: a raw HEVC stream's last picture is
# decoded from the key packet before it, to tell a cut-off end.
[[ -s hevc_1920x1080.hevc ]] || ffmpeg -v error -nostdin -f lavfi \
  -i testsrc2=size=1920x1080:rate=25 -frames:v 300 -c:v libx265 -preset ultrafast \
  -x265-params log-level=error:keyint=250 -y hevc_1920x1080.hevc

echo "cores (nproc): $(nproc)"
for in in h264_1280x720.mp4 h264_1280x720.mkv h264_1280x720.ts long_320x240.h264 \
  long_320x240.hevc hevc_1920x1080.hevc; do
  commands=(-n ffprobe "ffprobe -v error -count_packets -select_streams v \
-show_entries stream=nb_read_packets -of csv=p=0 $in")
  commands+=(-n pelmora "$convert --info $in")
  [[ -n "$other" ]] && commands+=(-n other "$other --info $in")
  hyperfine -N -w 1 -r "$runs" --export-json "$in.info.json" "${commands[@]}"
done

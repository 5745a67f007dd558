#!/usr/bin/env bash
# Whole-process timing of pelmora-convert against the ffmpeg command line, side by side
# in one hyperfine run per input: default threads on both, then two threads on both
# (ffmpeg's own -threads 2, and both pinned to two cores with taskset), each with ffmpeg's
# decode-only time of the input as a baseline. Then CPU time (user + sys) and max RSS of
# both at default threads, and of pelmora-convert at one thread, from /usr/bin/time.
#
# INPUTS (a space-separated list of file names from the table below) limits the inputs run.
#
#   bench/cli_bench.sh [PELMORA_CONVERT] [WORK_DIR]
#
# PELMORA_CONVERT defaults to build/pelmora-convert; WORK_DIR (default
# /tmp/pelmora-cli-bench) receives the generated inputs, the outputs and the hyperfine
# reports. Inputs are generated once and kept there; nothing is written into the repo.
# Needs ffmpeg and hyperfine (apt-get install ffmpeg hyperfine).
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
convert="$(realpath "${1:-$repo/build/pelmora-convert}")"
work="${2:-/tmp/pelmora-cli-bench}"
runs="${RUNS:-10}"
source "$repo/bench/bench_setup.sh"
bench_setup cli_bench "$convert" "$work"

# file name, then the ffmpeg arguments that make it from testsrc2.
inputs=(
  "mpeg4_1280x720.avi -s 1280x720  -frames:v 300 -c:v mpeg4 -q:v 4 -g 250 -bf 2"
  "h264_1280x720.avi  -s 1280x720  -frames:v 300 -c:v libx264 -preset fast -crf 23"
  "mpeg4_640x480.avi  -s 640x480   -frames:v 3000 -c:v mpeg4 -q:v 4 -g 250 -bf 2"
  "raw640x480.avi     -s 640x480   -frames:v 300 -c:v rawvideo -pix_fmt bgr24"
  "raw1920x1080.avi   -s 1920x1080 -frames:v 60  -c:v rawvideo -pix_fmt bgr24"
  "mjpeg1280x720.avi  -s 1280x720  -frames:v 300 -c:v mjpeg -q:v 3"
  "h264_3840x2160.avi -s 3840x2160 -frames:v 100 -c:v libx264 -preset ultrafast -crf 23"
  "h264_1280x720.mp4  -s 1280x720  -frames:v 300 -c:v libx264 -preset fast -bf 3 -g 60"
  "hevc_1280x720.mkv  -s 1280x720  -frames:v 300 -c:v libx265 -preset fast -x265-params log-level=error"
  "mpeg2_1280x720.ts  -s 1280x720  -frames:v 300 -c:v mpeg2video -q:v 3 -bf 2 -g 12"
)
if [[ -n "${INPUTS:-}" ]]; then
  selected=()
  for entry in "${inputs[@]}"; do
    read -r name _ <<<"$entry"
    [[ " $INPUTS " == *" $name "* ]] && selected+=("$entry")
  done
  inputs=("${selected[@]}")
fi

for entry in "${inputs[@]}"; do
  read -r file size dimensions frames count rest <<<"$entry"
  if [[ ! -s "$file" ]]; then
    # shellcheck disable=SC2086
    ffmpeg -v error -nostdin -f lavfi -i "testsrc2=size=$dimensions:rate=25" \
      $frames $count $rest -y "$file"
  fi
done

echo "cores (nproc): $(nproc)"
echo "pelmora-convert: $convert"
echo "$(ffmpeg -version | head -n 1)"

ffmpeg_command() {  # input, output, extra options before -i
  echo "ffmpeg $3 -i $1 -vf scale=352:288:flags=area -pix_fmt yuv420p -f rawvideo -y $2"
}

two="taskset -c 0,1"
for entry in "${inputs[@]}"; do
  read -r in _ <<<"$entry"
  name="${in/./_}"
  echo
  echo "== $name, default threads"
  hyperfine --warmup 2 --runs "$runs" --export-markdown "$name.default.md" \
    -n pelmora "$convert --quiet --size cif $in $name.pelmora.yuv" \
    -n ffmpeg "$(ffmpeg_command "$in" "$name.ffmpeg.yuv" "")" \
    -n ffmpeg-decode "ffmpeg -v error -nostdin -i $in -f null -"
  echo
  echo "== $name, two threads"
  hyperfine --warmup 2 --runs "$runs" --export-markdown "$name.two.md" \
    -n pelmora-2 "$two $convert --quiet --size cif --threads 2 $in $name.pelmora2.yuv" \
    -n ffmpeg-2 "$two $(ffmpeg_command "$in" "$name.ffmpeg2.yuv" "-threads 2 -filter_threads 2")" \
    -n ffmpeg-decode-2 "$two ffmpeg -v error -nostdin -threads 2 -i $in -f null -"
  cmp -s "$name.pelmora.yuv" "$name.pelmora2.yuv" ||
    { echo "cli_bench: $name: the bytes differ between thread counts" >&2; exit 1; }
  if [[ -x /usr/bin/time ]]; then
    echo
    echo "== $name, CPU seconds (user + sys) and max RSS"
    for run in "pelmora $convert --quiet --size cif $in $name.pelmora.yuv" \
               "pelmora-1 $convert --quiet --size cif --threads 1 $in $name.pelmora1.yuv" \
               "ffmpeg $(ffmpeg_command "$in" "$name.ffmpeg.yuv" "")"; do
      read -r label command <<<"$run"
      # shellcheck disable=SC2086
      /usr/bin/time -f "cli_bench-time $label %U %S %M" $command </dev/null 2>&1 >/dev/null |
        awk '$1 == "cli_bench-time" { printf "%-10s cpu %.2f s  max RSS %d MB\n", $2, $3 + $4, $5 / 1024 }'
    done
  fi
done

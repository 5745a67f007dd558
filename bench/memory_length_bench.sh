#!/usr/bin/env bash
# Max RSS of pelmora-convert against the length of the stream: the same 320x240 H.264
# stream (3 B-frames, GOP 250) at each length in LENGTHS (default 1500 and 15000 frames),
# in MP4, MKV, AVI and TS, converted to QCIF at default threads; beside it another build
# (OTHER, for example one from before a change; left out when not given) and the ffmpeg
# command line a user would run instead. Memory that does not grow with the length stays
# level along a row; the last column is what each further frame adds, in KB.
#
#   bench/memory_length_bench.sh [PELMORA_CONVERT] [OTHER_PELMORA_CONVERT] [WORK_DIR]
#
# PELMORA_CONVERT defaults to build/pelmora-convert; WORK_DIR (default
# /tmp/pelmora-memory-bench) receives the generated inputs (kept for the next run) and the
# outputs. Needs ffmpeg, hyperfine and GNU time (/usr/bin/time; apt-get install time).
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
convert="$(realpath "${1:-$repo/build/pelmora-convert}")"
other="${2:+$(realpath "$2")}"
work="${3:-/tmp/pelmora-memory-bench}"
read -r -a lengths <<<"${LENGTHS:-1500 15000}"
source "$repo/bench/bench_setup.sh"
bench_setup memory_length_bench "$convert" "$work"
[[ -x /usr/bin/time ]] || { echo "memory_length_bench: no /usr/bin/time" >&2; exit 1; }

for frames in "${lengths[@]}"; do
  if [[ ! -s "h264_$frames.mp4" ]]; then
    ffmpeg -v error -nostdin -f lavfi -i "testsrc2=size=320x240:rate=25" -frames:v "$frames" \
      -c:v libx264 -preset ultrafast -bf 3 -g 250 -y "h264_$frames.mp4"
  fi
  for container in mkv avi ts; do
    [[ -s "h264_$frames.$container" ]] ||
      ffmpeg -v error -nostdin -i "h264_$frames.mp4" -c copy -y "h264_$frames.$container"
  done
done

max_rss_mb() {  # command
  # shellcheck disable=SC2086
  /usr/bin/time -f "memory_length_bench-rss %M" $1 </dev/null 2>&1 >/dev/null |
    awk '$1 == "memory_length_bench-rss" { printf "%d", $2 / 1024 }'
}

echo "cores (nproc): $(nproc)"
echo "pelmora-convert: $convert"
[[ -n "$other" ]] && echo "other: $other"
printf "\n%-8s %-9s" container program
printf " %9s" "${lengths[@]/%/ fr}"
printf "  KB/frame\n"
programs=("pelmora $convert")
[[ -n "$other" ]] && programs+=("other $other")
programs+=("ffmpeg")
for container in mp4 mkv avi ts; do
  for program in "${programs[@]}"; do
    read -r label binary <<<"$program"
    printf "%-8s %-9s" "$container" "$label"
    rss=()
    for frames in "${lengths[@]}"; do
      in="h264_$frames.$container"
      if [[ "$label" == ffmpeg ]]; then
        command="ffmpeg -v error -nostdin -i $in -vf scale=176:144:flags=area -pix_fmt yuv420p -f rawvideo -y $label.yuv"
      else
        command="$binary --quiet $in $label.yuv"
      fi
      rss+=("$(max_rss_mb "$command")")
      printf " %6d MB" "${rss[-1]}"
    done
    first=${lengths[0]} last=${lengths[-1]}
    awk -v a="${rss[0]}" -v b="${rss[-1]}" -v f="$first" -v l="$last" \
      'BEGIN { printf "  %8.2f\n", (l > f ? (b - a) * 1024 / (l - f) : 0) }'
  done
done

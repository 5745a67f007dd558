#!/usr/bin/env bash
# How soon a stop signal ends a conversion while its input is still being indexed:
# pelmora-convert on a raw H.264 stream of 12,000 720p frames (indexed in full when it is
# opened), SIGTERM sent at a random moment of its first 0.3 s, the time from the
# signal to the end of the process; the same for the ffmpeg command line a user would run
# instead. Prints, for each, the median and the largest of RUNS runs (default 10).
#
#   bench/stop_bench.sh [PELMORA_CONVERT] [WORK_DIR]
#
# PELMORA_CONVERT defaults to build/pelmora-convert; WORK_DIR (default
# /tmp/pelmora-stop-bench) receives the generated input (kept for the next run) and the
# outputs. Needs ffmpeg.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
convert="$(realpath "${1:-$repo/build/pelmora-convert}")"
work="${2:-/tmp/pelmora-stop-bench}"
runs="${RUNS:-10}"
source "$repo/bench/bench_setup.sh"
bench_setup stop_bench "$convert" "$work"

in=long_720p_12000.h264
if [[ ! -s "$in" ]]; then
  ffmpeg -v error -nostdin -f lavfi -i "testsrc2=size=1280x720:rate=25" -frames:v 500 \
    -c:v libx264 -preset ultrafast -g 50 -y once.h264
  # Each copy starts with its parameter sets and a key picture: the whole is one stream.
  for _ in $(seq 24); do cat once.h264; done >"$in"
  rm once.h264
fi

# The milliseconds from SIGTERM to the end of the command, sent 0.1 to 0.3 s after its start.
stop_times() {
  local times=()
  for _ in $(seq "$runs"); do
    "$@" >/dev/null 2>&1 &
    local pid=$!
    sleep "0.$((RANDOM % 3 + 1))$((RANDOM % 10))"
    local start
    start=$(date +%s%N)
    kill -TERM "$pid"
    wait "$pid" || true
    times+=($((($(date +%s%N) - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n |
    awk '{ t[NR] = $1 } END { printf "median %d ms, largest %d ms\n", t[int((NR + 1) / 2)], t[NR] }'
}

echo "pelmora-convert: $(stop_times "$convert" "$in" out.yuv)"
echo "ffmpeg:          $(stop_times ffmpeg -nostdin -i "$in" -vf scale=176:144:flags=area \
  -pix_fmt yuv420p -f rawvideo -y out.ffmpeg.yuv)"

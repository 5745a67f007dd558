#!/usr/bin/env bash
# Whole-process timing of pelmora-convert's planar route (--route planes) against the
# ffmpeg command line doing the same, side by side in one hyperfine run per case, at
# default threads, on a 1080p H.264 MP4 and a 1080p Y4M (4:2:0, 8 bits):
#   - scaled to CIF and to 720p, against `ffmpeg -i IN -vf scale=W:H:flags=area
#     -pix_fmt yuv420p -f rawvideo OUT`;
#   - at the source's size and format (the decoded planes themselves), against
#     `ffmpeg -i IN -f rawvideo -pix_fmt yuv420p OUT`.
# The H.264 cases also time ffmpeg's decode alone (`ffmpeg -i IN -f null -`), the floor of
# any conversion of that input. Ends with a table of the ratios: ffmpeg's mean time /
# pelmora-convert's, and pelmora-convert's / the decode alone.
#
#   bench/planar_route_bench.sh [PELMORA_CONVERT] [WORK_DIR]
#
# PELMORA_CONVERT defaults to build/pelmora-convert; WORK_DIR (default
# /tmp/pelmora-planar-bench) receives the inputs, the outputs and the hyperfine reports.
# RUNS (default 10) is hyperfine's number of runs. Needs ffmpeg with libx264, hyperfine
# and jq.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
convert="$(realpath "${1:-$repo/build/pelmora-convert}")"
work="${2:-/tmp/pelmora-planar-bench}"
runs="${RUNS:-10}"
source "$repo/bench/bench_setup.sh"
bench_setup planar_route_bench "$convert" "$work"
command -v jq >/dev/null || { echo "planar_route_bench: jq is not installed" >&2; exit 1; }

[[ -s h264_1080.mp4 ]] || ffmpeg -nostdin -loglevel error -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 150 \
  -c:v libx264 -preset medium -g 50 -bf 3 -pix_fmt yuv420p h264_1080.mp4
[[ -s seq1080.y4m ]] || ffmpeg -nostdin -loglevel error -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 120 -pix_fmt yuv420p seq1080.y4m

ff="ffmpeg -nostdin -loglevel error -y"
table=()
# case name, input, pelmora-convert's size, ffmpeg's filter arguments (none: no scaling)
run_case() {
  local name="$1" input="$2" size="$3" filter="$4"
  local decode=()
  [[ $input == *.mp4 ]] && decode=(-n "ffmpeg decode only" "$ff -i $input -f null -")
  hyperfine --warmup 1 --runs "$runs" --export-json "$name.json" --export-markdown "$name.md" \
    -n pelmora-convert "$convert --quiet --route planes --size $size $input out.yuv" \
    -n ffmpeg "$ff -i $input $filter -pix_fmt yuv420p -f rawvideo out.ff.yuv" "${decode[@]}"
  local ours theirs floor="-"
  ours=$(jq '.results[0].mean' "$name.json")
  theirs=$(jq '.results[1].mean' "$name.json")
  if [[ ${#decode[@]} -gt 0 ]]; then
    floor=$(printf '%.2f' "$(echo "$ours / $(jq '.results[2].mean' "$name.json")" | bc -l)")
  fi
  table+=("$(printf '| %s | %.3f s | %.3f s | %.2f | %s |' "$name" "$ours" "$theirs" \
    "$(echo "$theirs / $ours" | bc -l)" "$floor")")
}

run_case h264-cif h264_1080.mp4 cif "-vf scale=352:288:flags=area"
run_case h264-720p h264_1080.mp4 1280x720 "-vf scale=1280:720:flags=area"
run_case h264-own h264_1080.mp4 1920x1080 ""
run_case y4m-cif seq1080.y4m cif "-vf scale=352:288:flags=area"
run_case y4m-720p seq1080.y4m 1280x720 "-vf scale=1280:720:flags=area"
run_case y4m-own seq1080.y4m 1920x1080 ""

echo
echo "| case | pelmora-convert | ffmpeg | ffmpeg / pelmora-convert | pelmora-convert / decode only |"
echo "|---|---|---|---|---|"
printf '%s\n' "${table[@]}"

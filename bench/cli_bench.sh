#!/usr/bin/env bash
# Whole-process timing of pelmora-convert against the ffmpeg command line, side by side
# in one hyperfine run per input: `--size cif` against ffmpeg's scaling to CIF and its
# decode-only time of the input, at default threads, then pinned to two cores (taskset,
# `--threads 2` against ffmpeg's own -threads 2). Then CPU time (user + sys) and max RSS
# of both at default threads and of pelmora-convert at one thread, from /usr/bin/time
# (the median of three runs). Then `--info` against `ffprobe -count_packets`, on 15,000
# frames of 320x240 in MP4, MKV, TS and raw H.264/HEVC. Ends with a table of the ratios:
# ffmpeg's time / pelmora-convert's, and pelmora-convert's / ffmpeg's decode-only time.
#
#   bench/cli_bench.sh [NAME ...]
#
# NAME is a name from the table below (all of them when none is given), for example
# `bench/cli_bench.sh h264-mp4 prores info-h264`. PELMORA_CONVERT (default
# build/pelmora-convert) is the converter timed; WORK_DIR (default /tmp/pelmora-cli-bench)
# receives the generated inputs, the outputs and the hyperfine reports: inputs are made
# once and kept there, nothing is written into the repo. RUNS (default 10) is hyperfine's
# number of runs. TWO_CORES (default 0,1) names the two cores of the two-core runs: on a
# shared machine, pick two that nothing else is pinned to, since a two-core run that shares
# its cores is bound by the CPU time of both programs rather than by their wall time.
# Needs ffmpeg, hyperfine, jq and GNU time (apt-get install ffmpeg hyperfine jq time).
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
convert="$(realpath "${PELMORA_CONVERT:-$repo/build/pelmora-convert}")"
work="${WORK_DIR:-/tmp/pelmora-cli-bench}"
runs="${RUNS:-10}"
source "$repo/bench/bench_setup.sh"
bench_setup cli_bench "$convert" "$work"
command -v jq >/dev/null || { echo "cli_bench: jq is not installed" >&2; exit 1; }

# name, file, then what the file holds. Files that share a stream are remuxed from one
# encode, so that only the container differs.
conversions=(
  "h264-mp4   h264_1280x720.mp4   H.264 1280x720, 300 frames, 3 B-frames, GOP 60"
  "h264-mkv   h264_1280x720.mkv   the same stream in MKV"
  "h264-avi   h264_1280x720.avi   the same stream in AVI"
  "hevc-mp4   hevc_1920x1080.mp4  HEVC 1920x1080, 150 frames"
  "vp9-webm   vp9_1920x1080.webm  VP9 1920x1080, 150 frames"
  "mpeg2-ts   mpeg2_1920x1080.ts  MPEG-2 1920x1080, 150 frames, 2 B-frames, GOP 12"
  "mpeg4-mp4  mpeg4_1280x720.mp4  MPEG-4 Part 2 1280x720, 300 frames, 2 B-frames, GOP 250"
  "mpeg4-avi  mpeg4_1280x720.avi  the same stream in AVI"
  "av1-mkv    av1_1280x720.mkv    AV1 1280x720, 300 frames"
  "prores     prores_1920x1080.mov ProRes 422 1920x1080, 100 frames"
  "y4m        y4m_1920x1080.y4m   Y4M 4:2:0 1920x1080, 100 frames"
  "yuv        yuv_1920x1080.yuv   the same pictures as headerless YUV"
  "mjpeg      mjpeg_1280x720.avi  MJPEG 1280x720, 300 frames"
  "raw-avi    raw_1920x1080.avi   uncompressed 24-bit 1920x1080 AVI, 60 frames"
  "h264-4k    h264_3840x2160.avi  H.264 3840x2160 AVI, 100 frames"
)
infos=(
  "info-mp4   long_320x240.mp4    H.264 320x240, 15,000 frames, in MP4"
  "info-mkv   long_320x240.mkv    the same stream in MKV"
  "info-ts    long_320x240.ts     the same stream in TS"
  "info-h264  long_320x240.264    the same stream, raw"
  "info-hevc  long_320x240.265    HEVC 320x240, 15,000 frames, raw"
)

encode() {  # file, size, frames, encoder options
  local file="$1" size="$2" frames="$3"
  shift 3
  ffmpeg -v error -nostdin -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v "$frames" \
    "$@" -y "$file"
}

remux() {  # file, the file whose video stream it takes, options for the copy
  [[ -s "$2" ]] || make_input "$2"
  ffmpeg -v error -nostdin -i "$2" -map 0:v:0 -c copy "${@:3}" -y "$1"
}

# AVI gives each packet a chunk of its own in decoding order, at the frame rate; copied as
# they are, the timestamps of a stream with B-frames would add empty chunks.
remux_avi() {  # file, the file whose video stream it takes
  remux "$1" "$2" -bsf:v setts=ts=N:duration=1:time_base=1/25
}

av1_encoder() {
  local encoders
  encoders="$(ffmpeg -hide_banner -encoders 2>/dev/null)"
  if grep -q libsvtav1 <<<"$encoders"; then
    echo "-c:v libsvtav1 -preset 10"
  elif grep -q libaom-av1 <<<"$encoders"; then
    echo "-c:v libaom-av1 -cpu-used 8 -row-mt 1"
  fi
}

make_input() {  # file
  case "$1" in
    h264_1280x720.mp4) encode "$1" 1280x720 300 -c:v libx264 -preset fast -bf 3 -g 60 ;;
    h264_1280x720.mkv) remux "$1" h264_1280x720.mp4 ;;
    h264_1280x720.avi) remux_avi "$1" h264_1280x720.mp4 ;;
    hevc_1920x1080.mp4)
      encode "$1" 1920x1080 150 -c:v libx265 -preset fast -x265-params log-level=error ;;
    vp9_1920x1080.webm)
      encode "$1" 1920x1080 150 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 \
        -b:v 4M ;;
    mpeg2_1920x1080.ts) encode "$1" 1920x1080 150 -c:v mpeg2video -q:v 3 -bf 2 -g 12 ;;
    mpeg4_1280x720.mp4) encode "$1" 1280x720 300 -c:v mpeg4 -q:v 4 -g 250 -bf 2 ;;
    mpeg4_1280x720.avi) remux_avi "$1" mpeg4_1280x720.mp4 ;;
    av1_1280x720.mkv)
      # shellcheck disable=SC2046
      encode "$1" 1280x720 300 $(av1_encoder) ;;
    prores_1920x1080.mov)
      encode "$1" 1920x1080 100 -c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le ;;
    y4m_1920x1080.y4m) encode "$1" 1920x1080 100 -pix_fmt yuv420p ;;
    yuv_1920x1080.yuv) encode "$1" 1920x1080 100 -pix_fmt yuv420p -f rawvideo ;;
    mjpeg_1280x720.avi) encode "$1" 1280x720 300 -c:v mjpeg -q:v 3 ;;
    raw_1920x1080.avi) encode "$1" 1920x1080 60 -c:v rawvideo -pix_fmt bgr24 ;;
    h264_3840x2160.avi)
      encode "$1" 3840x2160 100 -c:v libx264 -preset ultrafast -crf 23 ;;
    long_320x240.mp4) encode "$1" 320x240 15000 -c:v libx264 -preset ultrafast -bf 3 -g 250 ;;
    long_320x240.mkv | long_320x240.ts | long_320x240.264) remux "$1" long_320x240.mp4 ;;
    long_320x240.265)
      encode "$1" 320x240 15000 -c:v libx265 -preset ultrafast -x265-params log-level=error ;;
    *) echo "cli_bench: no recipe for $1" >&2; exit 1 ;;
  esac
}

# Keeps the entries named on the command line (all of them when none is).
select_entries() {  # array name
  local -n entries="$1"
  local kept=() entry name
  for entry in "${entries[@]}"; do
    read -r name _ <<<"$entry"
    if [[ ${#names[@]} -eq 0 || " ${names[*]} " == *" $name "* ]]; then kept+=("$entry"); fi
  done
  entries=("${kept[@]}")
}
names=("$@")
known=" $(for entry in "${conversions[@]}" "${infos[@]}"; do echo "${entry%% *}"; done) "
for name in "${names[@]}"; do
  [[ "${known//$'\n'/ }" == *" $name "* ]] || { echo "cli_bench: no input named $name" >&2; exit 2; }
done
select_entries conversions
select_entries infos

if [[ " ${conversions[*]} " == *" av1_1280x720.mkv "* && -z "$(av1_encoder)" ]]; then
  echo "cli_bench: no AV1 encoder in this ffmpeg, av1-mkv left out"
  conversions=("${conversions[@]/av1-mkv*/}")
fi
for entry in "${conversions[@]}" "${infos[@]}"; do
  [[ -n "$entry" ]] || continue
  read -r _ file _ <<<"$entry"
  [[ -s "$file" ]] || make_input "$file"
done

echo "cores (nproc): $(nproc)"
echo "pelmora-convert: $convert"
ffmpeg -version | head -n 1

median() {  # hyperfine JSON report, command name: its median time in seconds
  jq -r --arg name "$2" '.results[] | select(.command == $name) | .median' "$1"
}

ratio() {  # numerator, denominator
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

# CPU seconds (user + sys) and max RSS in KB of a command: the medians of three runs.
cpu_and_rss() {  # command
  local samples
  samples="$(for _ in 1 2 3; do
    # shellcheck disable=SC2086
    /usr/bin/time -f "cli_bench-time %U %S %M" $1 </dev/null 2>&1 >/dev/null |
      awk '$1 == "cli_bench-time" { printf "%.2f %d\n", $2 + $3, $4 }'
  done)"
  echo "$(sort -n -k1 <<<"$samples" | awk 'NR == 2 { print $1 }')" \
    "$(sort -n -k2 <<<"$samples" | awk 'NR == 2 { print $2 }')"
}

# A headerless YUV input (NAME_WxH.yuv, 4:2:0) says nothing of itself: both programs are
# told its size, and ffmpeg its format too.
raw_size() {  # input
  if [[ "$1" =~ _([0-9]+x[0-9]+)\.yuv$ ]]; then echo "${BASH_REMATCH[1]}"; fi
}
pelmora_input() {  # input: the options before it
  local size
  size="$(raw_size "$1")"
  if [[ -n "$size" ]]; then echo "--input-size $size"; fi
}
ffmpeg_input() {  # input: the options before it
  local size
  size="$(raw_size "$1")"
  if [[ -n "$size" ]]; then echo "-f rawvideo -pix_fmt yuv420p -video_size $size"; fi
}

ffmpeg_command() {  # input, output, extra options before -i
  echo "ffmpeg -v error -nostdin $3 $(ffmpeg_input "$1") -i $1 -vf scale=352:288:flags=area -pix_fmt yuv420p -f rawvideo -y $2"
}

summary=()
two="taskset -c ${TWO_CORES:-0,1}"
for entry in "${conversions[@]}"; do
  [[ -n "$entry" ]] || continue
  read -r name in what <<<"$entry"
  src="$(pelmora_input "$in") $in"  # the input as each program is told it
  fin="$(ffmpeg_input "$in") -i $in"
  echo
  echo "== $name ($in: $what), default threads"
  hyperfine --warmup 2 --runs "$runs" --export-json "$name.default.json" \
    -n pelmora "$convert --quiet --size cif $src $name.pelmora.yuv" \
    -n ffmpeg "$(ffmpeg_command "$in" "$name.ffmpeg.yuv" "")" \
    -n ffmpeg-decode "ffmpeg -v error -nostdin $fin -f null -"
  echo
  echo "== $name, two cores"
  hyperfine --warmup 2 --runs "$runs" --export-json "$name.two.json" \
    -n pelmora-2 "$two $convert --quiet --size cif --threads 2 $src $name.pelmora2.yuv" \
    -n ffmpeg-2 "$two $(ffmpeg_command "$in" "$name.ffmpeg2.yuv" "-threads 2 -filter_threads 2")" \
    -n ffmpeg-decode-2 "$two ffmpeg -v error -nostdin -threads 2 $fin -f null -"
  cmp -s "$name.pelmora.yuv" "$name.pelmora2.yuv" ||
    { echo "cli_bench: $name: the bytes differ between thread counts" >&2; exit 1; }
  echo
  echo "== $name, CPU seconds (user + sys) and max RSS, medians of three runs"
  read -r cpu rss <<<"$(cpu_and_rss "$convert --quiet --size cif $src $name.pelmora.yuv")"
  read -r cpu1 rss1 <<<"$(cpu_and_rss "$convert --quiet --size cif --threads 1 $src $name.pelmora1.yuv")"
  read -r cpuf rssf <<<"$(cpu_and_rss "$(ffmpeg_command "$in" "$name.ffmpeg.yuv" "")")"
  printf "%-10s cpu %6.2f s  max RSS %5d MB\n" pelmora "$cpu" $((rss / 1024)) \
    pelmora-1 "$cpu1" $((rss1 / 1024)) ffmpeg "$cpuf" $((rssf / 1024))
  pelmora=$(median "$name.default.json" pelmora)
  pelmora2=$(median "$name.two.json" pelmora-2)
  summary+=("| $name | $(ratio "$(median "$name.default.json" ffmpeg)" "$pelmora") |\
 $(ratio "$pelmora" "$(median "$name.default.json" ffmpeg-decode)") |\
 $(ratio "$(median "$name.two.json" ffmpeg-2)" "$pelmora2") |\
 $(ratio "$pelmora2" "$(median "$name.two.json" ffmpeg-decode-2)") |\
 $(ratio "$cpu" "$cpu1") | $(ratio "$rss" "$rssf") ($((rss / 1024)) / $((rssf / 1024)) MB) |")
done

info_summary=()
for entry in "${infos[@]}"; do
  read -r name in what <<<"$entry"
  echo
  echo "== $name ($in: $what), --info against ffprobe -count_packets"
  hyperfine --warmup 1 --runs "$runs" --export-json "$name.json" \
    -n pelmora-info "$convert --info $in" \
    -n ffprobe "ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 $in"
  pelmora=$(median "$name.json" pelmora-info)
  ffprobe=$(median "$name.json" ffprobe)
  info_summary+=("| $name | $(ratio "$pelmora" 1) s | $(ratio "$ffprobe" 1) s | $(ratio "$pelmora" "$ffprobe") |")
done

echo
echo "== ratios of medians"
if [[ ${#summary[@]} -gt 0 ]]; then
  echo
  echo "| input | ffmpeg ÷ pelmora | pelmora ÷ ffmpeg decode-only | two cores: ffmpeg ÷ pelmora | two cores: pelmora ÷ decode-only | CPU default ÷ --threads 1 | max RSS pelmora ÷ ffmpeg |"
  echo "|---|---|---|---|---|---|---|"
  printf "%s\n" "${summary[@]}"
fi
if [[ ${#info_summary[@]} -gt 0 ]]; then
  echo
  echo "| input | pelmora --info | ffprobe -count_packets | pelmora ÷ ffprobe |"
  echo "|---|---|---|---|"
  printf "%s\n" "${info_summary[@]}"
fi

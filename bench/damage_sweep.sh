#!/usr/bin/env bash
# Damage sweep: small healthy clips in every container, a few hundred damaged copies of
# each container's clips (fixed seed), and pelmora-convert's result on every copy judged
# against its result on the healthy clip, in whole frames.
#
#   bench/damage_sweep.sh [--quick] [PELMORA_CONVERT] [WORK_DIR]
#
# PELMORA_CONVERT defaults to $PELMORA_CONVERT, else build/pelmora-convert; WORK_DIR
# (default /tmp/pelmora-damage-sweep) receives the clips (kept for the next run), the plan
# and one verdict per case. --quick runs a tenth of the cases. COUNT (cases per container,
# default 250), SEED (default 19) and JOBS (parallel cases, default and at most 6) change
# the sweep. CONTAINERS (the clips' containers, comma-separated: mp4,mov,mkv,webm,ts,ps,
# y4m,h264,hevc,avi) limits it to those, whose cases stay the ones the full sweep makes.
# Needs ffmpeg (with libx264, libx265, libvpx-vp9), python3 and taskset.
#
# The clips are 40 frames of testsrc2 at 176x144, whose frames all differ (it draws a
# frame counter), so every output frame is known by its bytes: frame i of an output is
# compared with every frame of the healthy output. Each damaged copy is the healthy clip
# with a few bytes changed: a flipped bit or byte past the header, a cut at a random
# point, or damage to the container's own structure (MP4/MOV sample tables and mdhd, a
# display offset moved a few frames; Matroska block track numbers, timestamps, blocks and
# clusters cut short or resized; TS packets dropped or doubled, continuity counters,
# timestamps, a cut right before a PES packet; PS packs dropped, PES lengths, timestamps;
# MPEG-1/2 picture types flipped between P and B; Y4M frames cut, frame markers, the last
# frame 1 byte short; raw H.264/HEVC NAL units dropped, cut or retyped; AVI chunk sizes).
#
# Every copy is converted with `pelmora-convert --quiet IN OUT` (the main run: default
# threads, all cores) and classed:
#   OK-complete      exit 0 and the healthy output's bytes.
#   OK-prefix        exit 1 and the output is the healthy output's first n frames, whole
#                    (n may be 0).
#   BAD-not-prefix   exit 1 and anything else: stray bytes, a frame that matches no healthy
#                    frame (a damaged picture written), or one equal to another healthy
#                    frame (shifted or copied).
#   INVISIBLE        exit 0, other bytes than healthy, and nothing shows the damage: the
#                    frame count is right, no frame equals another healthy frame or repeats
#                    another output frame, the converter printed nothing, FFmpeg decoding
#                    the copy on one thread (ffmpeg -threads 1 -i IN -f null -) warns or
#                    reports errors or concealment no more than on the healthy clip, and
#                    every determinism run below gives the same bytes. Damage that decodes
#                    silently to other pixels: not a fault while it is one result always.
#   BAD-exit0-wrong  exit 0, other bytes than healthy, and the damage shows by one of the
#                    signs above (frames lost or added, a frame shifted or copied, a message
#                    from the converter or from FFmpeg's demuxer or decoder, results that
#                    change between runs).
#   CRASH/HANG       a signal, an exit status other than 0 and 1, or no end within 30 s
#                    (each run is limited to 4 GiB of address space).
# Two more counts, of files of any class:
#   NONDETERMINISTIC the main run and 12 more (--threads 1, 2 and 4, each under
#                    `taskset -c 0` and on all cores, each twice) do not all give the same
#                    exit status and bytes.
#   SEEK-DIFFERS     `--start k --end k` for two random k, and for the frame the main run
#                    failed at, does not give frame k of the main run (exit 0, its bytes)
#                    or, at the failing frame, exit 1 with nothing written.
# The report gives the counts per container and per clip, and for each BAD class (and the
# two counts) its causes grouped by clip, damage and symptom, with up to 3 reproducers: a
# shell line that makes the damaged copy from the healthy clip and converts it.
#
# Each verdict keeps the main run's exit status and output digest: two builds swept into
# two WORK_DIRs with one SEED compare with `bench/damage_sweep.py compare WORK_A WORK_B`,
# which lists every copy they decide differently.
set -euo pipefail

quick=0
if [[ "${1:-}" == "--quick" ]]; then
  quick=1
  shift
fi
repo="$(cd "$(dirname "$0")/.." && pwd)"
convert="$(realpath "${1:-${PELMORA_CONVERT:-$repo/build/pelmora-convert}}")"
work="${2:-/tmp/pelmora-damage-sweep}"
count="${COUNT:-250}"
seed="${SEED:-19}"
jobs="${JOBS:-6}"
((jobs > 6)) && jobs=6
((quick)) && count=$((count / 10))
containers="${CONTAINERS:-}"
helper="$repo/bench/damage_sweep.py"

for tool in ffmpeg python3 taskset; do
  command -v "$tool" >/dev/null || { echo "damage_sweep: $tool is not installed" >&2; exit 1; }
done
[[ -x "$convert" ]] || { echo "damage_sweep: no $convert (build it first)" >&2; exit 1; }
mkdir -p "$work/healthy"
cd "$work"

# name, file, then the ffmpeg encoder arguments (after 40 frames of testsrc2 at 176x144).
# The clips come out the same byte for byte on every run (bitexact muxing, x265 on one
# thread), so the reproducers hold in any WORK_DIR.
clips=(
  "mp4-h264   mp4-h264.mp4    -c:v libx264 -g 12 -bf 3"
  "mp4-mpeg4  mp4-mpeg4.mp4   -c:v mpeg4 -q:v 4 -g 12 -bf 2"
  "mov-h264   mov-h264.mov    -c:v libx264 -g 12 -bf 3"
  "mkv-hevc   mkv-hevc.mkv    -c:v libx265 -g 12 -x265-params log-level=none:pools=1:frame-threads=1"
  "mkv-mpeg4  mkv-mpeg4.mkv   -c:v mpeg4 -q:v 4 -g 12 -bf 2"
  "webm-vp9   webm-vp9.webm   -c:v libvpx-vp9 -g 12"
  "ts-mpeg2   ts-mpeg2.ts     -c:v mpeg2video -q:v 4 -g 12 -bf 2"
  "ts-h264    ts-h264.ts      -c:v libx264 -g 12 -bf 3"
  "ps-mpeg2   ps-mpeg2.mpg    -c:v mpeg2video -q:v 4 -g 12 -bf 2"
  "y4m-raw    y4m-raw.y4m     -pix_fmt yuv420p"
  "h264-raw   h264-raw.h264   -c:v libx264 -g 12 -bf 3"
  "hevc-raw   hevc-raw.hevc   -c:v libx265 -g 12 -x265-params log-level=none:pools=1:frame-threads=1"
  "avi-mpeg4  avi-mpeg4.avi   -c:v mpeg4 -q:v 4 -g 12 -bf 2"
  "avi-h264   avi-h264.avi    -c:v libx264 -g 12 -bf 3"
)
frames=40

echo "Healthy clips (in $work/healthy):"
: >healthy/clips.tsv
for entry in "${clips[@]}"; do
  read -r name file rest <<<"$entry"
  [[ -z "$containers" || ",$containers," == *",${name%%-*},"* ]] || continue
  read -ra args <<<"$rest"
  make=(ffmpeg -v error -nostdin -f lavfi -i "testsrc2=size=176x144:rate=25" -frames:v "$frames"
    "${args[@]}" -fflags +bitexact -y "healthy/$file")
  echo "  ${make[*]}"
  [[ -s "healthy/$file" ]] || "${make[@]}"
  if ! "$convert" --quiet "healthy/$file" "healthy/$name.yuv"; then
    echo "damage_sweep: the healthy $file does not convert" >&2
    exit 1
  fi
  "$convert" --quiet --threads 1 "healthy/$file" "healthy/$name.t1.yuv"
  cmp -s "healthy/$name.yuv" "healthy/$name.t1.yuv" ||
    echo "damage_sweep: the healthy $file gives other bytes at --threads 1" >&2
  rm -f "healthy/$name.t1.yuv"
  echo "$name $file $frames" >>healthy/clips.tsv
done
python3 "$helper" prepare "$work" "$convert"

rm -rf results tmp
mkdir -p results tmp
cases="$(python3 "$helper" plan "$work" "$count" "$seed")"
echo
echo "$cases damaged copies (seed $seed, $count per container), $jobs at a time"
started=$SECONDS
batch=10
seq 0 "$batch" $((cases - 1)) |
  xargs -P "$jobs" -I{} python3 "$helper" case "$work" "$convert" {} "$batch"
echo "swept in $((SECONDS - started)) s"
echo
python3 "$helper" report "$work" "$convert" | tee report.txt

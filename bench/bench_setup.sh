# Sourced by the benchmark scripts, with the script's name (for its messages), the
# converter it times and its work folder: makes the work folder and goes into it, then ends
# the script unless ffmpeg, hyperfine and the converter are there.
bench_setup() {
  local name="$1" convert="$2" work="$3"
  mkdir -p "$work"
  cd "$work"
  for tool in ffmpeg hyperfine; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is not installed" >&2; exit 1; }
  done
  [[ -x "$convert" ]] || { echo "$name: no $convert (build it first)" >&2; exit 1; }
}

#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a user gets there: every
# file in place, both programs answering --version, a conversion by the installed tool,
# compressed manual pages that render without warnings, a valid desktop entry that opens
# the containers' files; then builds the Debian package, checks its files and control
# fields, and runs lintian on it, which must report no error and no warning.
# Usage: install_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$(realpath "$1")
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

files=(
  bin/pelmora
  bin/pelmora-convert
  share/applications/pelmora.desktop
  share/bash-completion/completions/pelmora-convert
  share/doc/pelmora/README.md
  share/doc/pelmora/changelog.gz
  share/doc/pelmora/copyright
  share/doc/pelmora/docs/damaged_files.md
  share/doc/pelmora/docs/screenshot.png
  share/icons/hicolor/scalable/apps/pelmora.svg
  share/lintian/overrides/pelmora
  share/man/man1/pelmora-convert.1.gz
  share/man/man1/pelmora.1.gz
)

cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[[ $installed == "$(printf '%s\n' "${files[@]}")" ]] ||
  fail "installed files differ:"$'\n'"$(diff <(printf '%s\n' "${files[@]}") <(echo "$installed"))"

# The programs run from the prefix; the dialog answers without a display.
[[ $("$prefix/bin/pelmora-convert" --version) == "pelmora-convert $version" ]] ||
  fail "pelmora-convert --version"
[[ $(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/pelmora" --version) == \
  "pelmora $version" ]] || fail "pelmora --version"

ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 3 \
  -c:v rawvideo -pix_fmt bgr24 "$work/clip.avi"
"$prefix/bin/pelmora-convert" --quiet --size cif "$work/clip.avi" "$work/installed.cif"
"$build/pelmora-convert" --quiet --size cif "$work/clip.avi" "$work/built.cif"
[[ $(stat -c %s "$work/installed.cif") == $((3 * 352 * 288 * 3 / 2)) ]] ||
  fail "the installed tool wrote $(stat -c %s "$work/installed.cif") bytes for 3 CIF frames"
cmp -s "$work/installed.cif" "$work/built.cif" || fail "installed and built tools differ"

for page in pelmora pelmora-convert; do
  rendered=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>"$work/warnings")
  [[ ! -s $work/warnings ]] || fail "man $page: $(cat "$work/warnings")"
  grep -q "^NAME" <<<"$rendered" || fail "man $page renders no NAME section"
  grep -q "Pelmora $version" <<<"$rendered" || fail "man $page does not show the version"
done
# The Y4M header reads as a header does, not as placeholders run together.
# (Each page is read whole first: grep -q ends at its first match, and with pipefail the
# writer cut off by it would fail the check.)
manual=$(MANWIDTH=200 man -l "$prefix/share/man/man1/pelmora-convert.1.gz" 2>/dev/null)
grep -q "YUV4MPEG2 W352 H288 F30000:1001 Ip A0:0 C420jpeg" <<<"$manual" ||
  fail "man pelmora-convert does not show a Y4M header"

desktop=$prefix/share/applications/pelmora.desktop
desktop-file-validate "$desktop" || fail "desktop entry"
grep -qx 'Exec=pelmora %f' "$desktop" || fail "desktop entry: Exec does not pass the file"
mime_types=$(sed -n 's/^MimeType=//p' "$desktop")
for type in video/x-msvideo video/mp4 video/quicktime video/x-matroska video/webm video/mp2t \
  video/mpeg; do
  [[ ";$mime_types" == *";$type;"* ]] || fail "desktop entry: MimeType lacks $type"
done
! grep -qi 'AVI file' "$desktop" || fail "desktop entry: Comment names AVI files only"

cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  cat "$work/cpack.log" >&2
deb=$work/package/pelmora_${version}_$(dpkg --print-architecture).deb
if [[ ! -f $deb ]]; then
  fail "no $(basename "$deb")"
else
  packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | sort)
  [[ $packaged == "$(printf '%s\n' "${files[@]}")" ]] ||
    fail "packaged files differ:"$'\n'"$(diff <(printf '%s\n' "${files[@]}") <(echo "$packaged"))"
  [[ $(dpkg-deb -f "$deb" Package) == pelmora ]] || fail "Package field"
  [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version field"
  [[ $(dpkg-deb -f "$deb" Section) == video ]] || fail "Section field"
  description=$(dpkg-deb -f "$deb" Description)
  [[ -n $description ]] || fail "no Description"
  ! grep -Eqi 'AVI files?( |$).*QCIF or CIF' <<<"$description" ||
    fail "Description speaks of AVI files at QCIF or CIF only: $description"
  grep -q 'Matroska' <<<"$description" || fail "Description does not name the containers"
  copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/pelmora/copyright)
  grep -q '^License: Expat' <<<"$copyright" || fail "copyright file does not name the license"
  # No error and no warning; an override in the package names its reason.
  if ! lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1; then
    fail "lintian:"$'\n'"$(grep -v 'root privileges' "$work/lintian")"
  fi
  depends=$(dpkg-deb -f "$deb" Depends)
  for library in libavcodec libavformat libavutil libswscale libqt6widgets6 libc6; do
    grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
  done
  ! grep -q -- '-dev' <<<"$depends" || fail "Depends names a -dev package: $depends"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed into a prefix and packaged: every file in place"

#!/usr/bin/env bash
# Packs the build as Scripts/package does and judges the package with Debian's own tools
# (lintian, desktop-file-validate, appstreamcli, python-debian's copyright parser), checks its
# file list and control fields, then unpacks it into a temporary root and runs both programs from
# there with a real pass: the command line directly, the window on a virtual X display with a
# window manager, driven with xdotool. Everything happens in a temporary folder, HOME included.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/package/zentrova_*_amd64.deb)
deb=${debs[0]}
[ -f "$deb" ] || fail "no zentrova_<version>_amd64.deb"
echo "package: $(basename "$deb")"

# The control fields.
control=$(dpkg-deb --field "$deb")
for field in "Section: graphics" "Priority: optional" "Architecture: amd64"; do
  grep -qx "$field" <<<"$control" || fail "control lacks '$field'"
done
grep -q '^Maintainer: .\+<.\+@.\+>$' <<<"$control" || fail "no maintainer"
depends=$(dpkg-deb --field "$deb" Depends)
for package in fonts-liberation libqt6widgets6 libqt6gui6 libjpeg62-turbo libc6; do
  grep -q "\b$package\b" <<<"$depends" || fail "Depends lacks $package: $depends"
done
[ "$(dpkg-deb --field "$deb" Description | wc -l)" -ge 5 ] || fail "no long description"
# A software centre's reader learns that the program makes a pyramid and a viewer page.
for phrase in "tile pyramid" "viewer page"; do
  dpkg-deb --field "$deb" Description | tr '\n' ' ' | grep -q "$phrase" ||
    fail "the package's description does not mention '$phrase'"
done

# The file list, directories aside.
expected="./usr/bin/zentrova
./usr/bin/zentrova-cli
./usr/bin/zentrova-slurm
./usr/share/applications/zentrova.desktop
./usr/share/doc/zentrova/changelog.gz
./usr/share/doc/zentrova/copyright
./usr/share/icons/hicolor/128x128/apps/zentrova.png
./usr/share/icons/hicolor/16x16/apps/zentrova.png
./usr/share/icons/hicolor/22x22/apps/zentrova.png
./usr/share/icons/hicolor/24x24/apps/zentrova.png
./usr/share/icons/hicolor/256x256/apps/zentrova.png
./usr/share/icons/hicolor/32x32/apps/zentrova.png
./usr/share/icons/hicolor/48x48/apps/zentrova.png
./usr/share/icons/hicolor/64x64/apps/zentrova.png
./usr/share/icons/hicolor/scalable/apps/zentrova.svg
./usr/share/man/man1/zentrova-cli.1.gz
./usr/share/man/man1/zentrova-slurm.1.gz
./usr/share/man/man1/zentrova.1.gz
./usr/share/metainfo/org.zentrova.Zentrova.metainfo.xml"
actual=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
[ "$actual" = "$expected" ] || fail "file list differs:
$(diff <(echo "$expected") <(echo "$actual"))"

root=$work/root
dpkg-deb -x "$deb" "$root"
for size in 16 22 24 32 48 64 128 256; do
  [ "$(identify -format %wx%h "$root/usr/share/icons/hicolor/${size}x$size/apps/zentrova.png")" = \
    "${size}x$size" ] || fail "icon ${size}x$size has another size"
done
desktop-file-validate "$root/usr/share/applications/zentrova.desktop" ||
  fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.zentrova.Zentrova.metainfo.xml" ||
  fail "appstreamcli validate"
for phrase in "tile pyramid" "viewer page"; do
  tr -s ' \n' ' ' <"$root/usr/share/metainfo/org.zentrova.Zentrova.metainfo.xml" | grep -q "$phrase" ||
    fail "the AppStream description does not mention '$phrase'"
done
# The manual pages say what the programs do, exit statuses included, and format cleanly.
for page in zentrova zentrova-cli; do
  text=$(LC_ALL=C.UTF-8 MANWIDTH=100 man --nh --nj --warnings -l "$root/usr/share/man/man1/$page.1.gz" \
    2>"$work/man.err")
  [ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "$page(1) has formatting warnings"; }
  for phrase in "Output/Tiles<N>" "Zentrova" "EXIT STATUS"; do
    grep -q "$phrase" <<<"$text" || fail "$page(1) does not mention '$phrase'"
  done
done
# Lintian: no errors. Its warnings are printed for the record.
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
! grep -q '^E:' "$work/lintian.log" || fail "lintian reports errors"

# The programs from the unpacked root: a copy run from its own folder keeps its output beside
# it, in <root>/usr/bin/Output/Tiles<N>.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"
source_bmp=$work/source.bmp
convert -size 300x200 gradient:red-blue -type TrueColor "BMP3:$source_bmp"
cli_out=$("$root/usr/bin/zentrova-cli" -q "$source_bmp") || fail "zentrova-cli failed"
grep -q '"Size power of 2" = 1' <<<"$cli_out" || fail "zentrova-cli said: $cli_out"
"$root/usr/bin/zentrova-cli" --version | grep -qx "zentrova-cli $(dpkg-deb --field "$deb" Version)" ||
  fail "zentrova-cli --version does not give the package's version"
segments=$(cd "$root/usr/bin/Output/Tiles1" && ls)
[ "$segments" = "$(printf 'Segment_1_%s.jpg\n' 0_0 0_1 1_0 1_1)" ] ||
  fail "zentrova-cli wrote: $segments"
for segment in "$root"/usr/bin/Output/Tiles1/*.jpg; do
  [ "$(djpeg -pnm "$segment" | head -c 15 | head -2 | tail -1)" = "256 256" ] ||
    fail "$segment is no 256x256 JPEG"
done

# zentrova-slurm submits the zentrova-cli beside it: an sbatch of the test's own records what it
# is given and answers with a job id.
mkdir -p "$work/fake-bin"
cat >"$work/fake-bin/sbatch" <<'EOF'
#!/bin/sh
printf '%s\n' "$@" >>"$SBATCH_LOG"
echo "$(wc -l <"$SBATCH_LOG");cluster"
EOF
chmod +x "$work/fake-bin/sbatch"
slurm_out=$(cd "$work" && SBATCH_LOG=$work/sbatch.log PATH=$work/fake-bin:$PATH \
  "$root/usr/bin/zentrova-slurm" --parts 4 --viewer "$source_bmp" out -- --partition=p) ||
  fail "zentrova-slurm failed"
grep -q -- "--array=0-3" "$work/sbatch.log" && grep -q -- "--partition=p" "$work/sbatch.log" &&
  grep -q "cli='$root/usr/bin/zentrova-cli'" "$work/sbatch.log" &&
  grep -q -- "--dependency=afterok:" "$work/sbatch.log" ||
  fail "zentrova-slurm gave sbatch: $(cat "$work/sbatch.log")"
grep -q "parts: job .* gather: job" <<<"$slurm_out" || fail "zentrova-slurm said: $slurm_out"
# Run from inside the output folder, sbatch would write its logs there: refused.
mkdir -p "$work/out"
(cd "$work/out" && SBATCH_LOG=$work/sbatch.log PATH=$work/fake-bin:$PATH \
  "$root/usr/bin/zentrova-slurm" --parts 4 "$source_bmp" "$work/out" 2>/dev/null) &&
  fail "zentrova-slurm run from its output folder submitted"

# The copyright file is machine-readable (Debian's own parser, strict) and lists the viewer
# library zentrova-cli carries, with the holders and the very licence text the program writes
# beside a pyramid.
"$root/usr/bin/zentrova-cli" -q --viewer -o "$work/viewer" "$source_bmp" >/dev/null ||
  fail "zentrova-cli --viewer failed"
/usr/bin/python3 - "$root/usr/share/doc/zentrova/copyright" \
  "$work/viewer/openseadragon/LICENSE.txt" <<'EOF' || fail "the copyright file"
import re, sys
from debian import copyright

with open(sys.argv[1]) as file:
    notices = copyright.Copyright(file, strict=True)
with open(sys.argv[2]) as file:
    written = file.read().strip()
library = notices.find_files_paragraph("openseadragon/openseadragon.min.js")
assert library is not None and library.files == ("openseadragon/*",), "no openseadragon/* stanza"
synopsis = library.license.synopsis
holders = [line.strip() for line in library.copyright.splitlines()]
for holder in re.findall(r"^Copyright \(C\) (.+)$", written, re.M):
    assert holder in holders, f"the holder {holder!r} is missing from {holders}"
texts = [paragraph.license.text for paragraph in notices.all_license_paragraphs()
         if paragraph.license.synopsis == synopsis]
assert texts == [written], f"no License: {synopsis} paragraph with the text zentrova-cli writes"
print(f"copyright: openseadragon/* under {synopsis}, holders {holders}")
EOF

# The window: File, the name typed into the file dialog, Start, the completion box closed with
# Enter, the window closed through the window manager.
unset QT_QPA_PLATFORM
xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24" \
  "$(dirname "$0")/drive_window.sh" "$root/usr/bin/zentrova" "$source_bmp" "$work" ||
  fail "the window's pass"
segments=$(cd "$root/usr/bin/Output/Tiles2" && ls)
[ "$segments" = "$(printf 'Segment_1_%s.jpg\n' 0_0 0_1 1_0 1_1)" ] || fail "the window wrote: $segments"
cmp -s "$root/usr/bin/Output/Tiles1/Segment_1_0_0.jpg" "$root/usr/bin/Output/Tiles2/Segment_1_0_0.jpg" ||
  fail "the window and zentrova-cli wrote different segments"
# Nothing stored between runs: the home folder is as empty as it was.
leftovers=$(find "$HOME" -mindepth 1)
[ -z "$leftovers" ] || fail "left in HOME: $leftovers"
echo "package checks passed"

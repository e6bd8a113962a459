# shellcheck shell=bash
# Shared by the benchmark scripts, sourced after scripts/lib.sh. The functions read the sourcing
# script's CACHE (the bench cache folder), RESULTS (its tab-separated table of runs) and BENCH
# (this folder).
PHOTOS=/usr/share/backgrounds/mate/nature

# Debian's ImageMagick policy refuses images this large, and libvips reads BMP through
# ImageMagick: both get a private policy; the system file stays as it is.
use_private_magick_policy() {
  mkdir -p "$CACHE/magick"
  cat >"$CACHE/magick/policy.xml" <<'EOF'
<policymap>
  <policy domain="resource" name="memory" value="16GiB"/>
  <policy domain="resource" name="map" value="16GiB"/>
  <policy domain="resource" name="width" value="1MP"/>
  <policy domain="resource" name="height" value="1MP"/>
  <policy domain="resource" name="area" value="16GP"/>
  <policy domain="resource" name="disk" value="64GiB"/>
</policymap>
EOF
  export MAGICK_CONFIGURE_PATH=$CACHE/magick
}

# mosaic [DEPTH]: the twelve photographs cropped to 1620 x 1012 and laid 4 across: the mosaic's
# sides are no multiple of 256, so the repeats of a large bitmap never give two identical cells.
# Without DEPTH it keeps ImageMagick's own sample depth (mosaic.ppm); with one it is written at
# DEPTH bits a sample (mosaic-8bit.ppm for 8, what make_huge_bmp.py reads).
# shellcheck disable=SC2120 # bench/huge_sources passes DEPTH
mosaic() {
  local depth=${1:-} out=$CACHE/mosaic.ppm options=()
  if [ -n "$depth" ]; then
    out=$CACHE/mosaic-${depth}bit.ppm
    options=(-depth "$depth")
  fi
  if [ ! -f "$out" ]; then
    local photos=("$PHOTOS"/*.jpg)
    montage "${photos[@]}" -resize '1620x1012^' -gravity center -extent 1620x1012 \
      -tile 4x -geometry +0+0 "${options[@]}" "$out.tmp.ppm"
    mv "$out.tmp.ppm" "$out"
  fi
  echo "$out"
}

# bitmap WxH: the mosaic repeated to WxH as a 24-bit BMP, made once in the cache.
bitmap() {
  local size=$1 out=$CACHE/photo-$1.bmp
  if [ ! -f "$out" ]; then
    echo "Making $out" >&2
    # shellcheck disable=SC2119 # the bitmaps keep the mosaic at its own depth
    convert -size "$size" "tile:$(mosaic)" -type TrueColor "BMP3:$out.tmp"
    [ "$(od -An -tu2 -j28 -N2 "$out.tmp" | tr -d ' ')" = 24 ] ||
      { echo "$out.tmp is not a 24-bit bitmap" >&2; exit 1; }
    mv "$out.tmp" "$out"
  fi
  echo "$out"
}

bytes_of() { # SIZE: the bitmap's bytes
  local width=${1%x*} height=${1#*x}
  echo $((54 + (3 * width + width % 4) * height))
}

free_bytes() { df --output=avail -B1 "$CACHE" | tail -1; }

# huge_bitmap WxH: the mosaic tiled to WxH as a 24-bit BMP by make_huge_bmp.py, which streams
# (sizes larger than memory), made once in the cache. A source and its segments (at most about a
# third of the source as JPEG at quality 90, plus a block per blank file) must fit, with 2 GB to
# spare for everything else: it fails, with a message, when they do not.
huge_bitmap() {
  local size=$1 out=$CACHE/huge-$1.bmp need
  if [ ! -f "$out" ]; then
    need=$(($(bytes_of "$size") * 3 / 2 + (2 << 30)))
    if [ "$(free_bytes)" -lt "$need" ]; then
      echo "Skipping $size: it needs $((need >> 30)) GiB free on $CACHE, there are $(($(free_bytes) >> 30)) GiB" >&2
      return 1
    fi
    echo "Making $out" >&2
    python3 "$BENCH/make_huge_bmp.py" "$(mosaic 8)" "${size%x*}" "${size#*x}" "$out"
  elif [ "$(free_bytes)" -lt $(($(bytes_of "$size") / 2 + (2 << 30))) ]; then
    echo "Skipping $size: not enough free disk on $CACHE for its segments" >&2
    return 1
  fi
  echo "$out"
}

# strip_bitmap HEIGHT: the top HEIGHT rows of huge_bitmap 98304x32768, the very same pixels (a
# 98304 x 9830 strip is 10:1), made once in the cache by crop_bmp.py; fails as huge_bitmap does
# when the disk cannot take it.
strip_bitmap() {
  local height=$1 out=$CACHE/strip-98304x$1.bmp huge
  if [ ! -f "$out" ]; then
    huge=$(huge_bitmap 98304x32768) || return 1
    if [ "$(free_bytes)" -lt $(($(bytes_of "98304x$height") * 3 / 2 + (2 << 30))) ]; then
      echo "Skipping the strip 98304x$height: not enough free disk on $CACHE" >&2
      return 1
    fi
    echo "Making $out" >&2
    python3 "$BENCH/crop_bmp.py" "$huge" "$height" "$out"
  fi
  echo "$out"
}

# Jiffies that all the CPUs together have spent busy since boot, whoever ran.
busy_jiffies() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat; }

# median KEY... COLUMN: the median of COLUMN over the rows of RESULTS whose first fields are
# KEY..., in order. A COLUMN such as 5+6 takes the sum of those columns (user + sys); a single
# column's middle value is printed as the table holds it. When no row matches, median prints
# MEDIAN_NONE if the script set it (a report that skips missing rows looks for it), and fails
# otherwise.
median() {
  local column=${!#} keys=("${@:1:$#-1}")
  awk -F'\t' -v column="$column" -v keys="$(IFS=$'\t' && echo "${keys[*]}")" '
    BEGIN { count = split(keys, key, "\t"); terms = split(column, term, "+") }
    {
      for (i = 1; i <= count; i++) if ($i != key[i]) next
      if (terms == 1) { print $column; next }
      sum = 0
      for (i = 1; i <= terms; i++) sum += $(term[i])
      print sum
    }' "$RESULTS" |
    sort -g | awk -v none="${MEDIAN_NONE-}" -v has_none="${MEDIAN_NONE+1}" '{ v[NR] = $1 } END {
      if (NR == 0) { if (!has_none) exit 1; print none; exit }
      print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# made FILE COMMAND...: runs COMMAND, which writes FILE.tmp, unless FILE is there already; prints
# FILE.
made() {
  local file=$1
  shift
  if [ ! -f "$file" ]; then
    echo "Making $file" >&2
    "$@"
    mv "$file.tmp" "$file"
  fi
  echo "$file"
}

# photo_source FORMAT SIZE: the photograph of `bitmap SIZE` written as FORMAT, made once in the
# cache under the names bench/sources gives them: bmp (the bitmap itself), tiff_strips
# (uncompressed strips, ImageMagick), tiff_deflate_tiles (Deflate tiles of 256, tiffcp),
# tiff_lzw_strips (LZW strips of 16 rows with the horizontal predictor, tiffcp), tiff_jpeg_tiles
# (JPEG tiles of 256 at quality 90, tiffcp), jpeg_q95 (cjpeg -quality 95) or png (ImageMagick).
photo_source() {
  local bmp ppm plain base=$CACHE/photo-$2
  bmp=$(bitmap "$2")
  [ "$1" != bmp ] || { echo "$bmp"; return; }
  ppm=$(made "$base.ppm" convert "$bmp" "ppm:$base.ppm.tmp")
  plain=$(made "$base-strips.tif" convert "$ppm" -compress none "tiff:$base-strips.tif.tmp")
  case $1 in
  tiff_strips) echo "$plain" ;;
  tiff_deflate_tiles) made "$base-deflate-tiles.tif" tiffcp -m 0 -c zip -t -w 256 -l 256 \
    "$plain" "$base-deflate-tiles.tif.tmp" ;;
  tiff_lzw_strips) made "$base-lzw-strips.tif" tiffcp -m 0 -c lzw:2 -r 16 "$plain" \
    "$base-lzw-strips.tif.tmp" ;;
  tiff_jpeg_tiles) made "$base-jpeg-tiles.tif" tiffcp -m 0 -c jpeg:90 -t -w 256 -l 256 \
    "$plain" "$base-jpeg-tiles.tif.tmp" ;;
  jpeg_q95) made "$base-q95.jpg" sh -c "cjpeg -quality 95 '$ppm' >'$base-q95.jpg.tmp'" ;;
  png) made "$base.png" convert "$ppm" -quality 10 "png:$base.png.tmp" ;;
  *) echo "photo_source: no format $1" >&2; return 1 ;;
  esac
}

#!/usr/bin/env bash
# Redraws the panel's two pictures with ImageMagick, byte for byte the same on every run:
#   title.png  185 x 50  the product's name, "ZQ-4", as lettering on a transparent background
#   logo.png    79 x 64  the maker's mark, white on a transparent background
# Both are 8-bit RGBA PNGs. Needs ImageMagick and the DejaVu fonts (fonts-dejavu-core).
set -euo pipefail
cd "$(dirname "$0")"

font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
[ -r "$font" ] || { echo "make_pictures: $font is missing (fonts-dejavu-core)" >&2; exit 1; }

# No time stamps or other varying chunks in the files.
png_options=(-strip -define png:exclude-chunks=date,time -define png:compression-level=9)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Title: slanted lettering filled with a white-to-steel-blue gradient, a thin swash under it.
convert -size 185x50 xc:none -font "$font" -pointsize 40 -gravity center \
        -fill white -annotate 0x0+0-3 "ZQ-4" -alpha extract "$work/letters-mask.png"
convert -size 50x185 gradient:'#ffffff-#6f9fd8' -rotate 90 "$work/fill.png"
convert "$work/fill.png" "$work/letters-mask.png" -alpha off -compose copy_opacity -composite \
        -virtual-pixel transparent -distort AffineProjection '1,0,-0.18,1,4,0' \
        "$work/letters.png"
convert -size 185x50 xc:none -fill none -stroke '#6f9fd8' -strokewidth 2 \
        -draw "path 'M 30,45 Q 92,38 160,44'" "$work/swash.png"
convert "$work/swash.png" "$work/letters.png" -compose over -composite \
        "${png_options[@]}" PNG32:title.png

# Logo: a hexagon outline around a bold "T", all white.
convert -size 79x64 xc:none -fill none -stroke white -strokewidth 4 \
        -draw "polygon 39.5,4 65,18 65,46 39.5,60 14,46 14,18" \
        -stroke none -fill white -draw "rectangle 25,17 54,24" -draw "rectangle 36,17 43,49" \
        "${png_options[@]}" PNG32:logo.png

identify title.png logo.png

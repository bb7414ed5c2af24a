# Checks of the updater's window as Wine shows it, read off screenshots. Source it after
# tests/support/x-session.sh; pictures go to $work/window.png.

# take_picture ID: a screenshot of the window's client area (import waits for a window that
# is gone, with the X server grabbed, so it gets a time limit).
take_picture() {
    is_viewable "$1" || fail "the window is gone"
    timeout -k 2 8 import -window "$1" "$work/window.png" || fail "no screenshot of the window"
}

# ocr_crop PICTURE GEOMETRY: one line of light text on the dark panel.
ocr_crop() {
    convert "$1" -crop "$2" +repage -colorspace gray -auto-level -resize 400% -negate "$work/crop.png"
    tesseract "$work/crop.png" - --psm 7 2>/dev/null | tr -s ' ' | sed 's/^ *//; s/ *$//'
}

heading_line() { ocr_crop "$1" 400x30+0+60; }
status_line()  { ocr_crop "$1" 400x22+0+94; }
button_text()  { ocr_crop "$1" 100x24+150+165; }

expect_client_area() {
    local id=$1 size=""
    for _ in $(seq 1 40); do
        size="$(window_field "$id" Width)x$(window_field "$id" Height)"
        [ "$size" = 400x200 ] && return 0
        sleep 0.05
    done
    fail "client area is $size, not 400x200"
}

# expect_panel_text ID STATUS: waits up to 20 s for the heading and the given status line.
expect_panel_text() {
    local id=$1 status=$2 heading="" seen=""
    for _ in $(seq 1 40); do
        take_picture "$id"
        heading=$(heading_line "$work/window.png")
        seen=$(status_line "$work/window.png")
        [ "$heading" = "This will update the ZQ-4 firmware to version 1.3.5" ] && [ "$seen" = "$status" ] && return 0
        sleep 0.5
    done
    fail "the window reads '$heading' / '$seen'"
}

# A disabled JUCE button draws its label at half strength: no pixel of it reaches white,
# while an enabled one's label is pure white.
expect_update_disabled() {
    local id=$1 brightest label
    take_picture "$id"
    label=$(button_text "$work/window.png")
    [ "$label" = Update ] || fail "the button reads '$label'"
    brightest=$(convert "$work/window.png" -crop 100x24+150+165 +repage -colorspace gray -format "%[fx:int(100*maxima)]" info:)
    [ "$brightest" -lt 80 ] || fail "the Update button looks enabled (brightest pixel at $brightest %)"
}

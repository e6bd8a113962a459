#!/usr/bin/env bash
# Runs on a virtual X display (xvfb-run): starts a window manager and the window PROGRAM, picks
# SOURCE through the file dialog, starts a pass, closes the completion box and the window.
# Checks that the window's frame is centred on the screen and that the program ends with 0.
# Usage: drive_window.sh PROGRAM SOURCE WORK_DIR
set -euo pipefail
program=$1 source_bmp=$2 work=$3
fail() {
  echo "FAIL: $*" >&2
  cat "$work/window.log" >&2 2>/dev/null || true
  exit 1
}
# The window manager keeps its own files out of the program's home.
mkdir -p "$work/wm"
HOME=$work/wm XDG_CACHE_HOME=$work/wm XDG_CONFIG_HOME=$work/wm openbox --sm-disable \
  >"$work/openbox.log" 2>&1 &
manager=$!
window_pid=""
trap 'kill $manager 2>/dev/null; [ -z "$window_pid" ] || kill $window_pid 2>/dev/null || true' EXIT
# A window mapped while the manager is still starting may never be managed, or even shown.
"$(dirname "$0")/../support/window_manager_ready" || fail "the window manager did not start"
"$program" >"$work/window.log" 2>&1 &
window_pid=$!

# The first visible window of that exact title; --name is a case-blind regular expression.
find_window() {
  for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
    [ "$(xdotool getwindowname "$id")" = "$1" ] && { echo "$id"; return; }
  done
}
# Up to a minute: the machine may be busy building.
wait_window() {
  local id
  for _ in $(seq 600); do
    id=$(find_window "$@")
    [ -n "$id" ] && { echo "$id"; return; }
    sleep 0.1
  done
  xwininfo -root -tree >&2
  fail "no window '$1' appeared"
}

window=$(wait_window Zentrova)
# Let the window manager frame it, then check the frame is centred on the 1024 x 768 screen.
for _ in $(seq 50); do
  extents=$(xprop -id "$window" _NET_FRAME_EXTENTS | grep -o '[0-9, ]*$' || true)
  [ -n "$extents" ] && break
  sleep 0.1
done
sleep 0.5
IFS=', ' read -r left right top bottom <<<"$extents"
# The client area's place on the screen (xdotool's geometry is off by the frame).
info=$(xwininfo -id "$window")
X=$(awk '/Absolute upper-left X/ { print $NF }' <<<"$info")
Y=$(awk '/Absolute upper-left Y/ { print $NF }' <<<"$info")
WIDTH=$(awk '/Width:/ { print $NF }' <<<"$info")
HEIGHT=$(awk '/Height:/ { print $NF }' <<<"$info")
frame_x=$((X - left)) frame_y=$((Y - top))
frame_w=$((WIDTH + left + right)) frame_h=$((HEIGHT + top + bottom))
centre_x=$((frame_x + frame_w / 2)) centre_y=$((frame_y + frame_h / 2))
echo "frame ${frame_w}x$frame_h at $frame_x,$frame_y (extents $extents)"
[ $((centre_x - 512)) -ge -1 ] && [ $((centre_x - 512)) -le 1 ] &&
  [ $((centre_y - 384)) -ge -1 ] && [ $((centre_y - 384)) -le 1 ] ||
  fail "the frame's centre is $centre_x,$centre_y, not the screen's 512,384"

xdotool mousemove --window "$window" 536 20 click 1 # File
dialog=$(wait_window Open)
xdotool windowactivate --sync "$dialog" type --delay 5 "$source_bmp"
xdotool key Return
sleep 0.5
# Start: one click, the first after the file dialog. The completion box is captioned with the
# application title, the executable's name.
xdotool mousemove --window "$window" 536 60 sleep 0.3 click 1
box=$(find_window zentrova || true)
for _ in $(seq 100); do
  [ -n "$box" ] && break
  sleep 0.1
  box=$(find_window zentrova || true)
done
[ -n "$box" ] || fail "no completion box"
xdotool windowactivate --sync "$box" key Return
sleep 0.5
wmctrl -i -c "$window"
status=0
wait $window_pid || status=$?
window_pid=
[ $status -eq 0 ] || fail "the window ended with $status"

#!/usr/bin/env bash
# The window-manager walk of test_ui_storyboard: on virtual screens (Xvfb) that openbox frames, at
# 1280 x 720, at 1366 x 768 with a dock reserving 40 px along the bottom (as a taskbar does), at
# 1920 x 1080 scaled by 1.5, at 1024 x 768, at 800 x 600 and at 1280 x 720 scaled by 1.25, the main window
# on every step and every other window open with their outer frames, title bars included, inside the
# screen's available area, each dialog centred on the window that asked. Skips (exit 77) where Xvfb or openbox
# is missing. With ZORVAN_SCREENSHOT_DIR set, pictures of the whole screen at each stage are kept there.
#
#   tests/ui_storyboard/window_manager_walk.sh build/test_ui_storyboard
set -u
binary=$1
for tool in Xvfb openbox; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
work=$(mktemp -d)
server=""
manager=""
stop() {
  if [ -n "$manager" ]; then kill "$manager" 2>/dev/null; wait "$manager" 2>/dev/null; fi
  if [ -n "$server" ]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; fi
  manager=""
  server=""
}
trap 'stop; rm -rf "$work"' EXIT

# walk WIDTH HEIGHT SCALE RESERVED
walk() {
  echo "== ${1} x ${2}, scale ${3}, ${4:-0} px reserved at the bottom"
  : >"$work/display"
  Xvfb -displayfd 3 -screen 0 "${1}x${2}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  server=$!
  for _ in $(seq 200); do
    [ -s "$work/display" ] && break
    sleep 0.05
  done
  if [ ! -s "$work/display" ]; then
    echo "SKIP: Xvfb did not start"
    cat "$work/xvfb.log"
    exit 77
  fi
  local display=":$(head -n 1 "$work/display")"
  # Its own home, so that no openbox settings of the machine's user count.
  HOME="$work" DISPLAY="$display" openbox --sm-disable >"$work/openbox.log" 2>&1 &
  manager=$!
  DISPLAY="$display" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$3" ZORVAN_WINDOW_MANAGER=openbox \
    ZORVAN_RESERVED_BOTTOM="$4" QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu" \
    "$binary" --gtest_filter='SeriesWindowTest.UnderAWindowManager*'
  local status=$?
  stop
  if [ "$status" -ne 0 ]; then
    echo "openbox said:"
    cat "$work/openbox.log"
  fi
  return "$status"
}

failed=0
walk 1280 720 1 "" || failed=1
walk 1366 768 1 40 || failed=1
walk 1920 1080 1.5 "" || failed=1
walk 1024 768 1 "" || failed=1
walk 800 600 1 "" || failed=1
walk 1280 720 1.25 "" || failed=1
exit "$failed"

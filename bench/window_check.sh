#!/usr/bin/env bash
# The step-7 page in the real window, measured from outside (../shared/tools/window-stall, README there):
# a series made by ui_storyboard_page_bench (the heroine's face bound to a picture there already),
# opened at step 7 in ZorvanAIGC under Xvfb at 1360 x 880, then three switches of episode through the
# chooser, a picture bound to the heroine's face master (she is in every episode), the episode approved,
# and a prop of the episode the approval opens skipped; then step 7 opened again through the workflow
# header, and after the program is closed and started again, from the home page's "继续制作". Each action
# is timed by window_ping (how late the GUI thread answers) and thread_cpu.py (the main thread's CPU
# time); the edits and the openings also from the input until the screen shows the result and stays so
# (RESULT ... input_to_screen_ms, from screenshots taken one after another), the openings' memory after
# them. Screenshots of each stage are left in the work folder, to check where the clicks land.
#
#   bench/window_check.sh [build folder, default buildb] [episodes, default 120]
#
# Needs Xvfb, xdotool, xwd (x11-apps), convert (imagemagick), libx11-dev and libxtst-dev. Everything the program
# writes stays in the work folder, and its service address is a closed loopback port.
set -euo pipefail
source "$(dirname "$0")/window_session.sh"
build=$(cd "${1:-$root/buildb}" && pwd)
episodes=${2:-120}
start_window_session "$build" ui_storyboard_page_bench "$episodes" window-check
shot home

# edit NAME INPUT...: the input (send_input's: click X Y, or key NAME) timed as above and from the moment
# the X server has taken it to the settled screen.
edit() {
    local name=$1
    shift
    "$work/window_ping" "$app" 8 100 "$work/$name-ping.log" >"$work/$name.txt" &
    local ping=$!
    "$python" "$tools/thread_cpu.py" "$app" 8 >>"$work/$name.txt" &
    local cpu=$!
    sleep 1
    local start
    start=$("$work/send_input" "$@")
    settle "$name" "$start"
    wait "$ping" "$cpu"
    sed "s/^/$name: /" "$work/$name.txt"
    shot "$name"
}

# The home page's "继续制作" on the last project's card opens it where it stopped: step 7.
edit open click 1214 199
memory open
# The episode chooser ("当前分集"): its list opens, then the next episode is picked by keyboard.
for i in 1 2 3; do
    xdotool mousemove 257 177 click 1
    sleep 1
    measure "switch-$i" 4 xdotool key Down Return
done


convert -size 256x256 xc:'#785f40' "$work/reference.png"
# A picture for the selected asset (the first row: the heroine's face master) through the upload field's
# file dialog: the path typed into it, the input is the Return that accepts it.
xdotool mousemove 870 801 click 1
sleep 2
shot file-dialog
xdotool type --delay 5 "$work/reference.png"
sleep 0.5
edit bind key Return
# The shown episode is ready for review: "确认本集并进入下一集".
edit approve click 1056 233
# The approval opens the next episode to confirm, whose props wait for their pictures: the first shot's
# prop (its fifth asset row) is skipped through "更多资产工具" → "跳过本次上传".
sleep 1
xdotool mousemove 930 623 click 1
sleep 1
shot before-skip
xdotool mousemove 1233 802 click 1
sleep 1
shot skip-menu
edit skip click 1220 664
sleep 1

# Step 7 again through the workflow header ("展开上方信息" shows it): step 6 (whose box says that the
# series made for this check has no delivery plan), then step 7.
xdotool mousemove 1265 84 click 1
sleep 1
shot header
xdotool mousemove 1060 82 click 1
sleep 3
shot step6
xdotool key Return
sleep 1
edit open-again click 1244 82
memory open-again

# The program closed and started again; the home page's "继续制作" opens the series anew.
stop_app
start_app "$build"
shot home-again
edit reopen click 1214 199
memory reopen

#!/usr/bin/env bash
# The step-7 page in the real window, measured from outside (../shared/tools/window-stall, README there):
# a series made by ui_storyboard_page_bench, opened at step 7 in ZorvanAIGC under Xvfb at 1360 x 880,
# then three switches of episode through the chooser, a picture bound to the heroine's face master (she is
# in every episode), the episode approved, and a prop of the episode the approval opens skipped. Each action is timed
# by window_ping (how late the GUI thread answers) and thread_cpu.py (the main thread's CPU time); the
# edits also from the input until the screen shows the result and stays so (RESULT ... input_to_screen_ms,
# from screenshots taken one after another). Screenshots of each stage are left in the work folder, to
# check where the clicks land.
#
#   bench/window_check.sh [build folder, default buildb] [episodes, default 120]
#
# Needs Xvfb, xdotool, xwd (x11-apps), convert (imagemagick) and libx11-dev. Everything the program
# writes stays in the work folder, and its service address is a closed loopback port.
set -euo pipefail
source "$(dirname "$0")/window_session.sh"
build=$(cd "${1:-$root/buildb}" && pwd)
episodes=${2:-120}
start_window_session "$build" ui_storyboard_page_bench "$episodes" window-check
shot home

# The home page's "继续制作" on the last project's card opens it where it stopped: step 7.
measure open 10 xdotool mousemove 1214 199 click 1
# The episode chooser ("当前分集"): its list opens, then the next episode is picked by keyboard.
for i in 1 2 3; do
    xdotool mousemove 257 177 click 1
    sleep 1
    measure "switch-$i" 4 xdotool key Down Return
done

# settle NAME START_NS: screenshots one after another until the screen has stayed the same for 600 ms;
# the time from START_NS (the input) to the last change.
settle() {
    local name=$1 start=$2 last_change=$2 previous= now sum
    while :; do
        sum=$(xwd -root -silent | md5sum | cut -d' ' -f1)
        now=$(date +%s%N)
        if [ "$sum" != "$previous" ]; then
            previous=$sum
            last_change=$now
        elif [ $(((now - last_change) / 1000000)) -ge 600 ]; then
            break
        fi
        if [ $(((now - start) / 1000000)) -ge 20000 ]; then
            echo "$name: RESULT the screen did not settle within 20 s"
            return
        fi
    done
    echo "$name: RESULT input_to_screen_ms=$(((last_change - start) / 1000000))"
}

# edit NAME ACTION...: the action timed as above and from its input to the settled screen.
edit() {
    local name=$1
    shift
    "$work/window_ping" "$app" 8 100 "$work/$name-ping.log" >"$work/$name.txt" &
    local ping=$!
    "$python" "$tools/thread_cpu.py" "$app" 8 >>"$work/$name.txt" &
    local cpu=$!
    sleep 1
    local start
    start=$(date +%s%N)
    "$@"
    settle "$name" "$start"
    wait "$ping" "$cpu"
    sed "s/^/$name: /" "$work/$name.txt"
    shot "$name"
}

convert -size 256x256 xc:'#785f40' "$work/reference.png"
# A picture for the selected asset (the first row: the heroine's face master) through the upload field's
# file dialog: the path typed into it, the input is the Return that accepts it.
xdotool mousemove 870 801 click 1
sleep 2
shot file-dialog
xdotool type --delay 5 "$work/reference.png"
sleep 0.5
edit bind xdotool key Return
# The shown episode is ready for review: "确认本集并进入下一集".
edit approve xdotool mousemove 1056 233 click 1
# The approval opens the next episode to confirm, whose props wait for their pictures: the first shot's
# prop (its fifth asset row) is skipped through "更多资产工具" → "跳过本次上传".
sleep 1
xdotool mousemove 930 623 click 1
sleep 1
shot before-skip
xdotool mousemove 1233 802 click 1
sleep 1
shot skip-menu
edit skip xdotool mousemove 1220 664 click 1

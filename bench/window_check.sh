#!/usr/bin/env bash
# The step-7 page in the real window, measured from outside (../shared/tools/window-stall, README there):
# a series made by ui_storyboard_page_bench (the heroine's face bound to a picture there already),
# opened at step 7 in ZorvanAIGC under Xvfb at 1360 x 880, then three switches of episode through the
# chooser, a picture bound to the heroine's face master (she is in every episode), the episode approved
# and a prop of the episode the approval opens skipped; then step 7 opened again through the workflow
# header, and after the program is closed and started again, from the home page's "继续制作"; after
# another start, the chooser's list opened right after that opening. Each action is timed by window_ping
# (how late the GUI thread answers) and thread_cpu.py (the main thread's CPU time); the switches, the
# edits, the openings and that list also from the input until the screen shows the result and stays so
# (RESULT ... input_to_screen_ms, from screenshots taken one after another), the openings' memory after
# them; each start of the program from its launch until its home page stays on screen (start-N).
# Screenshots of each stage are left in the work folder, to check where the clicks land. A stage whose
# input leaves the screen as it was, or that brings up a box where none belongs, stops the check
# (CHECK-FAILED and the stage, exit status 1): a click that lands nowhere is no result.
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
# the X server has taken it to the settled screen; the window of the GUI thread's timing is $seconds
# (8 s unless set). The screen, or its part in $region (X Y WIDTH HEIGHT) where the result shows, must
# differ afterwards from the one before the input, or from the one of the hash in $since when set (taken
# before what led up to the input: a list or dialog opened), and no box may be open.
edit() {
    local name=$1
    shift
    # A click's pointer is put in place first, so that a hover's look is not taken for its result.
    if [ "$1" = click ]; then
        xdotool mousemove "$2" "$3"
        sleep 0.3
    fi
    "$work/window_ping" "$app" "${seconds:-8}" 100 "$work/$name-ping.log" >"$work/$name.txt" &
    local ping=$!
    "$python" "$tools/thread_cpu.py" "$app" "${seconds:-8}" >>"$work/$name.txt" &
    local cpu=$!
    sleep 1
    local before=${since:-} start
    [ -n "$before" ] || before=$(screen_hash ${region:-})
    since=
    start=$("$work/send_input" "$@")
    settle "$name" "$start"
    # The tools fail when the program ends under them; that is told below, with the stage named.
    wait "$ping" "$cpu" || true
    sed "s/^/$name: /" "$work/$name.txt"
    shot "$name"
    expect_alive "$name"
    expect_changed "$name" "$before" ${region:-}
    expect_no_box "$name"
}

# Where results show at 1360 x 880: the home page's dark side bar (gone once a project opens), a page's
# title (step 7's progress row when its upper panel is folded), the workflow header's step buttons, the
# episode chooser's text, step 7's status banner and its line beside the progress bar.
SIDEBAR="10 10 250 860" TITLE="40 170 420 40" HEADER="25 60 1310 45"
CHOOSER_TEXT="116 127 280 22" BANNER="45 75 1270 28" PROGRESS_LINE="412 177 550 22"

# The home page's "继续制作" on the last project's card opens it where it stopped: step 7, its upper
# panel folded.
region=$SIDEBAR edit open click 1214 199
memory open
# The episode chooser ("当前分集"): its list opens, the next episode is highlighted by keyboard and
# Return, the timed input, picks it (episodes 2, 3, 4).
for i in 1 2 3; do
    xdotool mousemove 257 137
    sleep 0.3
    since=$(screen_hash $CHOOSER_TEXT)
    xdotool click 1
    sleep 1
    [ "$(popups)" -gt 0 ] || check_failed "switch-$i" "the episode chooser's list did not open"
    xdotool key Down
    sleep 0.3
    seconds=4 region=$CHOOSER_TEXT edit "switch-$i" key Return
done

convert -size 256x256 xc:'#785f40' "$work/reference.png"
# A picture for the heroine's face master (the first asset row) through the upload field's file dialog:
# the path typed into it, the input is the Return that accepts it. The first edit after the start: the
# workspace is read from what the series' maker stored.
xdotool mousemove 960 385 click 1
sleep 1
xdotool mousemove 875 803
sleep 0.3
since=$(screen_hash $PROGRESS_LINE)
xdotool click 1
sleep 2
shot file-dialog
expect_box file-dialog
xdotool type --delay 5 "$work/reference.png"
sleep 0.5
# The bind of a master every episode shows changes them all: its busy line can stay on screen longer than
# the 600 ms a settled screen is otherwise given, so the bind is given 3 s of quiet to count as done.
quiet_ms=3000 region=$PROGRESS_LINE edit bind key Return
# A window manager gives the window its focus back when the file dialog closes; without one it stays
# without, and the next click would also activate it (repainting every list). It is given here, as a
# user's desktop does.
xdotool windowfocus --sync "$window"
sleep 1

# The shown episode (4) is ready for review: "确认本集并进入下一集".
region=$BANNER edit approve click 1056 187
# The approval opens the next episode (5), whose props wait for their pictures: the first shot's prop
# (its fifth asset row) is skipped through "更多资产工具" → "跳过本次上传".
sleep 1
SKIPPED_ROW="775 540 520 35"
xdotool mousemove 960 555 click 1
sleep 1
shot before-skip
xdotool mousemove 1233 804
sleep 0.3
since=$(screen_hash $SKIPPED_ROW)
xdotool click 1
sleep 1
shot skip-menu
[ "$(popups)" -gt 0 ] || check_failed skip-menu "the menu of 更多资产工具 did not open"
region=$SKIPPED_ROW edit skip click 1220 666
sleep 1

# Step 7 again through the workflow header ("展开上方信息" shows it): step 6 (whose box, when it opens
# first, says that the series made for this check has no delivery plan), then step 7.
before=$(screen_hash $HEADER)
xdotool mousemove 96 228 click 1
sleep 1
shot header
expect_changed header "$before" $HEADER
before=$(screen_hash $TITLE)
xdotool mousemove 1056 82 click 1
sleep 3
shot step6
expect_changed step6 "$before" $TITLE
if [ -n "$(boxes)" ]; then
    xdotool key Return
    sleep 1
fi
expect_no_box step6
region=$TITLE edit open-again click 1244 82
memory open-again

# The program closed and started again; the home page's "继续制作" opens the series anew.
stop_app
start_app "$build"
shot home-again
region=$SIDEBAR edit reopen click 1214 199
memory reopen

# The first chooser list right after step 7 opens, while the work that follows an opening may still run:
# the program started again, "继续制作", and once the page is on screen (300 ms unchanged) the chooser's
# list opened, timed from that click.
stop_app
start_app "$build"
"$work/window_ping" "$app" 8 100 "$work/first-list-ping.log" >"$work/first-list.txt" &
ping=$!
"$python" "$tools/thread_cpu.py" "$app" 8 >>"$work/first-list.txt" &
cpu=$!
sleep 1
"$work/screen_settle" "$("$work/send_input" click 1214 199)" 300 20000 >/dev/null
before=$(screen_hash)
settle first-list "$("$work/send_input" click 257 137)"
wait "$ping" "$cpu" || true
sed "s/^/first-list: /" "$work/first-list.txt"
shot first-list
expect_alive first-list
expect_changed first-list "$before"
[ "$(popups)" -gt 0 ] || check_failed first-list "the episode chooser's list did not open"
xdotool key Escape

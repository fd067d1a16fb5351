#!/usr/bin/env bash
# What a user made, walked in the real window: ZorvanAIGC under Xvfb at 1360 x 880 with openbox, its text
# model the loopback fake of fake_services (told to fail with HTTP 500 while the file fake_fail_storyboard
# lies in the projects folder). On the series of ui_storyboard_page_bench, opened at step 7:
#   1. a prompt edit saved on the first unit, "画面风格" set to "用户自定义", "开始制作本集": the question
#      (default No) is answered by Return, then "是" with the model failing; the episode, the edit
#      ("恢复原版" enabled) and the bound pictures stay on screen and after a restart;
#   2. text typed on a unit, another unit picked, "保存" in the unsaved-prompt question while another
#      process holds the write lock of project.db, for 12 s (the page waits, then the text is stored) and
#      for 40 s (a Chinese message, the text still in the editor);
#   5. a prompt typed on episode 2, a picture bound: the typed prompt is still there;
#   3. step 1 (last: this series has no novel, and importing one starts the project at step 1 again): a
#      novel imported, the licence range confirmed, its end chapter edited in the table, then step 2 in
#      the header: the question, and "保存" stores the edit before step 2 opens.
# Then on the series of ui_runs_bench, opened at step 5 (every episode marked for redo):
#   4. (b) the editor takes no typing and says why; (c) once every episode is made and approved, text
#      typed on episode 1 and "确认整部剧本并进入第6步": the question says that saving needs episode 1
#      approved again, and "保存" stops there.
# Each stage leaves a screenshot in its work folder; the lines "CHECK ..." say what project.db holds.
# With LOSS_WALK_HOLD=1 the first session (or LOSS_WALK_MAKER's) is only set up and kept open, to walk by
# hand (/tmp/loss-walk.env holds its DISPLAY, work folder and database).
#
#   bench/loss_window_check.sh [build folder, default build]
#
# Needs Xvfb, openbox, xdotool, xwd (x11-apps), convert (imagemagick), sqlite3, libx11-dev and libxtst-dev,
# and a build with ui_storyboard_page_bench, ui_runs_bench and fake_services. Everything the program
# writes stays in the work folders.
set -euo pipefail
source "$(dirname "$0")/window_session.sh"
build=$(cd "${1:-$root/build}" && pwd)
fake= wm=
trap 'set +e; [ -n "$wm" ] && kill "$wm" 2>/dev/null; [ -n "$fake" ] && kill "$fake" 2>/dev/null; cleanup' EXIT

# session MAKER: the maker's series made and the program started once without a model, then started
# again with the fakes behind the projects folder the program uses (the fake answers storyboard requests
# from the project's scripts) and openbox framing its windows.
session() {
    start_window_session "$build" "$1" 24 loss-window-check
    stop_app
    "$build/fake_services" "$work/projects" >"$work/fakes.sh" 2>"$work/requests.log" &
    fake=$!
    until grep -q '^export WALK_CANVAS_URL=' "$work/fakes.sh" 2>/dev/null; do sleep 0.2; done
    app_env=()
    while IFS= read -r line; do
        case $line in
        "export PELMORA_PROJECTS_DIR="*) ;;
        export\ *) app_env+=("$(echo "${line#export }" | tr -d "'")") ;;
        esac
    done <"$work/fakes.sh"
    openbox >"$work/openbox.log" 2>&1 &
    wm=$!
    sleep 1
    start_app "$build"
    xdotool windowmove "$window" 0 0 windowsize "$window" 1360 880
    sleep 1
    project=$(dirname "$(find "$work/projects" -name project.db | head -1)")
    db=$project/project.db
    echo "project: $project"
}

# end_session: the program closed, the fakes, openbox and Xvfb stopped, the series removed.
end_session() {
    stop_app
    kill "$wm" "$fake" "$xvfb" 2>/dev/null || true
    wm= fake= xvfb=
    rm -rf "$work/projects"
    echo "screenshots and logs: $work"
}

session "${LOSS_WALK_MAKER:-ui_storyboard_page_bench}"
if [ "${LOSS_WALK_HOLD:-0}" = 1 ]; then
    echo "DISPLAY=$DISPLAY work=$work app=$app window=$window"
    echo "export DISPLAY=$DISPLAY work=$work app=$app window=$window db=$db" >/tmp/loss-walk.env
    while kill -0 "$app" 2>/dev/null; do sleep 2; done
    exit 0
fi

# lock SECONDS: another process holds the write lock of project.db for that long (returns once it has it).
lock() {
    rm -f "$work/locked"
    "$python" - "$db" "$1" "$work/locked" <<'PY' &
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)
c.execute("BEGIN IMMEDIATE")
open(sys.argv[3], "w").close()
time.sleep(float(sys.argv[2]))
c.execute("COMMIT")
PY
    until [ -e "$work/locked" ]; do sleep 0.1; done
}
# wait_for TITLE: until a window of that title is on screen (at most 30 s), then a moment to draw it.
wait_for() {
    for _ in $(seq 1 60); do
        xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 && break
        sleep 0.5
    done
    sleep 2
}
productions() { sqlite3 "$db" "SELECT count(*) FROM story_dossier_revisions WHERE layer_type = 'PRODUCTION'"; }
storyboard_requests() { grep -c -- '-> storyboard' "$work/requests.log" || true; }
# The typed prompt's end (the editor clicked, its cursor sent to the end) cut out of a screenshot.
editor_end() {
    xdotool mousemove 380 760 click 1 key ctrl+End
    sleep 0.5
    shot "$1"
    convert "$work/$1.png" -crop 700x90+40+710 "$work/$1-editor.png"
}

# ---- 1. step 7: another style over a finished episode ----
xdotool mousemove 1214 199 click 1 # "继续制作": step 7, episode 1
sleep 6
shot 1-open
xdotool mousemove 666 144 click 1 # "分镜模式": the series' own, 10 s
sleep 1
xdotool mousemove 585 163 click 1
sleep 3
# A prompt edit saved on unit 1.
xdotool mousemove 380 760 click 1 key ctrl+End
xdotool type --delay 20 "我改过的第1镜"
sleep 1
xdotool mousemove 457 805 click 1 # "保存所修改"
sleep 3
shot 1-edit-saved
# "画面风格（可选）" → "用户自定义", a style typed.
xdotool mousemove 1091 144 click 1
sleep 1
xdotool mousemove 123 190 click 1
sleep 1
xdotool mousemove 95 209 click 1
sleep 1
xdotool mousemove 360 190 click 1
xdotool type --delay 20 "水墨国风"
# "开始制作本集": the question; Return takes its default.
xdotool mousemove 944 144 click 1
wait_for 重新制作本集
shot 1-question
xdotool key Return
sleep 3
echo "CHECK 1 default answer: storyboard requests after Return: $(storyboard_requests) (0: nothing started)"
# Again, answered "是" with the model failing.
before=$(productions)
touch "$work/projects/fake_fail_storyboard"
xdotool mousemove 944 144 click 1
wait_for 重新制作本集
xdotool key y
for _ in $(seq 1 60); do
    xdotool search --onlyvisible --name "本集没有重新制作完成" >/dev/null 2>&1 && break
    sleep 1
done
sleep 1
shot 1-failed
xdotool key Return
rm -f "$work/projects/fake_fail_storyboard"
sleep 1
echo "CHECK 1 failed remake: storyboard requests $(storyboard_requests), PRODUCTION revisions $before -> $(productions) (same: nothing stored)"
editor_end 1-failed-unit1
stop_app
start_app "$build"
xdotool windowmove "$window" 0 0 windowsize "$window" 1360 880
xdotool mousemove 1214 199 click 1
sleep 6
shot 1-after-restart
editor_end 1-after-restart-unit1

# ---- 2. "保存" in the unsaved-prompt question while project.db is locked ----
for held in 12 40; do
    xdotool mousemove 300 390 click 1 # unit 2 (the style row is folded after the restart)
    sleep 2
    xdotool mousemove 380 760 click 1 key ctrl+End
    xdotool type --delay 20 "锁住${held}秒时输入的"
    before=$(productions)
    xdotool mousemove 300 420 click 1 # unit 3: the question
    wait_for 分镜词尚未保存
    lock "$held"
    xdotool mousemove 79 88 click 1 # "保存"
    sleep 3
    shot "2-lock$held-waiting"
    sleep $((held - 2))
    shot "2-lock$held-after"
    echo "CHECK 2 lock ${held}s: PRODUCTION revisions $before -> $(productions)"
    if xdotool search --onlyvisible --name "保存分镜词失败" >/dev/null 2>&1; then
        xdotool key Return
        sleep 1
        shot "2-lock$held-box-closed"
        editor_end "2-lock$held-kept"
        xdotool mousemove 457 805 click 1 # the kept text saved now
        sleep 3
    fi
done
xdotool mousemove 300 390 click 1
sleep 2
editor_end 2-unit2-stored

# ---- 5. a prompt held on episode 2 through a bind ----
xdotool mousemove 263 144 click 1
sleep 1
xdotool key Down Return
sleep 4
xdotool mousemove 380 760 click 1 key ctrl+End
xdotool type --delay 20 "第2集上输入的"
convert -size 256x256 xc:'#785f40' "$work/reference.png"
xdotool mousemove 875 803 click 1 # "上传并绑定参考图" of the first asset row
wait_for 选择已经生成好的参考图
xdotool type --delay 5 "$work/reference.png"
sleep 0.5
xdotool key Return
sleep 5
shot 5-bound
editor_end 5-held-after-bind
xdotool mousemove 457 805 click 1
sleep 3

# ---- 3. step 1's licence table ----
xdotool mousemove 96 244 click 1 # "展开上方信息"
sleep 1.5
shot 3-header
xdotool mousemove 115 83 click 1
sleep 4
"$python" - "$work/novel.txt" <<'PY'
import sys
with open(sys.argv[1], "w", encoding="utf-8") as f:
    for i in range(1, 41):
        f.write(f"第{i}章 旧钥匙之{i}\n")
        f.write("林晚坐在书桌前翻看旧相册，一把旧钥匙从相册里滑落。这是外婆的钥匙。她推开旧书店的门，风铃作响。" * 12 + "\n\n")
PY
xdotool mousemove 113 259 click 1 # "导入 TXT / DOCX"
wait_for 选择小说
xdotool type --delay 5 "$work/novel.txt"
xdotool key Return
sleep 6
xdotool mousemove 1263 424 click 1 # "添加授权范围": chapters 1-40
sleep 1.5
xdotool mousemove 131 828 click 1 # "确认授权 并建立原著档案"
sleep 10
shot 3-confirmed
echo "CHECK 3 stored range: $(sqlite3 "$db" 'SELECT start_chapter_index, end_chapter_index FROM license_ranges' 2>&1 | tr '\n' ' ')"
xdotool mousemove 130 589 click --repeat 2 1 # the end chapter in the table: 40 -> 20
sleep 0.8
xdotool key ctrl+a
xdotool type 20
xdotool key Return
sleep 0.8
xdotool mousemove 303 83 click 1 # step 2 in the header
wait_for 授权范围尚未保存
shot 3-question
xdotool mousemove 66 88 click 1 # "保存"
sleep 4
shot 3-step2
echo "CHECK 3 after 保存 (start|end|active): $(sqlite3 "$db" 'SELECT start_chapter_index, end_chapter_index, is_active FROM license_ranges' 2>&1 | tr '\n' ' ')"
end_session

# ---- 4. step 5 (the series of ui_runs_bench: every episode marked for redo) ----
session ui_runs_bench
xdotool mousemove 1214 199 click 1 # "继续制作": step 5, episode 1
sleep 8
xdotool mousemove 900 600 click 1 # (b) the editor of an episode marked for redo takes no typing
xdotool type --delay 20 "试着输入"
sleep 1
shot 4b-redo-read-only
convert "$work/4b-redo-read-only.png" -crop 760x420+590+395 "$work/4b-redo-read-only-editor.png"
xdotool mousemove 495 314 click 1 # "生成全部未完成 / 重试失败集"
wait_for 剧本生成完成
xdotool key Return
sleep 1
xdotool mousemove 1193 275 click 1 # "一键确认全部无重大问题剧本"
wait_for 一键确认完成
xdotool key Return
sleep 1
# (c) text typed on the approved episode 1, then "确认整部剧本并进入第6步": the question says what saving means.
xdotool mousemove 900 700 click 1 key ctrl+End
xdotool type --delay 20 "通过后又改的一句"
sleep 1
xdotool mousemove 1197 830 click 1
wait_for 剧本尚未保存
shot 4c-question
xdotool mousemove 297 113 click 1 # "保存"
sleep 4
shot 4c-saved

#!/usr/bin/env bash
# Long runs in the real window, measured from outside (../shared/tools/window-stall, README there): the
# series of ui_runs_bench (120 episodes, every script sent back for revision) opened from the home page
# of ZorvanAIGC under Xvfb at 1360 x 880, its text model the loopback fake of fake_services behind a
# proxy that holds every request 2-5 s before passing it on, as a real model takes its time. Then
# step 5's "生成全部未完成 / 重试失败集" over every episode with no input while it runs, step 4 opened,
# three AI planning runs, and the candidate adopted ("采用本次分集", then "是"). window_ping and
# thread_cpu.py time each stretch; the resident size (VmRSS and RssAnon) is read after each planning
# run; the adoption's question and result are timed from the input to the settled screen (RESULT ...
# input_to_screen_ms), and its anonymous memory read before, at its most and after. A click that leaves
# the screen as it was, a box that comes up where none belongs or one missing where one belongs stops the
# check (CHECK-FAILED and the stage, exit status 1); each stage's screenshot is left in the work folder.
#
#   bench/runs_window_check.sh [build folder, default build] [episodes, default 120]
#
# Needs Xvfb, xdotool, xwd (x11-apps), convert (imagemagick), libx11-dev and libxtst-dev, and a build with the
# benchmarks and fake_services. Everything the program writes stays in the work folder.
set -euo pipefail
source "$(dirname "$0")/window_session.sh"
build=$(cd "${1:-$root/build}" && pwd)
episodes=${2:-120}
fake= proxy=
trap 'set +e; [ -n "$proxy" ] && kill "$proxy" 2>/dev/null; [ -n "$fake" ] && kill "$fake" 2>/dev/null; cleanup' EXIT

fakes=$(mktemp -d /tmp/runs-window-fakes.XXXXXX)
"$build/fake_services" "$fakes/projects" >"$fakes/env.sh" 2>"$fakes/requests.log" &
fake=$!
until grep -q '^export PELMORA_HOST_DEEPSEEK=' "$fakes/env.sh" 2>/dev/null; do sleep 0.2; done
model=$(sed -n 's/^export PELMORA_HOST_DEEPSEEK=http:\/\///p' "$fakes/env.sh")
key=$(sed -n 's/^export DEEPSEEK_API_KEY=//p' "$fakes/env.sh")

# The delaying proxy: each connection waits 2-5 s before its first bytes go on to the fake.
"$python" - "$model" "$fakes/proxy.port" <<'PY' &
import asyncio, random, sys

host, port = sys.argv[1].split(":")


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def serve(client_reader, client_writer):
    await asyncio.sleep(random.uniform(2.0, 5.0))
    upstream_reader, upstream_writer = await asyncio.open_connection(host, int(port))
    await asyncio.gather(pipe(client_reader, upstream_writer), pipe(upstream_reader, client_writer))


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    with open(sys.argv[2], "w") as out:
        out.write(str(server.sockets[0].getsockname()[1]))
    async with server:
        await server.serve_forever()


asyncio.run(main())
PY
proxy=$!
until [ -s "$fakes/proxy.port" ]; do sleep 0.2; done
app_env=(PELMORA_AI_PROVIDER=deepseek "DEEPSEEK_API_KEY=$key"
    "PELMORA_HOST_DEEPSEEK=http://127.0.0.1:$(cat "$fakes/proxy.port")" PELMORA_USE_SYSTEM_PROXY=0)
start_window_session "$build" ui_runs_bench "$episodes" runs-window-check
anon_kb() { awk '/^RssAnon:/ { print $2 }' "/proc/$app/status"; }
scripts() { grep -c -- '-> script' "$fakes/requests.log" || true; }

# changed NAME "X Y WIDTH HEIGHT" ACTION...: the action, then that part of the screen (where its result
# shows, away from what a stray click's focus or hover would change) must differ from before it.
changed() {
    local name=$1 part=$2 before
    shift 2
    before=$(screen_hash $part)
    "$@"
    sleep 0.5
    expect_changed "$name" "$before" $part
}
# The home page's dark side bar (gone once a project opens), step 5's line above its table (the batch's
# progress once it runs) and a page's title.
SIDEBAR="10 10 250 860" BATCH_LINE="40 372 540 20" TITLE="40 170 420 40"

# The home page's "继续制作" opens the series where it stopped: step 5.
measure open 10 changed open "$SIDEBAR" xdotool mousemove 1214 199 click 1
expect_no_box open
# "生成全部未完成 / 重试失败集"; nothing else is touched until the batch has ended (or 10 minutes).
measure batch-start 10 changed batch-start "$BATCH_LINE" xdotool mousemove 495 314 click 1
expect_no_box batch-start
for _ in $(seq 1 60); do
    [ "$(scripts)" -ge "$episodes" ] && break
    measure "batch-$(scripts)" 10 true
done
sleep 5
echo "batch: script requests answered: $(scripts)"
shot batch-end
expect_box batch-end
xdotool key Return # the batch's closing box
sleep 1
expect_no_box batch-end
measure step4 6 changed step4 "$TITLE" xdotool mousemove 680 83 click 1
expect_no_box step4
# "AI智能引擎按剧情重新平衡分集" (lower once a candidate shows), then "开始AI分集" in its dialog; the run's
# closing box is closed after the run.
plan() {
    xdotool mousemove 148 "$1" click 1
    sleep 1.5
    shot "planning-$run-dialog"
    expect_box "planning-$run-dialog"
    xdotool mousemove 966 552 click 1
}
for run in 1 2 3; do
    y=731
    [ "$run" -eq 1 ] && y=779 || true
    measure "planning-$run" 20 plan "$y"
    expect_box "planning-$run"
    xdotool key Return
    sleep 2
    expect_no_box "planning-$run"
    memory "planning-$run"
done
# "采用本次分集" until its question is on screen, then "是" until the adopted plans are (with the box
# that says so); the box closed after. Anonymous memory before, at its most during the adoption (read
# every 20 ms) and once the adoption has handed back what it no longer needs.
adopt() {
    local start
    xdotool mousemove 96 779
    sleep 0.3
    start=$("$work/send_input" click 96 779)
    settle question "$start"
    expect_box question
    # "是" as a click gives it: focus moved onto it, then Space, which clicks on its release. Its
    # shortcut key would press the button for Qt's 100 ms click animation first.
    xdotool key Tab
    sleep 0.5
    shot question
    start=$("$work/send_input" key space)
    settle adopt "$start"
}
sleep 2
before=$(anon_kb)
(
    peak=$before
    while [ ! -e "$work/adopted" ] && kill -0 "$app" 2>/dev/null; do
        now=$(anon_kb || echo 0)
        [ "${now:-0}" -gt "$peak" ] && peak=$now
        echo "$peak" >"$work/peak.kb"
        sleep 0.02
    done
) &
sampler=$!
measure adopt 12 adopt
expect_box adopt
xdotool key Return
sleep 3
touch "$work/adopted"
wait "$sampler"
after=$(anon_kb)
echo "adopt: rss_anon_mb before=$((before / 1024)) after=$((after / 1024))" \
    "growth_mb=$(((after - before) / 1024)) peak_growth_mb=$((($(cat "$work/peak.kb") - before) / 1024))"
memory adopted

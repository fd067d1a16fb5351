#!/usr/bin/env bash
# A working session in the real window, measured from outside (../shared/tools/window-stall, README
# there): the series of ui_session_soak_bench (120 episodes, at step 7) opened from the home page of
# ZorvanAIGC under Xvfb at 1360 x 880, then the steps visited 1 -> 7 through the workflow header's step
# buttons, round after round (from step 7 its title panel is opened first, which shows the header), then
# the window left idle. window_ping times the GUI thread's answers all along; each visit's figure is
# the latest answer of the pings sent while it settled, and each visit is also timed from the click until
# the screen shows the page and stays so (input_to_screen_ms, from captures read one after another).
# thread_cpu.py gives the main thread's CPU time over the visits and over the idle end; the resident size
# is read before and after the visits. A click that leaves the screen as it was (in the first round) or a
# box that comes up stops the check (CHECK-FAILED and the stage, exit status 1); screenshots of the first
# round are left in the work folder.
#
#   bench/session_window_check.sh [build folder, default build] [visits, default 105] [episodes, 120]
#
# Needs Xvfb, xdotool, xwd (x11-apps), convert (imagemagick), libx11-dev and libxtst-dev. Everything the program
# writes stays in the work folder, and its service address is a closed loopback port.
set -euo pipefail
source "$(dirname "$0")/window_session.sh"
build=$(cd "${1:-$root/build}" && pwd)
visits=${2:-105}
episodes=${3:-120}
# The shared novel when it is there (the series maker writes one of its own otherwise).
if [ -z "${ZORVAN_TEST_DATA:-}" ] && [ -d "$shared/data" ]; then
    export ZORVAN_TEST_DATA=$shared/data
fi
start_window_session "$build" ui_session_soak_bench "$episodes" session-window-check

"$python" - "$app" "$work" "$visits" "$tools" "$window" <<'EOF'
import os, subprocess, sys, time

pid, work, visits, tools, window = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
# Where things are at 1360 x 880: the home page's "继续制作", the header's step buttons, step 7's
# "展开上方信息" (its upper panel folded, the header hidden).
CONTINUE = (1214, 199)
STEP_X = [115, 303, 491, 680, 868, 1056, 1244]
STEP_Y = 83
STEP7_TOGGLE = (96, 228)
# Where a visit shows (x, y, width, height): the page's title (step 7's progress row when its upper panel
# is folded) and the header's step buttons; the home page's dark side bar, gone once the project opens.
# A stray click's focus or hover changes none of them.
TITLE = (40, 170, 420, 40)
HEADER = (25, 60, 1310, 45)
SIDEBAR = (10, 10, 250, 860)
SETTLE_S = {7: 2.5}  # a visit's time to settle; 1.5 s for the other steps


def click(x, y):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)


def screen_hash(part):
    return subprocess.run([f"{work}/screen_settle", "hash", *map(str, part)], capture_output=True, text=True,
                          check=True).stdout


def check_failed(stage, why):
    shot(f"{stage}-failed")
    print(f"CHECK-FAILED {stage}: {why} (screenshot: {work}/{stage}-failed.png)", file=sys.stderr)
    sys.exit(1)


def expect_no_box(stage):
    """Message boxes and dialogs have a title; menus, lists and tooltips none."""
    try:
        os.kill(int(pid), 0)
    except OSError:
        check_failed(stage, "the program has ended")
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", pid], capture_output=True, text=True)
    titles = []
    for w in found.stdout.split():
        if w != window:
            titles.append(subprocess.run(["xdotool", "getwindowname", w], capture_output=True,
                                         text=True).stdout.strip())
    titles = [t for t in titles if t]
    if titles:
        check_failed(stage, "a box appeared where none is expected: " + " ".join(titles))


def timed_click(x, y):
    """The click sent straight to the X server; ms from when it has taken it to the settled screen."""
    start = subprocess.run([f"{work}/send_input", "click", str(x), str(y)], capture_output=True, text=True,
                           check=True).stdout.strip()
    out = subprocess.run([f"{work}/screen_settle", start, "600", "5000"], capture_output=True, text=True,
                         check=True).stdout
    return int(out.split("=")[1]) if "input_to_screen_ms=" in out else None


def shot(name):
    subprocess.run(f"xwd -root -silent | convert xwd:- {work}/{name}.png", shell=True, check=True)


def rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def measure(name, seconds):
    """window_ping and thread_cpu.py over the next `seconds`; returns (ping process, cpu process)."""
    started[name] = time.monotonic()
    ping = subprocess.Popen([f"{work}/window_ping", pid, str(seconds), "100", f"{work}/{name}-ping.log"],
                            stdout=open(f"{work}/{name}.txt", "w"))
    cpu = subprocess.Popen([sys.executable, f"{tools}/thread_cpu.py", pid, str(seconds)],
                           stdout=open(f"{work}/{name}-cpu.txt", "w"))
    time.sleep(1)
    return ping, cpu


started = {}


def latencies(name):
    """(monotonic send time, latency ms) of each answer; the log counts from the tool's start."""
    out = []
    with open(f"{work}/{name}-ping.log") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3:
                out.append((started[name] + float(parts[1]), float(parts[2])))
    return out


# The opening from the home page.
ping, cpu = measure("open", 8)
before = screen_hash(SIDEBAR)
t_open = time.monotonic()
click(*CONTINUE)
ping.wait(); cpu.wait()
shot("open")
if screen_hash(SIDEBAR) == before:
    check_failed("open", "the screen did not change")
expect_no_box("open")
rss_first = 0.0

rounds = (visits + 6) // 7
seconds = rounds * (6 * 1.5 + 2.5 + 1.0) + 10
ping, cpu = measure("visits", seconds)
marks = []  # (step, monotonic time of the click)
shown = {s: [] for s in range(1, 8)}  # input_to_screen_ms of each visit (None: it did not settle)
for r in range(rounds):
    for step in range(1, 8):
        if len(marks) >= visits:
            break
        if step == 1:
            # The current page is step 7: its title panel opens and shows the header.
            before = screen_hash(HEADER) if r == 0 else None
            click(*STEP7_TOGGLE)
            time.sleep(1.0)
            if before is not None and screen_hash(HEADER) == before:
                check_failed("header", "the screen did not change")
        before = screen_hash(TITLE) if r == 0 else None
        at = time.monotonic()
        marks.append((step, at))
        shown[step].append(timed_click(STEP_X[step - 1], STEP_Y))
        time.sleep(max(0.0, at + SETTLE_S.get(step, 1.5) - time.monotonic()))
        if r == 0:
            shot(f"step{step}")
            if screen_hash(TITLE) == before:
                check_failed(f"step{step}", "the screen did not change")
        expect_no_box(f"step{step}")
    if r == 0:
        rss_first = rss_mb()  # after the first round, as the offscreen bench takes it
ping.wait(); cpu.wait()
rss_last = rss_mb()

ping_log = latencies("visits")
per_step = {s: [] for s in range(1, 8)}
worst = []
for i, (step, at) in enumerate(marks):
    end = marks[i + 1][1] if i + 1 < len(marks) else at + SETTLE_S.get(step, 1.5)
    late = max([ms for sent, ms in ping_log if at - 0.05 <= sent < end] or [0.0])
    per_step[step].append(late)
    worst.append(late)
for step in range(1, 8):
    values = sorted(per_step[step])
    if values:
        print(f"  step {step}: visits={len(values)} ping_max_ms={values[-1]:.0f} "
              f"ping_median_ms={values[len(values) // 2]:.0f}")
for step in range(1, 8):
    # The first visit builds the page; the later ones (warm) find it built.
    warm = sorted(ms for ms in shown[step][1:] if ms is not None)
    if shown[step]:
        first = shown[step][0]
        print(f"  step {step}: settled={sum(ms is not None for ms in shown[step])} "
              f"first_input_to_screen_ms={'unsettled' if first is None else first}"
              + (f" warm_input_to_screen_ms_median={warm[len(warm) // 2]} "
                 f"warm_p95={warm[int(len(warm) * 0.95)]} warm_max={warm[-1]}" if warm else ""))
open_late = max([ms for sent, ms in latencies("open") if sent >= t_open - 0.05] or [0.0])
print(f"  open from the home page: ping_max_ms={open_late:.0f}")
print("  " + open(f"{work}/visits.txt").read().strip())
print("  " + open(f"{work}/visits-cpu.txt").read().strip())

# The window left alone.
time.sleep(2)
ping, cpu = measure("idle", 10)
ping.wait(); cpu.wait()
idle = open(f"{work}/idle.txt").read().strip()
idle_cpu = open(f"{work}/idle-cpu.txt").read().strip()
print("  idle: " + idle)
print("  idle: " + idle_cpu)
main_ms = float(idle_cpu.split("main_ms=")[1].split()[0])
worst.sort()
print(f"SESSION-WINDOW visits={len(marks)} ping_max_ms={worst[-1]:.0f} "
      f"ping_p95_ms={worst[int(len(worst) * 0.95)]:.0f} over150={sum(1 for w in worst if w > 150)} "
      f"open_ping_ms={open_late:.0f} rss_first_mb={rss_first:.0f} rss_last_mb={rss_last:.0f} "
      f"idle_gui_ms_per_s={main_ms / 10:.1f}")
EOF

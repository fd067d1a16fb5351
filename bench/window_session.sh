# The setup the real-window checks share, sourced by them: the window-stall tools, a work folder, the
# series made by a benchmark's maker and listed as the recent project, Xvfb at 1360 x 880 and ZorvanAIGC
# on it with every folder it writes inside the work folder and its service address a closed loopback
# port. After start_window_session: $root, $shared, $tools, $python, $work, $app (the program's pid),
# $window (its X window). Settings in the array app_env (NAME=value) go to the program as well. Also
# the program stopped and started again, its memory, and the time from an input to the settled screen.
#
#   start_window_session BUILD_FOLDER MAKER EPISODES WORK_NAME
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The shared folder beside the repository (or beside the folder of its worktrees).
shared=$root/../shared
[ -d "$shared" ] || shared=$root/../../shared
tools=${WINDOW_STALL_TOOLS:-$shared/tools/window-stall}
# The system's interpreter: a version manager's shim may take a second to start, past the action.
python=$(command -v /usr/bin/python3 || command -v python3)
app= xvfb= work=
cleanup() {
    # Every step runs even when one fails (the program may have ended already), or Xvfb would stay.
    set +e
    [ -n "$app" ] && kill "$app" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    [ -n "$work" ] && rm -rf "$work/projects" && echo "screenshots and logs: $work"
}
trap cleanup EXIT

start_window_session() {
    local build=$1 maker=$2 episodes=$3 name=$4
    work=$(mktemp -d "/tmp/$name.XXXXXX")
    local display=:$((100 + $$ % 400))
    cc -O2 -o "$work/window_ping" "$tools/window_ping.c" -lX11
    # Asks a window to close as a window manager does (WM_DELETE_WINDOW), so that the program quits as
    # when its user closes it.
    cc -O2 -x c -o "$work/close_window" - -lX11 <<'C'
#include <X11/Xlib.h>
#include <stdlib.h>
int main(int argc, char** argv) {
    Display* d = XOpenDisplay(NULL);
    if (!d || argc < 2) return 1;
    XEvent e = {0};
    e.xclient.type = ClientMessage;
    e.xclient.window = (Window)strtoul(argv[1], NULL, 0);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XCloseDisplay(d);
    return 0;
}
C
    cc -O2 -x c -o "$work/screen_settle" - -lX11 <<'C'
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}
// The hash of a part of the screen (x, y, width, height); *taken: when its capture had been read.
static uint64_t screen_hash(Display* d, Window root, const int part[4], long long* taken) {
    XImage* image = XGetImage(d, root, part[0], part[1], part[2], part[3], AllPlanes, ZPixmap);
    if (!image) exit(1);
    *taken = now_ns();
    uint64_t h = 1469598103934665603ULL;
    const size_t bytes = (size_t)image->bytes_per_line * image->height;
    for (size_t i = 0; i < bytes; i += 8) {
        uint64_t v = 0;
        for (size_t k = 0; k < 8 && i + k < bytes; ++k) v |= (uint64_t)(unsigned char)image->data[i + k] << (8 * k);
        h = (h ^ v) * 1099511628211ULL;
    }
    XDestroyImage(image);
    return h;
}
int main(int argc, char** argv) {
    Display* d = XOpenDisplay(NULL);
    Window root = d ? DefaultRootWindow(d) : 0;
    XWindowAttributes a;
    if (!d || !XGetWindowAttributes(d, root, &a)) return 1;
    int part[4] = {0, 0, a.width, a.height};
    // "hash [X Y WIDTH HEIGHT]": the hash of the screen (or of that part of it) now, to tell afterwards
    // whether an input changed it.
    if (argc >= 2 && strcmp(argv[1], "hash") == 0) {
        if (argc == 6) {
            for (int i = 0; i < 4; ++i) part[i] = atoi(argv[2 + i]);
        }
        long long taken;
        printf("%llx\n", (unsigned long long)screen_hash(d, root, part, &taken));
        return 0;
    }
    if (argc < 4) return 1;
    const long long start = atoll(argv[1]), quiet = atoll(argv[2]) * 1000000LL, limit = atoll(argv[3]) * 1000000LL;
    // "after-change": the screen counts as settled only once it has changed (a program starting shows
    // nothing new for a while).
    const int wait_for_change = argc >= 5 && strcmp(argv[4], "after-change") == 0;
    int changed = 0;
    uint64_t previous = 0;
    long long last_change = start;
    for (int first = 1;; first = 0) {
        long long t;
        const uint64_t h = screen_hash(d, root, part, &t);
        if (first || h != previous) {
            changed = changed || !first;
            previous = h;
            last_change = t;
        } else if ((changed || !wait_for_change) && t - last_change >= quiet) {
            break;
        }
        if (t - start >= limit) {
            printf("RESULT the screen did not settle within %lld s\n", limit / 1000000000LL);
            return 0;
        }
    }
    printf("RESULT input_to_screen_ms=%lld\n", (last_change - start) / 1000000LL);
    return 0;
}
C
    # The input of a timed action, sent straight to the X server: the pointer moved and a button clicked,
    # or a key pressed. Prints the time (ns) at which the server has taken the last event. xdotool takes
    # 60-130 ms to start and sleeps after a click, which a time taken before it would count as the
    # program's.
    cc -O2 -x c -o "$work/send_input" - -lX11 -lXtst <<'C'
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
int main(int argc, char** argv) {
    Display* d = XOpenDisplay(NULL);
    if (!d || argc < 3) return 1;
    if (strcmp(argv[1], "click") == 0 && argc >= 4) {
        XTestFakeMotionEvent(d, -1, atoi(argv[2]), atoi(argv[3]), CurrentTime);
        XSync(d, False);
        // As a hand does: the pointer rests a moment before the button goes down.
        const struct timespec rest = {0, 100000000};
        nanosleep(&rest, NULL);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
    } else if (strcmp(argv[1], "key") == 0) {
        const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(argv[2]));
        if (code == 0) return 1;
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
    } else {
        return 1;
    }
    XSync(d, False);
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    printf("%lld\n", (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
    XCloseDisplay(d);
    return 0;
}
C
    # The project, and the recent list that puts it on the home page.
    "$build/$maker" --make-project "$work/projects" --episodes "$episodes" --local-app-data "$work/local"
    # Written out to the disk before the program starts, as a user's series was long before it is worked
    # on: otherwise the file system writes the maker's tens of MB back during the first timed edits, and
    # an edit's commit, which syncs, waits behind them (some 20 ms at a bind, against 1 without).
    sync

    Xvfb "$display" -screen 0 1360x880x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb=$!
    export DISPLAY=$display
    sleep 2
    mkdir -p "$work"/{home,config,data,cache,runtime}
    chmod 700 "$work/runtime"
    start_app "$build"
}

# start_app BUILD_FOLDER: ZorvanAIGC started (again) in the session, its window at the screen's size.
# Prints "start-N: RESULT input_to_screen_ms=..." for the time from the start to its first window (the
# home page) settled at the size it opens with.
starts=0
start_app() {
    starts=$((starts + 1))
    local started
    started=$(date +%s%N)
    env HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
        XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" LOCALAPPDATA="$work/local" \
        PELMORA_PROJECTS_DIR="$work/projects" PELMORA_SERVICE_API=http://127.0.0.1:9 ${app_env[@]+"${app_env[@]}"} \
        "$1/ZorvanAIGC" >>"$work/app.log" 2>&1 &
    app=$!
    "$work/screen_settle" "$started" 600 20000 after-change | sed "s/^/start-$starts: /"

    # Without a window manager the window keeps its default size: it is given the screen's.
    window=
    until [ -n "$window" ]; do
        sleep 0.5
        window=$(xdotool search --onlyvisible --pid "$app" 2>/dev/null | head -1 || true)
    done
    xdotool windowsize "$window" 1360 880
    sleep 2
}

# stop_app: the program asked to end (its window closed, as a user closes it) and waited for.
stop_app() {
    "$work/close_window" "$window"
    for _ in $(seq 1 100); do
        kill -0 "$app" 2>/dev/null || break
        sleep 0.2
    done
    kill "$app" 2>/dev/null || true
    app=
}

# memory NAME: the program's resident size, whole (VmRSS) and its own (RssAnon: without the mapped
# libraries, of which the software OpenGL stack under Xvfb alone takes some 55 MB).
memory() {
    echo "$1: rss_mb=$(awk '/^VmRSS:/ { print int($2 / 1024) }' "/proc/$app/status")" \
        "rss_anon_mb=$(awk '/^RssAnon:/ { print int($2 / 1024) }' "/proc/$app/status")"
}

# settle NAME START_NS: the screen read one capture after another (each some 20 ms) until it has stayed
# the same for 600 ms (quiet_ms when set); the time from START_NS (the input) to the end of the first
# capture that showed the last change. A capture piped through xwd takes some 140 ms, which would count up to that much
# after the screen had changed.
settle() {
    "$work/screen_settle" "$2" "${quiet_ms:-600}" 20000 | sed "s/^/$1: /"
}

# shot NAME: a screenshot into the work folder.
shot() { xwd -root -silent | convert xwd:- "$work/$1.png"; }

# measure NAME SECONDS ACTION...: both tools around one action, given a second to start first.
measure() {
    local name=$1 seconds=$2
    shift 2
    "$work/window_ping" "$app" "$seconds" 100 "$work/$name-ping.log" >"$work/$name.txt" &
    local ping=$!
    "$python" "$tools/thread_cpu.py" "$app" "$seconds" >>"$work/$name.txt" &
    local cpu=$!
    sleep 1
    "$@"
    # The tools fail when the program ends under them; that is told below, with the stage named.
    wait "$ping" "$cpu" || true
    sed "s/^/$name: /" "$work/$name.txt"
    shot "$name"
    expect_alive "$name"
}

# screen_hash [X Y WIDTH HEIGHT]: a hash of the whole screen, or of that part of it, now (one capture).
screen_hash() { "$work/screen_settle" hash "$@"; }

# The checks that keep a click that lands nowhere (a coordinate gone stale with a new layout) from passing
# as a fast result: each stops the run, names the stage and keeps a screenshot of it.
# check_failed STAGE WHY
check_failed() {
    shot "$1-failed"
    echo "CHECK-FAILED $1: $2 (screenshot: $work/$1-failed.png)" >&2
    exit 1
}

# boxes: the titles of the program's visible windows besides the main one that have a title, one a line:
# message boxes and dialogs (menus, drop-down lists and tooltips have none).
boxes() {
    local w
    for w in $(xdotool search --onlyvisible --pid "$app" 2>/dev/null || true); do
        [ "$w" = "$window" ] || xdotool getwindowname "$w" 2>/dev/null || true
    done | grep -v '^$' || true
}

# expect_alive STAGE: the program still runs (a crash takes its window and boxes with it, which the
# checks below would take for a result).
expect_alive() {
    kill -0 "$app" 2>/dev/null || check_failed "$1" "the program has ended"
}
# expect_no_box STAGE / expect_box STAGE
expect_no_box() {
    local titles
    expect_alive "$1"
    titles=$(boxes)
    [ -z "$titles" ] || check_failed "$1" "a box appeared where none is expected: $(echo $titles)"
}
expect_box() {
    expect_alive "$1"
    [ -n "$(boxes)" ] || check_failed "$1" "no box or dialog is open"
}

# expect_changed STAGE HASH [X Y WIDTH HEIGHT]: the screen (or that part of it: where the stage's result
# shows, away from what a stray click's focus or hover would change) differs from the one of HASH, taken
# before the stage's input.
expect_changed() {
    local stage=$1 hash=$2
    shift 2
    [ "$(screen_hash "$@")" != "$hash" ] || check_failed "$stage" "the screen did not change${1:+ at $*}"
}

# popups: how many of the program's windows besides the main one are visible (a menu or a list open).
popups() {
    local w n=0
    for w in $(xdotool search --onlyvisible --pid "$app" 2>/dev/null || true); do
        [ "$w" = "$window" ] || n=$((n + 1))
    done
    echo "$n"
}

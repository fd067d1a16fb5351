# The setup both real-window checks share, sourced by them: the window-stall tools, a work folder, the
# series made by a benchmark's maker and listed as the recent project, Xvfb at 1360 x 880 and ZorvanAIGC
# on it with every folder it writes inside the work folder and its service address a closed loopback
# port. After start_window_session: $root, $shared, $tools, $python, $work, $app (the program's pid),
# $window (its X window). Settings in the array app_env (NAME=value) go to the program as well.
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
    # The project, and the recent list that puts it on the home page.
    "$build/$maker" --make-project "$work/projects" --episodes "$episodes" --local-app-data "$work/local"

    Xvfb "$display" -screen 0 1360x880x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    xvfb=$!
    export DISPLAY=$display
    sleep 2
    mkdir -p "$work"/{home,config,data,cache,runtime}
    chmod 700 "$work/runtime"
    env HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
        XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" LOCALAPPDATA="$work/local" \
        PELMORA_PROJECTS_DIR="$work/projects" PELMORA_SERVICE_API=http://127.0.0.1:9 ${app_env[@]+"${app_env[@]}"} \
        "$build/ZorvanAIGC" >"$work/app.log" 2>&1 &
    app=$!

    # Without a window manager the window keeps its default size: it is given the screen's.
    window=
    until [ -n "$window" ]; do
        sleep 0.5
        window=$(xdotool search --onlyvisible --pid "$app" 2>/dev/null | head -1 || true)
    done
    xdotool windowsize "$window" 1360 880
    sleep 2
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
    wait "$ping" "$cpu"
    sed "s/^/$name: /" "$work/$name.txt"
    shot "$name"
}

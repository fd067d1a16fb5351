#!/usr/bin/env bash
# Installs what is missing, builds, starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting ZorvanAIGC under xvfb-run (a virtual screen)."
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$BUILD_DIR/ZorvanAIGC" "$@"
fi
exec "$BUILD_DIR/ZorvanAIGC" "$@"

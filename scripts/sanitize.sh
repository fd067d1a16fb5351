#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ and runs them.
# Not part of CI's time: run it before you stop whenever you touched the parsing of outside input
# (files, model answers, service replies). Extra ctest arguments pass through, e.g. -R Source.
# CXX=clang++ builds with clang instead of the default compiler, in build-asan-clang/ unless BUILD_DIR says.
# SANITIZER=thread builds with ThreadSanitizer instead, in build-tsan/ (build-tsan-clang/), for code that
# threads share (the project store, the storyboard engine). The widget tests are left out there: Qt's own
# libraries are not built for it and would report races that are not there.
# `scripts/sanitize.sh all` runs both over the tests without widgets: AddressSanitizer and UBSan over every
# one (in build-asan-core/), then ThreadSanitizer over the store, the background work and the storyboard
# engine (test_core, test_project, test_storyboard, in build-tsan/; picked by the label of their folder).
# Run it before you stop whenever you touched threads, the store or the background writers.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = all ]; then
  shift
  ZORVAN_UI=OFF SANITIZER=address bash "$0" "$@"
  TARGETS="test_core test_project test_storyboard" SANITIZER=thread bash "$0" -L '^(core|project|storyboard)$' "$@"
  exit 0
fi

COMPILER_ARGS=()
SANITIZER="${SANITIZER:-address}"
case "$SANITIZER" in
  address) DEFAULT_DIR=build-asan ;;
  thread) DEFAULT_DIR=build-tsan ;;
  *) echo "SANITIZER is address or thread, not $SANITIZER." >&2; exit 2 ;;
esac
# ZORVAN_UI=OFF leaves the widgets and their tests out of the build (in build-asan-core/).
if [ "${ZORVAN_UI:-ON}" = OFF ] && [ "$SANITIZER" = address ]; then
  DEFAULT_DIR=build-asan-core
fi
if [ -n "${CXX:-}" ]; then
  # The C compiler of the same family, so that both halves of the build agree.
  case "$(basename "$CXX")" in
    clang++*) CC="${CC:-${CXX/clang++/clang}}"; DEFAULT_DIR="$DEFAULT_DIR-clang" ;;
    g++*) CC="${CC:-${CXX/g++/gcc}}" ;;
  esac
  COMPILER_ARGS+=(-DCMAKE_CXX_COMPILER="$CXX")
  [ -z "${CC:-}" ] || COMPILER_ARGS+=(-DCMAKE_C_COMPILER="$CC")
fi
BUILD_DIR="${BUILD_DIR:-$DEFAULT_DIR}"
JOBS="${JOBS:-3}"
if [ "$SANITIZER" = thread ]; then
  SAN="-fsanitize=thread -fno-omit-frame-pointer"
  LINK_SAN="-fsanitize=thread"
  EXTRA_ARGS=(-DZORVAN_BUILD_UI=OFF)
else
  SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  LINK_SAN="-fsanitize=address,undefined"
  EXTRA_ARGS=()
fi
[ "${ZORVAN_UI:-ON}" = ON ] || EXTRA_ARGS=(-DZORVAN_BUILD_UI=OFF)

if [ -f "$BUILD_DIR/CMakeCache.txt" ] && [ -n "${CXX:-}" ] &&
  ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=$(command -v "$CXX")\$" "$BUILD_DIR/CMakeCache.txt"; then
  echo "$BUILD_DIR was configured with another compiler; choose another BUILD_DIR or remove it." >&2
  exit 2
fi
# The instrumentation changes what GCC's flow warnings see; the ordinary build holds the code to zero
# warnings, these builds look for faults at run time.
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVAN_BUILD_BENCH=OFF \
    -DZORVAN_WARNINGS_AS_ERRORS=OFF \
    "${COMPILER_ARGS[@]}" "${EXTRA_ARGS[@]}" \
    -DCMAKE_C_FLAGS="$SAN" -DCMAKE_CXX_FLAGS="$SAN" \
    -DCMAKE_EXE_LINKER_FLAGS="$LINK_SAN" \
    -DCMAKE_SHARED_LINKER_FLAGS="$LINK_SAN"
fi
# TARGETS="test_project test_storyboard" builds only those executables (their tests are then picked with -R).
read -r -a BUILD_TARGETS <<<"${TARGETS:-}"
cmake --build "$BUILD_DIR" -j"$JOBS" ${BUILD_TARGETS[@]+--target "${BUILD_TARGETS[@]}"}

# Leak reports stay off: Qt and the system libraries keep process-lifetime allocations that are no fault
# of ours. So does the sized-delete check: Chromium inside Qt WebEngine deletes some objects through a
# base of another size (harmless there), which would abort every canvas-window test. Any other
# memory error or undefined behaviour fails the test that met it.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:new_delete_type_mismatch=0:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Any race or lock-order inversion fails the test that met it, except inside the libraries listed in
# scripts/tsan.supp. A test child forked from a threaded test starts threads of its own, which the
# sanitizer allows only when asked.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:suppressions=$PWD/scripts/tsan.supp}"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$JOBS" "$@"

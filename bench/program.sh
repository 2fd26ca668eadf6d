# Sourced by the benchmarks of the whole program, from the top of the source tree:
#   . bench/program.sh; on_display <width>x<height>x<depth> "$0" "$@"
# The first time through it builds the program as `make run` does (unless TOVO_BENCH_PROGRAM
# names another build) and runs the benchmark again under a virtual display and a session bus
# of its own; then it sets `program`.
build=build/release

on_display() {
  local screen=$1
  shift
  if [ -z "${TOVO_BENCH_INNER:-}" ]; then
    if [ -z "${TOVO_BENCH_PROGRAM:-}" ]; then
      [ -f $build/build.ninja ] ||
        cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVO_TESTS=OFF >/dev/null
      cmake --build $build -j "${JOBS:-3}" --target tovo-code >/dev/null
    fi
    exec env TOVO_BENCH_INNER=1 dbus-run-session -- desktop/tests/on_display.sh "$screen" "$@" \
      2> >(grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2)
  fi
  program=$(realpath "${TOVO_BENCH_PROGRAM:-$build/desktop/tovo-code}")
}

# Builds xpoke, the tests' player of the user on a bare X server, beside the program's build
# (the release build leaves the tests out); sets `xpoke`.
bench_xpoke() {
  xpoke=$PWD/$build/bench-xpoke
  mkdir -p $build
  [ "$xpoke" -nt desktop/tests/xpoke.cpp ] ||
    c++ -O1 -o "$xpoke" desktop/tests/xpoke.cpp $(pkg-config --cflags --libs x11 xtst)
}

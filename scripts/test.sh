#!/usr/bin/env bash
# Builds and runs every test: a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer
# build, a ThreadSanitizer build of the threaded components, the fuzz targets, which share one
# fixed time budget however many there are, and the Windows build with its tests under wine.
# Prints how long each phase took. Builds go through ccache when it is installed (install-deps.sh
# installs it), and its cache, kept between runs on the same machine, also serves a fresh clone
# elsewhere.
#
# What keeps the run short: the builds after the first run in one background process at idle
# priority, in three chains side by side, so that they take the CPU the tests and each other
# leave (the tests wait on their peers for a fifth of their time) and the tests still get every
# cycle they want; a test phase waits for its own build. The normal build is the Release build
# users install (so it is also the check that Release compiles without warnings; its tests take
# -Og and no debug information), the test programs reuse one precompiled GoogleTest header, the
# sanitizer build's test programs link the normal build's test objects, and those of the
# sanitizer builds carry no debug information (the library's objects keep line tables, so
# reports still name its lines).
set -euo pipefail
# The background builds run this script again: by its absolute path, since the next line leaves
# the directory it was started from.
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."
jobs=${QV_JOBS:-$(nproc)}  # parallel build and test jobs
fuzz_total=${QV_FUZZ_SECONDS:-180}  # seconds for all fuzz targets together

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths under the checkout are hashed relative to it, so another clone hits the same entries;
  # objects with debug information would still hash the clone's directory, which only their
  # debug information's compile directory names (an earlier clone's, on a hit).
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
fi
# The native builds link some three hundred test programs each: lld links them in under half the
# time of the default linker. The Windows build keeps mingw-w64's own.
fast_link=()
if command -v ld.lld >/dev/null 2>&1; then
  fast_link=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
             -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
fi

sanitizer_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

build() { # dir, target, cmake args...
  local dir=$1 target=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
}

# The sanitizer build keeps the Debug build's assertions but takes -O1 for the library: it
# compiles in a third more time than at -O0, and its tests then take a third less CPU (the codec's
# test took 68 s at -O0, 42 s at -O1), and line tables rather than full debug information, which
# is all a report names (the library compiled in a quarter less time). Its test programs link the
# normal build's test objects (QV_TEST_OBJECTS_DIR), once that build has passed: the tests' own
# code only drives the library, and compiling it a second time was half of this build's work.
asan_build() {
  local objects=() w0=$SECONDS
  until [ -f "$bg_dir/normal-build.status" ]; do sleep 1; done
  # The wait is no part of the build's own time: the report gives it apart.
  echo $((SECONDS - w0)) > "$step_wait"
  objects=(-DQV_TEST_OBJECTS_DIR=)
  [ "$(cat "$bg_dir/normal-build.status")" != 0 ] || objects=(-DQV_TEST_OBJECTS_DIR="$PWD/build/normal")
  build build/asan all "${fast_link[@]}" -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DQV_TEST_DEBUG_INFO=OFF "-DCMAKE_C_FLAGS_DEBUG=-g1 -O1" "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" "${objects[@]}"
}
# The ThreadSanitizer build takes line tables rather than full debug information, which is all its
# reports name, at -O1, which compiles faster than -O2.
tsan_build() {
  build build/tsan thread_tests "${fast_link[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_TEST_DEBUG_INFO=OFF \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
}

# Only the components the fuzz targets link, with line tables for the reports' stacks rather than
# full debug information.
fuzz_build() {
  build build/fuzz fuzz_targets "${fast_link[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQV_FUZZ=ON -DQV_SANITIZE=ON -DQV_TESTS=OFF -DQV_BENCH=OFF \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG"
}

# fuzz_one <executable> <seconds>: one target for its share of the budget. Its log, crash and leak
# files stay under build/fuzz/out/<name>, never in the checkout; a crash fails it.
fuzz_one() {
  local f=$1 each=$2 name corpus out
  name=$(basename "$f")
  corpus=fuzz/corpus/${name#fuzz_}
  out=build/fuzz/out/${name#fuzz_}
  rm -rf "$out"
  mkdir -p "$out/corpus"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$out/corpus"/
  if ! (cd "$out" && env "${sanitizer_env[@]}" "$OLDPWD/$f" -max_total_time="$each" -rss_limit_mb=2048 \
          -print_final_stats=1 -artifact_prefix="$PWD/" corpus > fuzz.log 2>&1); then
    printf -- '-- %s\n%s\nfuzz target %s failed; its log and input are in %s\n' \
      "$name" "$(tail -n 40 "$out/fuzz.log")" "$name" "$out"
    return 1
  fi
  printf -- '-- %s\n%s\n' "$name" "$(tail -n 12 "$out/fuzz.log")"
}

# Every target runs for its share of the budget, as many at once as there are jobs: the budget
# is the fuzzing time of all targets together, so the phase takes about budget / jobs.
fuzz_run() {
  local targets=() f running=0 failed=0
  for f in build/fuzz/fuzz/fuzz_*; do [ -x "$f" ] && targets+=("$f"); done
  [ ${#targets[@]} -gt 0 ] || return 0
  local each=$((fuzz_total / ${#targets[@]}))
  [ "$each" -ge 1 ] || each=1
  echo "${#targets[@]} fuzz targets, ${each} s each (${fuzz_total} s in all), ${jobs} at a time"
  for f in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
    fuzz_one "$f" "$each" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  return "$failed"
}

# Windows: QVApi30.dll cross-built with mingw-w64 against a dependency prefix cached outside the
# checkout, checked for what it imports and exports, and its tests run under wine in a private
# prefix inside the build tree, with one wineserver kept up for the run. Every wait is bounded.
# The prefix is the set-up's to fetch and build (install-deps.sh, through scripts/mingw-deps.sh):
# this phase only finds it, and fails at once, saying so, when it is not there.
win_dir=build/mingw
# The prefix passes from one phase's subshell to the next through a file.
win_prefix_file=build/mingw-prefix
windows_deps() {
  mkdir -p build
  ./scripts/mingw-deps.sh --cached-only | tail -n 1 > "$win_prefix_file"
}
windows_build() {
  local win_prefix
  win_prefix=$(cat "$win_prefix_file")
  build "$win_dir" all -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake -DQV_MINGW_PREFIX="$win_prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DQV_BENCH=OFF -DQV_TEST_DEBUG_INFO=OFF
  ./scripts/check-dll.sh "$win_dir/QVApi30.dll"
}
windows_tests() {
  local rc=0
  # Without wine's debugger: with it a test program that crashes may exit 0 or hang, so a crash
  # passed unseen (platform_CrashSeen checks that one fails).
  export WINEPREFIX=$PWD/$win_dir/wineprefix WINEDEBUG=-all,err+all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  mkdir -p "$WINEPREFIX"  # the server starts in it; wineboot fills it
  timeout 60 wineserver -p 900 || true  # stays up between the tests' processes
  timeout 300 wineboot -i >/dev/null 2>&1 || { echo "wineboot did not finish"; rc=1; }
  # A wine process that hangs at start-up (seen rarely) is given one more try; a failure is not.
  [ $rc -ne 0 ] || ctest --test-dir "$win_dir" -j "$jobs" --output-on-failure --timeout 300 --repeat after-timeout:2 || rc=1
  timeout 60 wineserver -k || true
  timeout 60 wineserver -w || true
  return $rc
}
# The background builds, in three chains that run side by side, each build of a chain in turn: the
# sanitizer build; the Windows dependencies and build; the ThreadSanitizer and fuzz builds. A
# chain's serial stretches (a configuration, a download, one long compile at the end of a build)
# leave a core that another chain takes, where one chain of five left it idle. Each build's output
# is in build/background/<name>.log and, once it has ended, its exit status, its own seconds and
# the seconds it waited for the normal build first (a step says how long in the file named by
# $step_wait) in <name>.done; a build that needs a failed one is skipped.
bg_dir=build/background
bg_file() { printf '%s/%s' "$bg_dir" "$(printf '%s' "$1" | tr -c 'A-Za-z0-9' '_')"; }
background_chain() { # steps "name:function"...
  local step name f t0 rc pre step_wait
  for step in "$@"; do
    name=${step%:*}
    f=$(bg_file "$name")
    step_wait=$f.wait
    t0=$SECONDS
    if [ "$name" = "Windows build" ] && [ "$(cut -d' ' -f1 "$(bg_file "Windows dependencies").done")" != 0 ]; then
      echo "skipped" > "$f.done.tmp"
    else
      rm -f "$step_wait"
      set +e
      (set -e; "${step#*:}") > "$f.log" 2>&1
      rc=$?
      set -e
      pre=$(cat "$step_wait" 2>/dev/null || echo 0)
      echo "$rc $((SECONDS - t0 - pre)) $pre" > "$f.done.tmp"
    fi
    mv "$f.done.tmp" "$f.done"
  done
}
background_builds() {
  background_chain "ASan+UBSan build:asan_build" &
  background_chain "Windows dependencies:windows_deps" "Windows build:windows_build" &
  background_chain "TSan build:tsan_build" "fuzz build:fuzz_build" &
  wait
}
if [ "${1:-}" = --background-builds ]; then
  background_builds
  exit 0
fi

times=()
failed=()
start_all=$SECONDS
bg_pid=""
# The table is printed however the script ends: a failed phase, a failure before the first phase,
# or an interrupt.
report() {
  local rc=$?
  [ -z "$bg_pid" ] || kill -- "-$bg_pid" 2>/dev/null || true
  echo "== phase times"
  [ ${#times[@]} -eq 0 ] || printf '%s\n' "${times[@]}"
  printf '%-28s %4d s\n' "total" "$((SECONDS - start_all))"
  if [ $rc -eq 0 ] && [ ${#failed[@]} -eq 0 ]; then
    echo "== all tests passed"
  else
    echo "== FAILED: ${failed[*]:-(before or between phases)}"
    [ $rc -ne 0 ] || rc=1
  fi
  exit $rc
}
trap report EXIT
trap "exit 130" INT TERM
# The set-up: packages and the Windows dependency prefix, the only step that may download. Without
# the prefix (status 3) the other phases still run; the Windows phases then fail, saying why.
deps_rc=0
t_setup=$SECONDS
./scripts/install-deps.sh || deps_rc=$?
case $deps_rc in
  0) times+=("$(printf '%-28s %4d s' "set-up" $((SECONDS - t_setup)))") ;;
  3) times+=("$(printf '%-28s %4d s  without the Windows dependencies' "set-up" $((SECONDS - t_setup)))") ;;
  *) times+=("$(printf '%-28s %4d s  FAILED (exit %d)' "set-up" $((SECONDS - t_setup)) "$deps_rc")")
     failed+=("set-up")
     exit "$deps_rc" ;;
esac

# phase [--after <earlier phase>] <name> <command...>: runs the command in a subshell that stops at
# its first failure; a failed phase is recorded and the later ones still run, except one that
# needs a phase that failed, which is recorded as skipped.
phase() {
  local after=""
  if [ "$1" = --after ]; then after=$2; shift 2; fi
  local name=$1 t0=$SECONDS rc=0 f
  shift
  for f in "${failed[@]}"; do
    if [ "$f" = "$after" ]; then
      times+=("$(printf '%-28s %6s  skipped: %s failed' "$name" "-" "$after")")
      failed+=("$name")
      echo "-- $name: skipped, $after failed"
      return 0
    fi
  done
  echo "== $name"
  set +e
  (set -e; "$@")
  rc=$?
  set -e
  local took=$((SECONDS - t0))
  if [ $rc -eq 0 ]; then
    times+=("$(printf '%-28s %4d s' "$name" "$took")")
    echo "-- $name: ${took} s"
  else
    times+=("$(printf '%-28s %4d s  FAILED (exit %d)' "$name" "$took" "$rc")")
    failed+=("$name")
    echo "-- $name: FAILED (exit $rc) after ${took} s"
  fi
}

# bg_priority low|normal: the background builds' priority. They run low while the run has work of
# its own, and normal while it waits for one of them: on a machine busy with other work a build at
# idle priority gets no CPU at all, and the run would wait for ever. Every process below the
# background builds is set (scripts/bg-priority.sh), the compiles too, which the build tool starts
# in process groups of their own; processes started later take their parent's. Raising needs the
# right to (root, or an RLIMIT_NICE that allows it); without it the builds stay low and the run
# says so once.
bg_raise_refused=0
bg_priority() {
  local out
  out=$(./scripts/bg-priority.sh "$1" "$bg_pid")
  if [ "$out" = refused ] && [ "$1" = normal ] && [ "$bg_raise_refused" = 0 ]; then
    bg_raise_refused=1
    echo "the background builds stay at the lowest priority while the run waits for them: this user may not raise it"
  fi
  return 0
}

# await <name>: waits for a background build, shows its output and records it as a phase.
await() {
  local name=$1 f t0=$SECONDS rc took pre
  f=$(bg_file "$name")
  echo "== $name (in the background)"
  local raised=$((SECONDS - 5)) was_raised=0
  while [ ! -f "$f.done" ]; do
    if ! kill -0 "$bg_pid" 2>/dev/null && [ ! -f "$f.done" ]; then
      echo "the background builds ended before $name" >> "$f.log"
      echo "1 0" > "$f.done"
    fi
    # Again every few seconds: a process started by one not yet raised starts low.
    if [ $((SECONDS - raised)) -ge 5 ]; then
      bg_priority normal
      raised=$SECONDS
      was_raised=1
    fi
    sleep 1
  done
  [ "$was_raised" = 0 ] || bg_priority low
  [ ! -f "$f.log" ] || cat "$f.log"
  read -r rc took pre < "$f.done"
  local waited=$((SECONDS - t0)) own="in the background"
  [ "${pre:-0}" -eq 0 ] || own="in the background after waiting ${pre} s for the normal build"
  if [ "$rc" = skipped ]; then
    times+=("$(printf '%-28s %6s  skipped: a build it needs failed' "$name" "-")")
    failed+=("$name")
    echo "-- $name: skipped"
  elif [ "$rc" -eq 0 ]; then
    times+=("$(printf '%-28s %4d s  %s; the run waited for it %d s' "$name" "$took" "$own" "$waited")")
    echo "-- $name: ${took} s ${own}; the run waited for it ${waited} s"
  else
    times+=("$(printf '%-28s %4d s  FAILED (exit %d), in the background' "$name" "$took" "$rc")")
    failed+=("$name")
    echo "-- $name: FAILED (exit $rc) after ${took} s"
  fi
}

# The later builds start now at idle priority (or, where that cannot be had, the lowest nice),
# in a process group of their own that the report stops however the run ends. Job control gives
# them the group; a new session would not do, since the kernel's automatic task groups (one per
# session) would then share the CPU between the two sessions evenly, whatever the priority.
rm -rf "$bg_dir"
mkdir -p "$bg_dir"
idle=(chrt --idle 0)
"${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
set -m
"${idle[@]}" "$self" --background-builds > "$bg_dir/process.log" 2>&1 &
bg_pid=$!
set +m

phase "normal build" build build/normal all "${fast_link[@]}" -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
# The sanitizer build waits for this to know whether it can link the normal build's test objects.
case " ${failed[*]} " in *" normal build "*) echo 1 ;; *) echo 0 ;; esac > "$bg_dir/normal-build.status"
phase --after "normal build" "normal tests" ctest --test-dir build/normal -j "$jobs" --output-on-failure --timeout 600
# The hot paths' instructions per unit against bench/instructions.baseline, counted by callgrind in
# the normal (Release) build's benchmarks, the entries side by side.
phase --after "normal build" "instruction budgets" ./scripts/instructions.sh --build build/normal --jobs "$jobs"

await "ASan+UBSan build"
phase --after "ASan+UBSan build" "ASan+UBSan tests" env "${sanitizer_env[@]}" ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600

# The tests under wine wait on wine's server for two fifths of their time, which the builds after
# them take; the fuzz runs, which leave none, come last.
await "Windows dependencies"
await "Windows build"
phase --after "Windows build" "Windows tests (wine)" windows_tests

await "TSan build"
phase --after "TSan build" "TSan tests" env TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 600 -L threads

await "fuzz build"
phase --after "fuzz build" "fuzz runs" fuzz_run

#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages, only when missing, then builds
# the Windows build's dependency prefix (scripts/mingw-deps.sh: Debian's sources of OpenSSL and
# expat, fetched from the registry the first time, built and cached), so that the test command
# finds everything in place and downloads nothing itself. When another apt or dpkg run holds the
# package lock (an unattended upgrade on a fresh machine), it waits for the lock instead of
# failing. With --build-only it installs only what building the library and the examples needs
# (scripts/demo.sh), not the test, benchmark, fuzz and Windows toolchain.
# Exit status: 0; 3 when only the Windows prefix could not be had; another when packages could not
# be installed.
# usage: install-deps.sh [--build-only]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The compilers and build tools, the libraries the components link, and the interpreter that
# generates the dictionaries at build time.
pkgs=(g++ cmake ninja-build pkg-config make
      zlib1g-dev libtirpc-dev libexpat1-dev libssl-dev libdfp-dev python3)
if [ "${1:-}" != "--build-only" ]; then
  # Tests, benchmarks, the fuzz build (clang with its sanitizer runtimes), the zones the time
  # tests use, and ccache and lld for the repeated builds and many links of scripts/test.sh.
  pkgs+=(libgtest-dev libgmock-dev googletest libbenchmark-dev
         clang libclang-rt-14-dev llvm tzdata ccache lld)
  # The instruction budgets of the hot paths count under callgrind (scripts/instructions.sh).
  pkgs+=(valgrind)
  # The Windows build: mingw-w64's compilers, headers (Winsock, winpthreads) and zlib, wine to run
  # its tests, and dpkg-dev for the sources scripts/mingw-deps.sh builds the other libraries from.
  pkgs+=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev wine wine64 dpkg-dev)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

lock_wait=${QV_APT_LOCK_WAIT:-900}  # seconds
# Runs an apt-get command, waiting while another process holds the package or list lock: apt
# waits for the dpkg lock itself, and a run refused for a held lock is tried again.
apt_get() {
  local deadline=$((SECONDS + lock_wait)) log
  log=$(mktemp)
  while :; do
    if $SUDO apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2> >(tee "$log" >&2); then
      rm -f "$log"
      return 0
    fi
    if ! grep -qiE 'could not get lock|unable to acquire|lock-frontend|is another process using it' "$log" ||
       [ $SECONDS -ge $deadline ]; then
      rm -f "$log"
      return 1
    fi
    echo "waiting for the package lock..." >&2
    sleep 5
  done
}

# Each phase's time, printed when the script ends.
phase_start=0  # the packages phase counts from the start, with the check of what is missing
phases=()
phase_done() { phases+=("$(printf '%-22s %6d s  %s' "$1" $((SECONDS - phase_start)) "${2:-}")"); phase_start=$SECONDS; }
print_phases() { echo "== set-up phase times"; printf '%s\n' "${phases[@]}"; }
trap print_phases EXIT

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -q
  apt_get install -y -q --no-install-recommends "${missing[@]}"
  phase_done "packages" "${#missing[@]} installed"
else
  phase_done "packages" "all in place"
fi
[ "${1:-}" != "--build-only" ] || exit 0

# The Windows build's dependency prefix: at once when it is cached for these versions; otherwise
# the sources are fetched (a few MB of package lists and sources, some minutes on a slow link)
# and built (about 3 CPU-minutes on a quiet machine). A failed attempt (a registry that timed out) is tried again.
tries=${QV_DEPS_TRIES:-3}
for try in $(seq "$tries"); do
  if QV_JOBS=${QV_JOBS:-$(nproc)} "$here/mingw-deps.sh" > /dev/null; then
    phase_done "Windows dependencies" "attempt $try"
    exit 0
  fi
  if [ "$try" -lt "$tries" ]; then
    echo "install-deps.sh: building the Windows dependency prefix failed (attempt $try of $tries); trying again in ${QV_DEPS_RETRY_SECONDS:-30} s" >&2
    sleep "${QV_DEPS_RETRY_SECONDS:-30}"
  fi
done
echo "install-deps.sh: the Windows build's dependencies (Debian's sources of OpenSSL and expat, fetched" \
     "through apt-get from the system's package registry) could not be fetched or built in $tries attempts:" \
     "the lines above say which step failed. Check that the registry answers (apt-get update), then run" \
     "scripts/install-deps.sh again; until then the test command's Windows phases fail." >&2
phase_done "Windows dependencies" "FAILED after $tries attempts"
exit 3  # the packages are in place: the test command still runs the other phases

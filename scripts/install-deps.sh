#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages, only when missing. When another
# apt or dpkg run holds the package lock (an unattended upgrade on a fresh machine), it waits
# for the lock instead of failing. With --build-only it installs only what building the library
# and the examples needs (scripts/demo.sh), not the test, benchmark and fuzz toolchain.
# usage: install-deps.sh [--build-only]
set -euo pipefail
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
[ ${#missing[@]} -eq 0 ] && exit 0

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

echo "installing: ${missing[*]}"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Builds the Windows build's dependencies that Debian has no mingw-w64 package for, into a prefix
# kept under a cache directory outside the checkout and keyed by the versions that went in:
#   libcrypto  from Debian's source package openssl (static; no apps, tests, engines or modules)
#   expat      from Debian's source package expat (static, XML_STATIC)
#   GoogleTest from /usr/src/googletest (package googletest; GoogleMock, which no test uses, is left out)
# Sources come through a deb-src list of this script's own (the system's apt sources and lists
# are left untouched), for the same archive and suites as the system's deb entries. A prefix
# already built for the same versions is reused at once, without any network access.
# Prints the prefix on its last line. With --cached-only it never downloads nor builds: it prints
# the prefix when one is built for these versions, and otherwise says to run install-deps.sh and
# fails at once (the test command's Windows phase uses it so).
# usage: mingw-deps.sh [--cached-only] [cache-dir]      (default ${QV_CACHE_DIR:-~/.cache/qvapi30})
set -Eeuo pipefail
# A step that fails under set -e, in a function or a command substitution too (-E), says which one it was, not only its status.
trap 'status=$?; echo "mingw-deps.sh: line $LINENO: \"$BASH_COMMAND\" failed (status $status)" >&2; exit $status' ERR
here=$(cd "$(dirname "$0")" && pwd)
cached_only=0
if [ "${1:-}" = --cached-only ]; then cached_only=1; shift; fi
cache=${1:-${QV_CACHE_DIR:-$HOME/.cache/qvapi30}}
jobs=${QV_JOBS:-3}
triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
cxx=$triplet-g++-posix

# apt-cache with its arguments, its output on stdout. A failure says what failed and apt's own
# words; one that can come from another apt run (holding the lock, or rewriting the lists this
# reads) is tried once more after a pause (QV_APT_RETRY_SECONDS, 10 by default).
apt_cache() {
  local out err status try
  err=$(mktemp)
  for try in 1 2; do
    status=0
    out=$(apt-cache "$@" 2>"$err") || status=$?
    [ "$status" -eq 0 ] && { rm -f "$err"; printf '%s\n' "$out"; return 0; }
    echo "mingw-deps.sh: apt-cache ${*: -2} failed (status $status): $(tr '\n' ' ' < "$err")" >&2
    if [ "$try" = 1 ] && grep -qiE 'lock|could not be parsed or opened|unable to acquire' "$err"; then
      echo "mingw-deps.sh: another apt run may hold the package lists; trying again in ${QV_APT_RETRY_SECONDS:-10} s" >&2
      sleep "${QV_APT_RETRY_SECONDS:-10}"
      continue
    fi
    break
  done
  rm -f "$err"
  return "$status"
}
# The version a source package would be fetched at: the candidate of the given binary package in
# the system's own lists (so the key is known without the network).
candidate() {
  local policy status=0
  policy=$(apt_cache policy "$1") || status=$?
  if [ "$status" -ne 0 ]; then
    echo "mingw-deps.sh: the version of $1 to build comes from the system's package lists; fix apt-cache (or wait for the apt run that holds them) and run again" >&2
    return "$status"
  fi
  awk '/Candidate:/ { print $2; exit }' <<< "$policy"
}
ssl_ver=$(candidate libssl-dev) || exit
expat_ver=$(candidate libexpat1-dev) || exit
gtest_ver=$(dpkg-query -W -f='${Version}' googletest)
gcc_ver=$($cc -dumpversion)
[ -n "$ssl_ver" ] && [ -n "$expat_ver" ] || { echo "no candidate version of libssl-dev or libexpat1-dev" >&2; exit 1; }
# Each dependency is cached on its own, keyed by its version, the compiler's and the recipe's
# (raise a recipe number when its steps change), so a new GoogleTest never rebuilds libcrypto.
toolchain=$here/../cmake/toolchain-mingw-w64.cmake
tc_sum=$(sha256sum < "$toolchain" | cut -c1-8)
root=$cache/mingw-deps
ssl_dir=$root/openssl-${ssl_ver}_gcc-${gcc_ver}_r2
expat_dir=$root/expat-${expat_ver}_gcc-${gcc_ver}_r1_${tc_sum}
gtest_dir=$root/googletest-${gtest_ver}_gcc-${gcc_ver}_r2_${tc_sum}
prefix=$root/prefix-$(echo "$ssl_dir $expat_dir $gtest_dir" | sha256sum | cut -c1-12)
cached() {
  [ -f "$prefix/.complete" ] || return 1
  echo "dependency prefix cached: $prefix" >&2
  echo "$prefix"
}
cached && exit 0
if [ "$cached_only" = 1 ]; then
  echo "mingw-deps.sh: the Windows build's dependency prefix is not built for these versions ($prefix);" \
       "scripts/install-deps.sh fetches Debian's sources and builds it (it needs the package registry):" \
       "run it, then run this again" >&2
  exit 1
fi
# Worktrees share the cache: one run builds at a time, the others then find its prefix.
mkdir -p "$root"
exec 9>"$root/lock"
flock 9
cached && exit 0

work=$cache/mingw-deps/work
rm -rf "$work"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts"

# deb-src entries for every deb entry of the system's sources (one-line and deb822 forms).
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && awk '$1 == "deb" { $1 = "deb-src"; print }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'function flush() { if (deb && uris != "") { n = split(uris, u, " "); m = split(suites, s, " ");
                                for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print "deb-src", u[i], s[j], comps }
                              deb = 0; uris = ""; suites = ""; comps = "" }
         /^[ \t]*$/ { flush(); next }
         /^Types:/ { deb = ($0 ~ /[ \t]deb([ \t]|$)/) }
         /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
         /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
         /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0 }
         END { flush() }' "$f"
  done
} | grep -E '^deb-src (https?|file):' | sort -u > "$work/apt/sources.list"
apt_opts=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts="$work/apt/parts"
          -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
          -o APT::Sandbox::User=root -o Acquire::Retries=3)
need_sources() { [ ! -f "$ssl_dir/.complete" ] || [ ! -f "$expat_dir/.complete" ]; }
if need_sources; then
  echo "fetching the source lists for openssl $ssl_ver and expat $expat_ver" >&2
  timeout 600 apt-get "${apt_opts[@]}" update -q >&2
fi
# The source at the binary's candidate version, else the newest one the archive serves whole (a
# security suite can list a version whose files the mirror does not hold).
fetch_source() { # package, version, component directory
  local v
  rm -rf "$3"
  mkdir -p "$3"
  for v in "$2" $(apt_cache "${apt_opts[@]}" showsrc "$1" | awk '/^Version:/ { print $2 }' | sort -urV); do
    if (cd "$work" && timeout 600 apt-get "${apt_opts[@]}" source -q "$1=$v" >&2); then
      echo "$1 $v" > "$3/SOURCE"
      return 0
    fi
    echo "source $1 $v not to be had; trying an older one" >&2
  done
  return 1
}

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(ccache)

# libcrypto: static, the interface only (headers, libcrypto.a); the openssl program and the tests
# are never built. A fixed --prefix keeps the compile lines, and so ccache's entries, the same
# for every cache directory (nothing is installed there: the files are copied). The library uses
# only EVP's triple DES and MD5, so the algorithms and protocols it never calls are left out,
# which takes a quarter off the first build on a new machine.
ssl_unused=(no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-cmac no-cms no-comp no-ct no-dh no-dsa no-ec
            no-ec2m no-gost no-idea no-md4 no-mdc2 no-ocb no-ocsp no-poly1305 no-rc2 no-rc4 no-rc5 no-rmd160
            no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ssl no-tls no-dtls no-ts
            no-whirlpool no-sock no-cmp no-rfc3779 no-ui-console no-autoload-config no-async no-multiblock no-psk
            no-sctp no-ktls)
if [ ! -f "$ssl_dir/.complete" ]; then
  fetch_source openssl "$ssl_ver" "$ssl_dir"
  ssl_src=$(find "$work" -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
  (
    cd "$ssl_src"
    CC="${launcher[*]} $cc" AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres \
      ./Configure mingw64 no-shared no-tests no-engine no-module no-dso "${ssl_unused[@]}" --prefix=/qvapi30-deps \
      --libdir=lib >&2
    make -j "$jobs" build_generated >&2
    make -j "$jobs" libcrypto.a >&2
    mkdir -p "$ssl_dir/include" "$ssl_dir/lib"
    cp -r include/openssl "$ssl_dir/include/"
    cp libcrypto.a "$ssl_dir/lib/"
  )
  touch "$ssl_dir/.complete"
fi

cm_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
           -DCMAKE_C_COMPILER_LAUNCHER="${launcher[*]}" -DCMAKE_CXX_COMPILER_LAUNCHER="${launcher[*]}")

# expat: static; its users compile with XML_STATIC. The Debian patches test XML_DTD's value,
# which the CMake configuration header defines empty.
if [ ! -f "$expat_dir/.complete" ]; then
  fetch_source expat "$expat_ver" "$expat_dir"
  expat_src=$(find "$work" -maxdepth 1 -type d -name 'expat-*' | head -n 1)
  [ -f "$expat_src/CMakeLists.txt" ] || expat_src=$expat_src/expat
  cmake -S "$expat_src" -B "$work/expat-build" "${cm_common[@]}" -DCMAKE_INSTALL_PREFIX="$expat_dir" \
    -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
    -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF >&2
  sed -i 's/^#define XML_DTD$/#define XML_DTD 1/; s/^#define XML_NS$/#define XML_NS 1/' "$work/expat-build/expat_config.h"
  cmake --build "$work/expat-build" -j "$jobs" --target install >&2
  touch "$expat_dir/.complete"
fi

# GoogleTest, with the toolchain.
if [ ! -f "$gtest_dir/.complete" ]; then
  rm -rf "$gtest_dir"
  cmake -S /usr/src/googletest -B "$work/gtest-build" "${cm_common[@]}" -DCMAKE_INSTALL_PREFIX="$gtest_dir" \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON >&2
  cmake --build "$work/gtest-build" -j "$jobs" --target install >&2
  touch "$gtest_dir/.complete"
fi

# The prefix the build searches: the three installed trees side by side.
rm -rf "$prefix"
mkdir -p "$prefix"
for d in "$ssl_dir" "$expat_dir" "$gtest_dir"; do
  cp -r "$d"/. "$prefix"/
done
rm -f "$prefix/.complete" "$prefix/SOURCE"
cat "$ssl_dir/SOURCE" "$expat_dir/SOURCE" > "$prefix/SOURCES"
echo "googletest $gtest_ver" >> "$prefix/SOURCES"
rm -rf "$work"
touch "$prefix/.complete"
echo "dependency prefix built: $prefix" >&2
echo "$prefix"

#!/usr/bin/env bash
# scripts/mingw-deps.sh when apt-cache fails: it says what failed and apt's own words, tries once
# more when another apt run can be the cause (the lock, lists being rewritten), and goes on when
# the second try works. apt-cache, apt-get, dpkg-query and the cross compiler are stand-ins first
# on PATH: nothing is fetched or built.
# usage: mingw_deps_apt_test.sh <source dir>
set -uo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin"
cat > "$tmp/bin/apt-cache" <<'EOF'
#!/usr/bin/env bash
# Fails as $FAKE_APT says, counting its calls in $FAKE_APT_CALLS.
n=$(( $(cat "$FAKE_APT_CALLS" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$FAKE_APT_CALLS"
case $FAKE_APT in
  lock) echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2; exit 100 ;;
  other) echo "E: The value 'nonsense' is invalid for APT::Default-Release" >&2; exit 100 ;;
  lock-once) [ "$n" -gt 1 ] || { echo "E: Unable to lock directory /var/lib/apt/lists/" >&2; exit 100; }
             printf '%s:\n  Installed: (none)\n  Candidate: 9.9-1\n' "${*: -1}" ;;
esac
EOF
printf '#!/bin/sh\necho "E: no network in this test" >&2\nexit 100\n' > "$tmp/bin/apt-get"
printf '#!/bin/sh\necho 1.0-1\n' > "$tmp/bin/dpkg-query"
printf '#!/bin/sh\necho 12\n' > "$tmp/bin/x86_64-w64-mingw32-gcc-posix"
chmod +x "$tmp/bin/"*

failures=0
fail() { echo "FAIL ($mode): $*"; failures=$((failures + 1)); }
# mode | exit status | apt-cache calls | texts the output must hold (| separated) | a text it must not (-: none)
cases=(
  "lock|100|2|apt-cache policy libssl-dev failed (status 100)|Could not get lock|trying again|the version of libssl-dev|-"
  "other|100|1|apt-cache policy libssl-dev failed (status 100)|is invalid for APT::Default-Release|the version of libssl-dev|trying again"
  "lock-once|100|3|Unable to lock directory|trying again|fetching the source lists for openssl 9.9-1 and expat 9.9-1|apt-get|failed (status 100)|the version of"
)
for c in "${cases[@]}"; do
  IFS='|' read -r -a f <<< "$c"
  mode=${f[0]} want_status=${f[1]} want_calls=${f[2]}
  calls=$tmp/calls.$mode
  out=$(PATH="$tmp/bin:$PATH" FAKE_APT=$mode FAKE_APT_CALLS=$calls QV_APT_RETRY_SECONDS=0 \
        "$src/scripts/mingw-deps.sh" "$tmp/cache.$mode" 2>&1)
  status=$?
  [ "$status" = "$want_status" ] || fail "exit status $status, not $want_status"
  [ "$(cat "$calls" 2>/dev/null)" = "$want_calls" ] || fail "apt-cache ran $(cat "$calls" 2>/dev/null) times, not $want_calls"
  last=$(( ${#f[@]} - 1 ))
  for ((i = 3; i < last; i++)); do
    grep -qF -- "${f[i]}" <<< "$out" || fail "no \"${f[i]}\" in: $out"
  done
  [ "${f[last]}" = - ] || ! grep -qF -- "${f[last]}" <<< "$out" || fail "\"${f[last]}\" in: $out"
done
[ "$failures" = 0 ] && echo "mingw-deps.sh apt-cache failures: all cases pass"
exit "$failures"

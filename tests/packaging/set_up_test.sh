#!/usr/bin/env bash
# The set-up and the test command's use of the Windows dependency prefix: scripts/mingw-deps.sh
# --cached-only (the test command's Windows phase) never downloads: without a prefix it fails at
# once and says to run install-deps.sh, with one it prints it; scripts/install-deps.sh builds the
# prefix, trying again after a failure and saying what to do after the last (status 3), and not at
# all with --build-only. apt-cache, apt-get, dpkg-query, the cross compiler and, for install-deps.sh,
# mingw-deps.sh itself are stand-ins: nothing is fetched or built.
# usage: set_up_test.sh <source dir>
set -uo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/scripts"
cat > "$tmp/bin/apt-cache" <<'EOF'
#!/usr/bin/env bash
printf '%s:\n  Installed: (none)\n  Candidate: 9.9-1\n' "${*: -1}"
EOF
# Every apt-get run is a download (or an install): counted, and failed.
printf '#!/bin/sh\necho "$*" >> "%s/apt-get.calls"\nexit 100\n' "$tmp" > "$tmp/bin/apt-get"
printf '#!/bin/sh\ncase "$*" in *Status*) printf "install ok installed" ;; *) echo 1.0-1 ;; esac\n' > "$tmp/bin/dpkg-query"
printf '#!/bin/sh\necho 12\n' > "$tmp/bin/x86_64-w64-mingw32-gcc-posix"
chmod +x "$tmp/bin/"*

failures=0
fail() { echo "FAIL ($1): $2"; failures=$((failures + 1)); }
downloads() { [ -f "$tmp/apt-get.calls" ] && wc -l < "$tmp/apt-get.calls" || echo 0; }

# The test command's lookup, without a prefix: status 1 at once, the way out named, no download.
out=$(PATH="$tmp/bin:$PATH" "$src/scripts/mingw-deps.sh" --cached-only "$tmp/cache" 2>&1)
status=$?
[ "$status" = 1 ] || fail "no prefix" "exit status $status, not 1: $out"
grep -qF "scripts/install-deps.sh fetches Debian's sources and builds it" <<< "$out" || fail "no prefix" "no way out named: $out"
[ "$(downloads)" = 0 ] || fail "no prefix" "apt-get ran: $(cat "$tmp/apt-get.calls")"
# With the prefix it names in place: the prefix, and still no download.
prefix=$(sed -n 's/.*for these versions (\([^)]*\)).*/\1/p' <<< "$out")
if [ -n "$prefix" ]; then
  mkdir -p "$prefix" && touch "$prefix/.complete"
  out=$(PATH="$tmp/bin:$PATH" "$src/scripts/mingw-deps.sh" --cached-only "$tmp/cache" 2>/dev/null)
  status=$?
  [ "$status" = 0 ] && [ "$(tail -n 1 <<< "$out")" = "$prefix" ] || fail "a prefix" "exit $status, printed: $out"
  [ "$(downloads)" = 0 ] || fail "a prefix" "apt-get ran: $(cat "$tmp/apt-get.calls")"
else
  fail "no prefix" "the message names no prefix"
fi

# install-deps.sh with a stand-in mingw-deps.sh that fails as many times as FAKE_FAILS says.
cp "$src/scripts/install-deps.sh" "$tmp/scripts/"
cat > "$tmp/scripts/mingw-deps.sh" <<'EOF'
#!/usr/bin/env bash
n=$(( $(cat "$FAKE_CALLS" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$FAKE_CALLS"
[ "$n" -gt "$FAKE_FAILS" ] || { echo "mingw-deps.sh: timed out fetching the source lists" >&2; exit 124; }
echo /prefix
EOF
chmod +x "$tmp/scripts/"*
# args | failures | exit status | calls | texts the output must hold (| separated)
cases=(
  "-|0|0|1"
  "-|1|0|2|attempt 1 of 3"
  "-|5|3|3|attempt 2 of 3|in 3 attempts|run|scripts/install-deps.sh again|timed out fetching"
  "--build-only|5|0|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r -a f <<< "$c"
  args=${f[0]} calls=$tmp/calls.$RANDOM
  [ "$args" != - ] || args=""
  out=$(PATH="$tmp/bin:$PATH" FAKE_FAILS=${f[1]} FAKE_CALLS=$calls QV_DEPS_RETRY_SECONDS=0 \
        "$tmp/scripts/install-deps.sh" $args 2>&1)
  status=$?
  [ "$status" = "${f[2]}" ] || fail "$c" "exit status $status, not ${f[2]}: $out"
  [ "$(cat "$calls" 2>/dev/null)" = "${f[3]:-}" ] || fail "$c" "mingw-deps.sh ran $(cat "$calls" 2>/dev/null) times, not ${f[3]:-0}"
  for ((i = 4; i < ${#f[@]}; i++)); do
    grep -qF -- "${f[i]}" <<< "$out" || fail "$c" "no \"${f[i]}\" in: $out"
  done
done
[ "$(downloads)" = 0 ] || fail "install-deps.sh" "apt-get ran with every package installed: $(cat "$tmp/apt-get.calls")"
[ "$failures" = 0 ] && echo "set-up and the Windows phase's lookup: all cases pass"
exit "$failures"

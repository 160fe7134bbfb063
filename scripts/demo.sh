#!/usr/bin/env bash
# Builds the library and runs the example programs against it: the toolkits (lists, hash
# tables, version registry), the dictionary and codec, the module manager, and an OSP echo
# server and client on loopback. Then starts a local demo gateway (the gateway test peer with a
# small market: logins, a quote class, transactions, a query) and runs the example hosts against
# it on loopback: the minimal login, a subscriber, a transaction sender, a host whose strategy thread
# hands its calls to the pump, and a pager. The gateway is stopped however
# the examples end. Installs only what building needs (no test toolchain). The examples are built
# against the installed library only, through its CMake package, as a user's project is.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --build-only
examples=(qvdemo quickstart qvmodules ospecho)
hosts=(login subscriber txsender strategy pager)
# The library is built and installed into build/demo/prefix; the examples are then built as a
# user builds them, as a project of their own that finds the installed library with
# find_package(QVApi30).
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target QVApi30
prefix=$PWD/build/demo/prefix
cmake --install build/demo --prefix "$prefix" >/dev/null
cmake -S examples -B build/demo/user -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build build/demo/user -j "$(nproc)" --target "${examples[@]}" "${hosts[@]}"
for example in "${examples[@]}"; do
  echo "== $example"
  ./build/demo/user/$example
done

# Debian's interpreter when present, as the build uses it.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
portfile=$(mktemp)
"$python" examples/demo_gateway.py tests/QVDT_OSPTCP/osp_peer/gwpeer.py "$portfile" $$ &
gateway=$!
stop_gateway() {
  kill "$gateway" 2>/dev/null || true
  wait "$gateway" 2>/dev/null || true
  rm -f "$portfile" "$portfile.tmp"
}
trap stop_gateway EXIT
# Waits for the gateway to write its port, which it does once it takes connections: two Python
# processes to start, which takes seconds on a loaded machine.
wait_seconds=30
for _ in $(seq $((wait_seconds * 10))); do
  [ -s "$portfile" ] && break
  if ! kill -0 "$gateway" 2>/dev/null; then
    status=0
    wait "$gateway" || status=$?
    echo "the demo gateway ended (exit $status) before it wrote its port; its messages are above" >&2
    exit 1
  fi
  sleep 0.1
done
port=$(cat "$portfile")
[ -n "$port" ] || { echo "the demo gateway wrote no port within $wait_seconds s (examples/demo_gateway.py, with $python)" >&2; exit 1; }
echo "== demo gateway on 127.0.0.1:$port (examples/demo_gateway.py)"
declare -A args=([login]="" [subscriber]=3000 [txsender]=100 [strategy]=50 [pager]=1)
# The hosts run in the build folder: the log files the library writes stay out of the checkout.
for host in "${hosts[@]}"; do
  echo "== $host (source: examples/$host.c)"
  (cd build/demo && ./user/$host 127.0.0.1 "$port" demo demo ${args[$host]:+"${args[$host]}"}) ||
    { status=$?; echo "$host failed (exit $status)" >&2; exit "$status"; }
done

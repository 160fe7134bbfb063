#!/usr/bin/env bash
# Builds the library and runs the example programs against it: the toolkits (lists, hash
# tables, version registry), the dictionary and codec, the module manager, and an OSP echo
# server and client on loopback. Installs only what building needs (no test toolchain).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --build-only
examples=(qvdemo quickstart qvmodules ospecho)
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target "${examples[@]}"
for example in "${examples[@]}"; do
  echo "== $example"
  ./build/demo/examples/$example
done

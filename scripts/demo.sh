#!/usr/bin/env bash
# Builds the library and runs the example programs against it: the toolkits (lists, hash
# tables, version registry), the dictionary and codec, and the module manager.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target qvdemo quickstart qvmodules
for example in qvdemo quickstart qvmodules; do
  echo "== $example"
  ./build/demo/examples/$example
done

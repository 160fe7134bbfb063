#!/usr/bin/env bash
# Builds the library and runs the example program against it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
cmake --build build/demo -j "$(nproc)"
./build/demo/examples/qvdemo

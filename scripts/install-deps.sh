#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages, only when missing.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config make
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      zlib1g-dev libtirpc-dev libexpat1-dev libssl-dev libdfp-dev
      clang libclang-rt-14-dev llvm tzdata python3)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

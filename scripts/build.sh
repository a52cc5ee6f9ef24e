#!/usr/bin/env bash
# Builds every deliverable (optimised where the layout asks) and installs it into ./install.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PWD/install" >/dev/null
cmake --build build-release -j"$(nproc)"
cmake --install build-release >/dev/null
echo "installed into $PWD/install (programs in bin/, manual pages in share/man/):"
ls "$PWD/install/bin"

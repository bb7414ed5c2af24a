#!/usr/bin/env bash
# Configures and builds everything into build/ (the updater lands in build/bin/zq4-updater).
#   build.sh [extra cmake configure arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

build_type=${ZQ4_BUILD_TYPE:-RelWithDebInfo}
cmake -S . -B build -DCMAKE_BUILD_TYPE="$build_type" "$@" >/dev/null
cmake --build build -j"$(nproc)"

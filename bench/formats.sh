#!/usr/bin/env bash
# Image reading beside objcopy: a Release build of its own in build-bench/, then bench/formats.py.
#   bash bench/formats.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake g++ make python3 binutils time
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKESTROW_TESTS=OFF >/dev/null
cmake --build build-bench -j"$jobs" --target image-read >/dev/null
exec python3 bench/formats.py build-bench "bash bench/formats.sh"

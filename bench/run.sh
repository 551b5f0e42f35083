#!/usr/bin/env bash
# The benchmarks, from a clean clone: installs what they use, makes a Release build of its own
# in build-bench/, and prints a table (also kept in bench/results/DATE.csv).
#   bash bench/run.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake g++ make lrzsz strace time ser2net python3 python3-serial dosbox
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKESTROW_TESTS=OFF >/dev/null
cmake --build build-bench -j"$jobs" >/dev/null
exec python3 bench/bench.py build-bench "bash bench/run.sh $*" "$@"

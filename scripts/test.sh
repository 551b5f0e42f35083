#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, and runs every test,
# once as built and once under AddressSanitizer and UndefinedBehaviorSanitizer, and runs each
# fuzz target for a few seconds (docs/testing.md). The first tree is a Release build (-O3),
# whose inlining finds warnings that -O2 does not.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake g++ make libgtest-dev libgmock-dev clang clang-format libclang-rt-dev ser2net python3 python3-serial \
    python3-labgrid lava-dispatcher telnet binutils gcc-arm-none-eabi binutils-arm-none-eabi \
    dosbox tmux lintian man-db groff-base dpkg-dev file strace util-linux
# The real-kernel tier (tests/kernel/): the kernel itself comes from apt-get download.
need_packages qemu-system-x86 busybox-static
# Many hosts in network namespaces (tests/farm/): delay, partitions, pings.
need_packages iproute2 vde-switch vde-wirefilter nftables iputils-ping
# kestrow.exe: the cross compiler (the posix thread model only) and Wine to test it under.
need_packages g++-mingw-w64-x86-64-posix wine wine64
jobs=$(nproc)
# Most tests wait on a line or a child far more than they compute: two per core.
tests=$((jobs * 2))

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKESTROW_WERROR=ON >/dev/null
# The lint tier reads only the sources and the compilation database, so it runs from here on
# beside the builds and the other tiers, niced: it takes the CPU they leave. It has a session
# of its own, to be stopped whole, and that session's scheduling group is niced too: the kernel
# shares the CPU evenly between groups whatever their processes' nice values.
setsid bash -c 'echo 10 >/proc/self/autogroup 2>/dev/null; exec nice -n 10 "$@"' lint \
    ctest --test-dir build -L lint --timeout 900 --output-on-failure -O build/lint.log >/dev/null 2>&1 &
lint=$!
trap 'kill -- "-$lint" 2>/dev/null || true' EXIT
cmake --build build -j"$jobs"
ctest --test-dir build -LE lint --output-on-failure -j"$tests" --timeout 300

# The fallbacks that macOS and the BSDs compile for Linux's serial and socket extras, with the
# select() waits of macOS (docs/systems.md): the host's programs and tests built whole, without
# debug information, and the tests of the code they touch run (the lines, the board, the data
# files, the status line, the pty and network faults).
cmake -S . -B build-generic -DKESTROW_WERROR=ON -DKESTROW_GENERIC_POSIX=ON -DKESTROW_WAIT_SELECT=ON \
    -DKESTROW_LINT=OFF -DKESTROW_OTHER_SYSTEMS=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" >/dev/null
cmake --build build-generic -j"$jobs"
ctest --test-dir build-generic --output-on-failure -j"$tests" --timeout 300 \
    -R 'Download|Port|board|faults\.(pty|tcp|rfc2217)|net_|Tcp|serial|modem|datafile|Wait|Terminal' \
    -E 'wine|nullmodem|dos|unattended'

# The host's programs and tests under the sanitizers, at -O1 with line tables only: half the
# compile time of -O2 -g, and the reports still name file and line.
cmake -S . -B build-asan -DKESTROW_WERROR=ON -DKESTROW_SANITIZE=ON -DKESTROW_OTHER_SYSTEMS=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$tests" --timeout 600

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKESTROW_WERROR=ON -DKESTROW_FUZZ=ON -DKESTROW_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
ctest --test-dir build-fuzz --output-on-failure -j"$jobs" --timeout 300

status=0
wait "$lint" || status=$?
trap - EXIT
cat build/lint.log
exit "$status"

#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, and runs every test,
# once as built and once under AddressSanitizer and UndefinedBehaviorSanitizer, and runs each
# fuzz target for a few seconds. The first tree is a Release build (-O3), whose inlining finds
# warnings that -O2 does not; the sanitizer tree keeps the default RelWithDebInfo (-O2).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages cmake g++ make libgtest-dev libgmock-dev clang libclang-rt-dev ser2net python3 python3-serial \
    python3-labgrid lava-dispatcher telnet binutils gcc-arm-none-eabi binutils-arm-none-eabi \
    dosbox tmux lintian man-db groff-base dpkg-dev file strace util-linux
# The real-kernel tier (tests/kernel/): the kernel itself comes from apt-get download.
need_packages qemu-system-x86 busybox-static
# Many hosts in network namespaces (tests/farm/): delay, partitions, pings.
need_packages iproute2 vde-switch vde-wirefilter nftables iputils-ping
# kestrow.exe: the cross compiler (the posix thread model only) and Wine to test it under.
need_packages g++-mingw-w64-x86-64-posix wine wine64
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKESTROW_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300

# The fallbacks that macOS and the BSDs compile for Linux's serial and socket extras, with the
# select() waits of macOS (docs/systems.md): built whole, and the tests of the code they touch
# run (the lines, the board, the data files, the status line, the pty and network faults).
cmake -S . -B build-generic -DKESTROW_WERROR=ON -DKESTROW_GENERIC_POSIX=ON -DKESTROW_WAIT_SELECT=ON \
    -DKESTROW_LINT=OFF >/dev/null
cmake --build build-generic -j"$jobs"
ctest --test-dir build-generic --output-on-failure -j"$jobs" --timeout 300 \
    -R 'Download|Port|board|faults\.(pty|tcp|rfc2217)|net_|Tcp|serial|modem|datafile|Wait|Terminal' \
    -E 'wine|nullmodem|dos|unattended'

cmake -S . -B build-asan -DKESTROW_WERROR=ON -DKESTROW_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKESTROW_WERROR=ON -DKESTROW_FUZZ=ON -DKESTROW_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
ctest --test-dir build-fuzz --output-on-failure -j"$jobs" --timeout 300

#!/usr/bin/env bash
# The long run: the fault matrix, seed after seed, and every fuzz target, side by side for
# the given minutes (default 5), on eight cores at most. The matrix runs the Linux build on
# four workers, and KESTROW.COM in DOSBox and kestrow.exe under Wine on one worker each, so
# that each build gets rows at the pace it can take. Prints the matrix's runs, faults
# injected, resends and mismatches, in all and for each line kind, and what each fuzz target
# did; fails on any failed run, any mismatch and any crash.
#   bash scripts/soak.sh [minutes] [first seed]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-5}
first=${2:-$(( $(date +%s) % 100000 ))}
seconds=$(( minutes * 60 ))
. scripts/deps.sh
need_packages cmake g++ make libgtest-dev libgmock-dev clang libclang-rt-dev python3 python3-serial util-linux \
    dosbox g++-mingw-w64-x86-64-posix wine wine64

cmake -S . -B build -DKESTROW_WERROR=ON >/dev/null
targets=(kestrow kestrow-target)
# KESTROW.COM with the helpers its rows run, and kestrow.exe, where this machine can make them.
available=$(cmake --build build --target help)
for t in dos_kestrow dos_sync dos_keytsr dos_keychk kestrow_win32; do
    grep -qw "$t" <<<"$available" && targets+=("$t")
done
cmake --build build -j8 --target "${targets[@]}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKESTROW_WERROR=ON -DKESTROW_FUZZ=ON -DKESTROW_TESTS=OFF >/dev/null
cmake --build build-fuzz -j8

out=build-fuzz/soak
rm -rf "$out"
mkdir -p "$out/artifacts"
fuzzers=()
for f in build-fuzz/fuzz/*_fuzz; do
    name=${f##*/}
    fuzzers+=("${name%_fuzz}")
done
pids=()
for name in "${fuzzers[@]}"; do
    mkdir -p "build-fuzz/fuzz/corpus-$name"
    build-fuzz/fuzz/"${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
        -artifact_prefix="$out/artifacts/$name-" "build-fuzz/fuzz/corpus-$name" "fuzz/corpus/$name" \
        >"$out/$name.log" 2>&1 &
    pids+=($!)
done

echo "Soak of $minutes min from seed $first: the fault matrix on 4 workers, ${#fuzzers[@]} fuzz targets"
status=0
KESTROW_BIN=$PWD/build/kestrow KESTROW_TARGET_BIN=$PWD/build/board/kestrow-target PYTHONDONTWRITEBYTECODE=1 \
    KESTROW_DOS_DIR=$PWD/build/platform/dos KESTROW_EXE=$PWD/build/win32/kestrow.exe \
    /usr/bin/python3 tests/faults/matrix.py --soak "$seconds" --workers 4 --from "$first" || status=1

for i in "${!fuzzers[@]}"; do
    name=${fuzzers[$i]}
    if wait "${pids[$i]}"; then
        echo "fuzz $name: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$out/$name.log" || echo 'no summary'), no crash"
    else
        status=1
        echo "fuzz $name: FAILED, see $out/$name.log; the input is in $out/artifacts/ (minimise it with" \
             "-minimize_crash=1, keep it in fuzz/corpus/$name/ and say what it was in fuzz/corpus/NOTES.md)"
    fi
done
exit $status

#!/usr/bin/env bash
# Builds the Debian package as a release would and checks it: lintian, its dependencies met
# here, unpacked (dpkg -x) into a temporary root where its kestrow downloads to a simulated
# board, the packaged kestrow-target, and its manual pages read cleanly, and installed and
# removed by dpkg in a root of its own. Nothing is installed into the real system.
#   deb.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$(realpath "$1")
mkdir -p "$2"
work=$(realpath "$2")
. "$(dirname "$0")/../support/lib.sh"
tmp=$(mktemp -d)
cleanup() {
    [[ -z ${PID_b:-} ]] || kill "$PID_b" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

# Hardened and optimised as Debian builds its packages; CPack strips the binaries.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# Warnings as errors, as in the test command: a package build must be clean too.
CXXFLAGS="$CXXFLAGS $CPPFLAGS" cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
    -DKESTROW_WERROR=ON -DKESTROW_TESTS=OFF -DKESTROW_OTHER_SYSTEMS=OFF >/dev/null
# What the package installs, and nothing else of the tree.
cmake --build "$work/build" -j"$(nproc)" --target kestrow kestrow-target man_pages package_docs >/dev/null
rm -f "$work"/build/kestrow_*.deb
(cd "$work/build" && cpack -G DEB >/dev/null 2>&1) || fail "cpack failed"
# Each file once: a second rule for the same file reads "Up-to-date" and goes unseen.
installed=$(cmake --install "$work/build" --prefix "$tmp/prefix" | sed -n 's/^-- \(Installing\|Up-to-date\): //p')
[[ $installed == *"/bin/kestrow-target"* ]] || fail "cmake --install left out kestrow-target"
twice=$(sort <<<"$installed" | uniq -d)
[[ -z $twice ]] || fail "cmake --install installs more than once: $twice"
deb=$(echo "$work"/build/kestrow_*.deb)
[[ -f $deb ]] || fail "no package built"
echo "built $(basename "$deb")"

# Info tags are shown, not failed on. Known ones: spelling-error-in-binary for "conect"
# (the message "conect error!" is spelt as scripts that read kestrow's output expect) and for
# pieces of strings the compiler stored apart; binary-has-unneeded-section, as CPack's strip
# keeps .comment.
status=0
lintian --display-info --fail-on error,warning "$deb" >"$tmp/lintian.txt" 2>&1 || status=$?
grep -v 'running with root privileges' "$tmp/lintian.txt" || true
((status == 0)) || fail "lintian found errors or warnings"

[[ $(dpkg-deb -f "$deb" Package) == kestrow ]] || fail "package name"
[[ -n $(dpkg-deb -f "$deb" Maintainer) ]] || fail "no maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* ]] || fail "dependencies not computed: $depends"
# Each dependency is met by what this system has installed.
IFS=, read -ra deps <<<"$depends"
for dep in "${deps[@]}"; do
    read -r name op version <<<"$(tr -d '()' <<<"$dep")"
    have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null) || fail "$name is not installed here"
    [[ -z $op ]] || dpkg --compare-versions "$have" "${op/>=/ge}" "$version" || fail "$name $have is not $op $version"
done

root="$tmp/root"
dpkg -x "$deb" "$root"
for f in usr/bin/kestrow usr/share/man/man1/kestrow.1.gz usr/share/doc/kestrow/copyright \
    usr/share/doc/kestrow/changelog.gz; do
    [[ -f $root/$f ]] || fail "the package has no $f"
done
# The package's copyright (DEP-5) states the licence of LICENSE, word for word.
copyright=$root/usr/share/doc/kestrow/copyright
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
    fail "the copyright file is not in the machine-readable format"
grep -qx 'License: Expat' "$copyright" || fail "the copyright file does not name the Expat (MIT) licence"
grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' "$src/LICENSE")" "$copyright" ||
    fail "the copyright file names other holders than LICENSE"
diff <(sed -n '/^Permission/,$p' "$src/LICENSE" | tr -s ' \n' ' ') \
    <(sed -n '/^ Permission/,$p' "$copyright" | sed 's/^ \.\{0,1\}//' | tr -s ' \n' ' ') >/dev/null ||
    fail "the copyright file's licence text differs from LICENSE"
board=$root/usr/bin/kestrow-target
[[ -x $board ]] || fail "the package has no kestrow-target"
[[ -f $root/usr/share/man/man1/kestrow-target.1.gz ]] || fail "kestrow-target has no manual page"

head -c 5000 /dev/urandom >"$tmp/image.bin"
start_board b --image "$tmp/got.bin"
out=$(cd "$tmp" && KESTROW_PORT=$PORT_b "$root/usr/bin/kestrow" image.bin 10000) || fail "packaged kestrow failed: $out"
diff -u <(transcript 5000) <(printf '%s\n' "$out") || fail "packaged kestrow: wrong transcript"
wait "$PID_b" || fail "the board saw an incomplete download"
cmp "$tmp/image.bin" "$tmp/got.bin" || fail "the board received other bytes"

for page in "$root"/usr/share/man/man1/*.1.gz; do
    MANWIDTH=80 man --warnings -l "$page" >"$tmp/page.txt" 2>"$tmp/page.err" || fail "man $page"
    [[ ! -s $tmp/page.err ]] || fail "man warns on $page: $(cat "$tmp/page.err")"
    grep -q '^NAME' "$tmp/page.txt" || fail "$page does not render"
done

# Installed and removed by dpkg, in a root whose database is empty: the libraries it depends
# on are the real system's, checked above.
admin="$tmp/dpkg-root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates"
: >"$admin/status"
dpkg --root="$tmp/dpkg-root" --force-depends --force-not-root -i "$deb" >/dev/null 2>"$tmp/dpkg.err" ||
    fail "dpkg -i: $(cat "$tmp/dpkg.err")"
[[ -x $tmp/dpkg-root/usr/bin/kestrow ]] || fail "dpkg -i installed no kestrow"
dpkg --root="$tmp/dpkg-root" --purge kestrow >/dev/null || fail "dpkg --purge"
left=$(find "$tmp/dpkg-root" -path "$admin" -prune -o ! -type d -print)
[[ -z $left ]] || fail "left after removal: $left"
[[ -z $(find "$tmp/dpkg-root/usr" -mindepth 1 2>/dev/null) ]] || fail "directories left after removal"
echo "ok: $(basename "$deb") (Depends: $depends)"

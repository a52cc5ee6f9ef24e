#!/usr/bin/env bash
# Builds the Debian package and checks it: dependencies found by dpkg-shlibdeps, the same files
# as an install tree of the build, and qsserver -help run from a scratch root made with dpkg -x.
#
#   scripts/package.sh              a release build for /usr in build-deb/, the package left there
#   scripts/package.sh <build dir>  packages that build as it is (the test debian_package)
# Install the package with: sudo apt install ./build-deb/qs_<version>_amd64.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "package: $*" >&2; exit 1; }
unset LD_LIBRARY_PATH
work=$(mktemp -d "${TMPDIR:-/tmp}/package.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ $# -ge 1 ]; then
  build=$(cd "$1" && pwd)
  out=$work/out
else
  bash "$root/scripts/deps.sh"
  build=$root/build-deb
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQS_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)"
  out=$build
fi
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$out" -maxdepth 1 -name '*.deb' | head -n1)
[ -n "$deb" ] || fail "cpack made no .deb"

depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6' <<<"$depends" || fail "the package's dependencies lack libc6: '$depends'"

# The package holds what an install tree of the same build holds, under the same names.
dpkg -x "$deb" "$work/root"
prefix=$(sed -n 's/^set(CPACK_PACKAGING_INSTALL_PREFIX "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$prefix" ] || prefix=/usr
DESTDIR=$work/tree cmake --install "$build" --prefix "$prefix" >/dev/null
list() { (cd "$1" && find . \( -type f -o -type l \) | sort); }
if ! diff <(list "$work/tree") <(list "$work/root") >"$work/diff"; then
  cat "$work/diff" >&2
  fail "the package's files differ from the install tree's (< install tree, > package)"
fi

status=0
usage=$("$work/root$prefix/bin/qsserver" -help 2>&1) || status=$?
[ "$status" -ne 127 ] && grep -q 'Usage' <<<"$usage" || fail "qsserver -help from the package failed ($status): $usage"
echo "package $(basename "$deb") checked (Depends: $depends)"
[ $# -ge 1 ] || echo "built $deb"

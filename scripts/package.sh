#!/usr/bin/env bash
# Builds the Debian package and checks it: dependencies found by dpkg-shlibdeps, the same files
# as an install tree of the build, a description naming every program, no maintainer script that
# would keep a removed package in the "rc" state, and qsserver -help run from a scratch root
# made with dpkg -x.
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
  # The package build compiles what the package holds, no test.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQS_BUILD_BENCH=OFF -DQS_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)"
  out=$build
fi
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$out" -maxdepth 1 -name '*.deb' | head -n1)
[ -n "$deb" ] || fail "cpack made no .deb"
# CPack runs ldconfig from a postinst and a postrm script; dpkg keeps a removed package that has
# a postrm in the "rc" state until it is purged.  dpkg's ldconfig trigger does the same work
# without a script, so the package is rebuilt with the trigger in their place.
dpkg-deb -R "$deb" "$work/repack"
rm -f "$work/repack/DEBIAN/postinst" "$work/repack/DEBIAN/postrm"
echo "activate-noawait ldconfig" >"$work/repack/DEBIAN/triggers"
dpkg-deb --root-owner-group -b "$work/repack" "$deb" >/dev/null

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

# The description names every program the package holds.
description=$(dpkg-deb -f "$deb" Description)
for program in "$work/root$prefix"/bin/*; do
  grep -qw -- "$(basename "$program")" <<<"$description" || fail "the description does not name $(basename "$program")"
done
# A package without configuration files leaves nothing behind when removed: dpkg keeps a package
# that has a postrm script in the "rc" state until it is purged.
dpkg-deb -e "$deb" "$work/control"
if [ ! -s "$work/control/conffiles" ] && [ -e "$work/control/postrm" ]; then
  fail "the package has no configuration files but a postrm script (apt remove would leave it in the rc state)"
fi

status=0
usage=$("$work/root$prefix/bin/qsserver" -help 2>&1) || status=$?
[ "$status" -ne 127 ] && grep -q 'Usage' <<<"$usage" || fail "qsserver -help from the package failed ($status): $usage"
echo "package $(basename "$deb") checked (Depends: $depends)"
[ $# -ge 1 ] || echo "built $deb"

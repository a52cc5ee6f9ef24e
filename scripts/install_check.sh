#!/usr/bin/env bash
# Checks an install tree as a user meets it: installs the build into a scratch prefix, runs every
# installed program with no library path set, builds the example clients as programs of the
# user's own (qs_subscribe through the CMake package, qs_publish and a C++ program on the object
# binding through pkg-config) against that tree, and runs the publish/subscribe demonstration
# with them and the installed qsserver.
#
#   scripts/install_check.sh <build dir> [C compiler]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
cc=${2:-cc}
work=$(mktemp -d "${TMPDIR:-/tmp}/install_check.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
fail() { echo "install_check: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
# The tree is moved after installing: nothing in it may name the place it was installed to.
mv "$prefix" "$work/moved"
prefix=$work/moved

# Every installed program and library finds its libraries by its run path alone.
for f in "$prefix"/bin/* $(find "$prefix" -name 'lib*.so*' -type f); do
  if ldd "$f" 2>&1 | grep -q 'not found'; then
    ldd "$f" >&2
    fail "$f does not find its libraries in the install tree"
  fi
done
status=0
out=$("$prefix/bin/qsserver" -help 2>&1) || status=$?
[ "$status" = 2 ] && grep -q '^Usage: qsserver' <<<"$out" || fail "qsserver -help from the install tree ($status): $out"

pcdir=$(dirname "$(find "$prefix" -name qsipc.pc | head -n1)")
[ -f "$pcdir/qsutil.pc" ] || fail "qsutil.pc is not installed beside qsipc.pc"
config=$(find "$prefix" -name QSConfig.cmake | head -n1)
[ -n "$config" ] || fail "QSConfig.cmake is not installed"

# A program built with CMake: find_package(QS CONFIG) and the imported target QS::qsipc.
mkdir -p "$work/app"
cat >"$work/app/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(app C)
find_package(QS CONFIG REQUIRED)
add_executable(app_subscribe "$root/ipc/examples/qs_subscribe.c")
target_compile_options(app_subscribe PRIVATE -Wall -Wextra -Werror)
target_link_libraries(app_subscribe PRIVATE QS::qsipc)
foreach(t QS::qsutil QS::qsutil_o QS::qsutilnr QS::qsipc_chk QS::qsserver QS::qsserver_chk QS::qsipcobj QS::qsipcobj_o QS::qsovm QS::qsovm_o)
  if(NOT TARGET \${t})
    message(FATAL_ERROR "the package QS has no target \${t}")
  endif()
endforeach()
CMAKE
CC=$cc cmake -S "$work/app" -B "$work/app/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; fail "the CMake package does not configure"; }
cmake --build "$work/app/build" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "the CMake build failed"; }

# A program built with pkg-config; it finds the libraries by the run path the user gives.
export PKG_CONFIG_PATH=$pcdir
read -r -a flags <<<"$(pkg-config --cflags --libs qsipc)"
libdir=$(pkg-config --variable=libdir qsipc)
[ "$(realpath "$libdir")" = "$(realpath "$pcdir/..")" ] || fail "qsipc.pc names libdir $libdir"
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic -o "$work/app_publish" "$root/ipc/examples/qs_publish.c" \
  "${flags[@]}" -Wl,-rpath,"$libdir" || fail "the pkg-config build failed"

# A C++ program on the object binding, built with pkg-config.
cat >"$work/app_obj.cpp" <<'CPP'
#include "qsipcobj.h"
int main() {
  TipcMsg msg(T_MT_INFO, "/check", nullptr);
  msg << "binding";
  T_STR text = nullptr;
  msg.Current(0);
  msg >> text;
  return msg.status && text != nullptr && text[0] == 'b' ? 0 : 1;
}
CPP
read -r -a objflags <<<"$(pkg-config --cflags --libs qsipcobj)"
"${CXX:-c++}" -std=c++17 -Wall -Wextra -Werror -o "$work/app_obj" "$work/app_obj.cpp" "${objflags[@]}" \
  -Wl,-rpath,"$libdir" || fail "the pkg-config build of the object binding failed"
"$work/app_obj" || fail "the program on the object binding failed"

bash "$root/scripts/demo.sh" "$prefix/bin/qsserver" "$work/app/build/app_subscribe" "$work/app_publish"
echo "install tree checked"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The packaging stage: the release preset built whole (-O3, the benchmarks
# too; the packages are stripped) with its example, packaging and
# documentation tests, the Debian package, the Windows zip put together from the i686 and
# x86-64 builds, the Python wheel, and the version and licence check of
# everything released. The packages
# end up in build/packages/.
#
# KORVANE_MINGW_BUILD_PREFIX (default build/mingw-) names the Windows build
# directories, <prefix>i686 and <prefix>x86_64; those the windows stage left
# are reused, missing ones are built.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"

need_packages cmake ninja-build g++ pkg-config python3 dpkg-dev binutils \
  googletest libgtest-dev libgmock-dev "${tool_packages[@]}"

version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "packaging: no project version in CMakeLists.txt" >&2; exit 1; }
build=build/release
out=build/packages
mkdir -p "$out"

echo "---- Linux release build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(jobs)"
ctest --test-dir "$build" -L 'examples|packaging|docs' -j "$(jobs)" --output-on-failure

echo "---- Debian package"
(cd "$build" && cpack -G DEB -B "$here/$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
deb=$(ls "$out"/korvane_"$version"_*.deb)
dpkg-deb -I "$deb" | sed -n '/Package:/,$p'

echo "---- Windows zip"
mingw=${KORVANE_MINGW_BUILD_PREFIX:-build/mingw-}
need_packages g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix \
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
stage=$(mktemp -d /tmp/korvane-zip.XXXXXX)
trap 'rm -rf "$stage"' EXIT
top="korvane-$version-windows"
mkdir -p "$stage/$top/include"
for pair in i686:x86 x86_64:x64; do
  arch=${pair%%:*} folder=${pair##*:}
  # Configuring again is cheap and picks up install rules the tree may have
  # gained since the directory was made.
  cmake --preset "mingw-$arch" -B "${mingw}$arch" >/dev/null
  cmake --build "${mingw}$arch" -j "$(jobs)"
  cmake --install "${mingw}$arch" --prefix "$stage/$arch" >/dev/null
  mkdir -p "$stage/$top/$folder"
  cp "$stage/$arch/bin/korvane.dll" "$stage/$arch/bin/korvane.exe" "$stage/$arch/lib/libkorvane.dll.a" "$stage/$arch/lib/korvane.def" \
    "$stage/$top/$folder/"
  cp "$stage/$arch/include/korvane.h" "$stage/$top/include/"
done
sed "s/@VERSION@/$version/g" cmake/windows-README.txt.in | sed 's/$/\r/' >"$stage/$top/README.txt"
sed 's/$/\r/' LICENSE >"$stage/$top/LICENSE.txt"
zip="$here/$out/$top.zip"
rm -f "$zip"
(cd "$stage" && cmake -E tar cf "$zip" --format=zip "$top")
echo "$zip"

echo "---- Python wheel"
rm -f "$out"/korvane-*.whl
wheel=$(cd python && python3 -c 'import sys; sys.path.insert(0, "build_backend")
import korvane_backend; print(korvane_backend.build_wheel(sys.argv[1]))' "$here/$out")
wheel="$out/$wheel"
echo "$wheel"

echo "---- release versions and licence"
python3 tests/packaging/check_release.py --source . --deb "$deb" --zip "$zip" --wheel "$wheel" \
  --tool "$build/bin/korvane" --tool "$build/bin/korvane-sim"
echo "packaging stage: every check passed"

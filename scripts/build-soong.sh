#!/usr/bin/env bash
# Builds libkivsession from Android.bp with mini-soong (Debian's: it turns an Android.bp into a
# Makefile), as a vendor tree would with Soong: against the platform's headers (the ones liblog
# and libcutils export there), linked against Debian's liblog and libcutils and against the host
# framework in place of the vendor's camera framework. Then checks the library as the CMake one
# is checked and runs the package's consumer program on it.
#
# mini-soong does not read everything that Soong needs; what it leaves out is given here by hand
# and checked in Android.bp by scripts/check-android-bp.sh:
# - cpp_std (it compiles with -std=c++11): -std=c++17;
# - header_libs and export_header_lib_headers (cc_library_headers is not supported at all): the
#   framework declarations' include folder;
# - the module's own folder on its include path (Soong's include_build_directory);
# - the include folders that liblog and libcutils export;
# - version_script: given to the linker;
# - -Werror (it drops it from cflags): given again;
# - C++ sources listed in cc_defaults: its rule then takes them for C (no CXXFLAGS, no
#   libstdc++), so the flags go to CFLAGS and libstdc++ to the link, and it does not look for
#   their shared_libs in the android library folder either (-L given);
# - cc_test (ignored): the suite runs from the CMake builds.
# Usage: build-soong.sh PLATFORM_BUILD_DIR OUT_DIR (the android-platform build, with its kivhost)
set -euo pipefail
platform_build=$(cd "${1:?usage: build-soong.sh PLATFORM_BUILD_DIR OUT_DIR}" && pwd)
out=${2:?usage: build-soong.sh PLATFORM_BUILD_DIR OUT_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
multiarch=$(gcc -print-multiarch)
android_libdir=/usr/lib/$multiarch/android
version=$(sed -nE 's/^project\(kivsession VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")

rm -rf "$out"
mkdir -p "$out/tree" "$out/standin/sys"
out=$(cd "$out" && pwd)
# The tree as mini-soong sees it, with the host framework's module in place of the placeholder.
for entry in session context pipeline runtime framework android cmake host tests; do
    ln -s "$root/$entry" "$out/tree/$entry"
done
sed 's/"libkiv_camera_framework_placeholder"/"libkivsession_hostframework"/' "$root/Android.bp" \
    >"$out/tree/Android.bp"
echo '#define PROP_VALUE_MAX 92' >"$out/standin/sys/system_properties.h"

# The host framework of the android-platform build (which leaves the platform log and trace
# markers to liblog and libcutils), as the shared library a vendor's framework would be.
c++ -shared -o "$out/libkivsession_hostframework.so" \
    -Wl,--whole-archive "$platform_build/host/libkivsession-host.a" -Wl,--no-whole-archive \
    -L"$android_libdir" -llog -lcutils -pthread

cd "$out"
mini-soong tree/Android.bp Makefile 2>mini-soong.log
sed 's/^/mini-soong: /' mini-soong.log
# The sources come from cc_defaults, which mini-soong does not recognise as C++: its rule then
# passes CFLAGS alone and leaves out libstdc++, so everything goes there (-fPIC included, since
# CFLAGS given here replace its own).
make --no-print-directory "libkivsession.so.$version" "libkivsession_soversion=$version" \
    "CFLAGS=-fPIC -std=c++17 -O2 -g -Werror -Itree -Itree/android/framework_include \
-isystem /usr/include/android -isystem $out/standin" \
    "LDFLAGS=-Wl,--version-script=tree/cmake/kivsession.map -Wl,--no-undefined -Wl,--as-needed \
-Wl,-z,noexecstack -L$out -L$android_libdir -lstdc++"
readelf -d "libkivsession.so.$version" | grep -E 'NEEDED|SONAME'
bash "$root/scripts/check-library.sh" "$out/libkivsession.so.0" libkivsession.so.0

echo "=== the package's consumer on the library built from Android.bp"
c++ -std=c++17 -Wall -Wextra -Werror -I"$root" -o consumer "$root/tests/package/Consumer.cpp" \
    -L"$out" -lkivsession -lkivsession_hostframework -pthread -Wl,-rpath-link,"$android_libdir"
LD_LIBRARY_PATH=$out:$android_libdir ./consumer
echo "libkivsession from Android.bp: built by mini-soong, checked, and ran a session"

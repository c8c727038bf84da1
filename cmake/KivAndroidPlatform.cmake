# KIV_ANDROID_PLATFORM: the library against the platform's own headers and libraries, as on a
# device, with Debian's ports of them (android-liblog-dev, android-libcutils-dev): <log/log.h>,
# <cutils/properties.h> and <cutils/trace.h> from /usr/include/android, liblog.so and
# libcutils.so from the android folder of the system library folder. The real liblog writes the
# platform log (to stderr on Linux) and the real libcutils the trace markers; Debian's libcutils
# has no property_get, so the host framework's property store still provides that.
set(kiv_android_libdir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
find_path(KIV_ANDROID_INCLUDE_DIR log/log.h PATHS /usr/include/android NO_DEFAULT_PATH)
find_library(KIV_ANDROID_LIBLOG log PATHS ${kiv_android_libdir} NO_DEFAULT_PATH)
find_library(KIV_ANDROID_LIBCUTILS cutils PATHS ${kiv_android_libdir} NO_DEFAULT_PATH)
if(NOT KIV_ANDROID_INCLUDE_DIR OR NOT KIV_ANDROID_LIBLOG OR NOT KIV_ANDROID_LIBCUTILS)
    message(FATAL_ERROR "KIV_ANDROID_PLATFORM needs the android-liblog-dev and "
                        "android-libcutils-dev packages (scripts/install-deps.sh --platform)")
endif()

# <cutils/properties.h> includes bionic's <sys/system_properties.h> for PROP_VALUE_MAX alone.
set(kiv_android_standin ${PROJECT_BINARY_DIR}/android-standin)
file(WRITE ${kiv_android_standin}/sys/system_properties.h "#define PROP_VALUE_MAX 92\n")

include_directories(SYSTEM ${KIV_ANDROID_INCLUDE_DIR} ${kiv_android_standin})
set(KIV_ANDROID_PLATFORM_LIBS ${KIV_ANDROID_LIBLOG} ${KIV_ANDROID_LIBCUTILS})

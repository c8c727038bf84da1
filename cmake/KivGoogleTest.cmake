# GoogleTest for the test suites. A native build against libstdc++ uses Debian's libgtest-dev. A
# cross build, or a build against another C++ library (libc++), cannot link that one: it builds
# GoogleTest from Debian's source package (googletest, /usr/src/googletest) with the same
# compiler, toolchain and C++ flags, once, and keeps it in KIV_GTEST_CACHE_DIR, which the presets
# of one toolchain share (build/googletest/<toolchain>).

if(CMAKE_CROSSCOMPILING OR CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
    set(kiv_gtest_from_source_default ON)
else()
    set(kiv_gtest_from_source_default OFF)
endif()
option(KIV_GTEST_FROM_SOURCE "Build GoogleTest from /usr/src/googletest for this toolchain"
       ${kiv_gtest_from_source_default})
set(KIV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(KIV_GTEST_CACHE_DIR ${CMAKE_BINARY_DIR}/googletest CACHE PATH
    "Where GoogleTest built from source is kept")

if(NOT KIV_GTEST_FROM_SOURCE)
    find_package(GTest REQUIRED)
    return()
endif()

# What the cached build was made with; a change rebuilds it.
set(kiv_gtest_args
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=${KIV_GTEST_CACHE_DIR}/install
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
if(CMAKE_TOOLCHAIN_FILE)
    list(APPEND kiv_gtest_args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
endif()
set(kiv_gtest_stamp ${KIV_GTEST_CACHE_DIR}/install/kiv-build-args.txt)
set(kiv_gtest_config ${KIV_GTEST_CACHE_DIR}/install/lib/cmake/GTest/GTestConfig.cmake)
string(REPLACE ";" "\n" kiv_gtest_args_text "${kiv_gtest_args}")
set(kiv_gtest_built_with "")
if(EXISTS ${kiv_gtest_stamp})
    file(READ ${kiv_gtest_stamp} kiv_gtest_built_with)
endif()

if(NOT EXISTS ${kiv_gtest_config} OR NOT kiv_gtest_built_with STREQUAL kiv_gtest_args_text)
    if(NOT EXISTS ${KIV_GTEST_SOURCE_DIR}/CMakeLists.txt)
        message(FATAL_ERROR "GoogleTest sources not found in ${KIV_GTEST_SOURCE_DIR}: install "
                            "Debian's googletest package (scripts/install-deps.sh does)")
    endif()
    message(STATUS "Building GoogleTest from ${KIV_GTEST_SOURCE_DIR} into ${KIV_GTEST_CACHE_DIR}")
    cmake_host_system_information(RESULT kiv_cores QUERY NUMBER_OF_LOGICAL_CORES)
    if(kiv_cores GREATER 4)
        set(kiv_cores 4)
    endif()
    file(REMOVE_RECURSE ${KIV_GTEST_CACHE_DIR})
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${KIV_GTEST_SOURCE_DIR} -B ${KIV_GTEST_CACHE_DIR}/build
                -G ${CMAKE_GENERATOR} ${kiv_gtest_args}
        OUTPUT_FILE ${CMAKE_BINARY_DIR}/googletest-configure.log
        ERROR_FILE ${CMAKE_BINARY_DIR}/googletest-configure.log
        RESULT_VARIABLE kiv_result)
    if(kiv_result EQUAL 0)
        execute_process(
            COMMAND ${CMAKE_COMMAND} --build ${KIV_GTEST_CACHE_DIR}/build --target install
                    -j ${kiv_cores}
            OUTPUT_FILE ${CMAKE_BINARY_DIR}/googletest-build.log
            ERROR_FILE ${CMAKE_BINARY_DIR}/googletest-build.log
            RESULT_VARIABLE kiv_result)
    endif()
    if(NOT kiv_result EQUAL 0)
        message(FATAL_ERROR "Building GoogleTest failed; see ${CMAKE_BINARY_DIR}/googletest-*.log")
    endif()
    file(WRITE ${kiv_gtest_stamp} "${kiv_gtest_args_text}")
endif()

set(GTest_DIR ${KIV_GTEST_CACHE_DIR}/install/lib/cmake/GTest CACHE PATH "" FORCE)
find_package(GTest CONFIG REQUIRED)

# The header-only packages of the build machine, for a cross build. Their CMake files point at
# /usr/include, which a cross compiler must not search (it holds the build machine's C library
# headers), so their targets are defined here first, on a folder that holds only their headers.
# find_package still checks their versions and then keeps these targets.
set(kiv_cross_include ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${kiv_cross_include})
foreach(entry "nlohmann_json::nlohmann_json=nlohmann" "CLI11::CLI11=CLI")
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 target)
    list(GET entry 1 folder)
    if(EXISTS /usr/include/${folder} AND NOT EXISTS ${kiv_cross_include}/${folder})
        file(CREATE_LINK /usr/include/${folder} ${kiv_cross_include}/${folder} SYMBOLIC)
    endif()
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${kiv_cross_include})
endforeach()

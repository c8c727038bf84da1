# Installation: kivcam, libkivsession.so.0 with the headers of its interface, the host framework (when it
# is built), the CMake package kivsession (kivsession::kivsession, kivsession::host) and the
# pkg-config files kivsession.pc and kivsession-host.pc.
include(CMakePackageConfigHelpers)

set(kiv_install_includedir ${CMAKE_INSTALL_INCLUDEDIR}/kivsession)
set(kiv_install_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/kivsession)
set(kiv_install_pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# kiv_header_closure(OUT HEADER...): the headers given and every header of the tree that they
# include, directly or not; paths relative to the source root. A change of any of them configures
# again, so the installed set follows the includes.
function(kiv_header_closure out)
    set(pending ${ARGN})
    set(seen)
    while(pending)
        list(POP_FRONT pending header)
        if(header IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${header})
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                     ${PROJECT_SOURCE_DIR}/${header})
        file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines
             REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
        foreach(line IN LISTS lines)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included
                   "${line}")
            if(EXISTS ${PROJECT_SOURCE_DIR}/${included})
                list(APPEND pending ${included})
            endif()
        endforeach()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The interface of the library and the framework declarations that a HAL uses with it (the
# buffer manager to hand buffers back, among others). The concrete pipeline and the trace scope
# stay private.
file(GLOB kiv_framework_headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/framework/*.h)
set(kiv_header_roots session/CameraSession.h context/PipelineContext.h pipeline/IPipeline.h
                     ${kiv_framework_headers})
# The host framework's controls (kiv::host) for programs that run sessions on a workstation; not
# the headers of its own inner working, which need what its sources alone use (nlohmann-json).
set(kiv_host_internal_headers host/services/ConfigScanner.h host/services/ConfigSchema.h
                              host/services/HostAccess.h)
if(TARGET kivhost)
    file(GLOB kiv_host_headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/host/*/*.h)
    list(REMOVE_ITEM kiv_host_headers ${kiv_host_internal_headers})
    # The image nodes (OpenCV) are kivcam's and the tests', not the installed host framework's;
    # of them only the entry point that a node library implements is installed.
    list(FILTER kiv_host_headers EXCLUDE REGEX "^host/nodes/")
    list(APPEND kiv_host_headers host/nodes/NodeLibrary.h)
    list(APPEND kiv_header_roots ${kiv_host_headers})
endif()
kiv_header_closure(kiv_installed_headers ${kiv_header_roots})
foreach(header IN LISTS kiv_host_internal_headers)
    if(header IN_LIST kiv_installed_headers)
        message(FATAL_ERROR "${header} is internal to the host framework but an installed header "
                            "includes it")
    endif()
endforeach()
foreach(header IN LISTS kiv_installed_headers)
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${kiv_install_includedir}/${folder})
endforeach()

install(TARGETS kivsession EXPORT kivsessionTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET kivhost)
    install(TARGETS kivhost kivhost_all EXPORT kivsessionTargets
            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
# kivcam, finding the installed library beside it.
if(TARGET kivcam)
    set_target_properties(kivcam PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS kivcam RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(EXPORT kivsessionTargets NAMESPACE kivsession:: DESTINATION ${kiv_install_cmakedir})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kivsessionConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/kivsessionConfig.cmake
                              INSTALL_DESTINATION ${kiv_install_cmakedir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivsessionConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kivsessionConfig.cmake
              ${PROJECT_BINARY_DIR}/kivsessionConfigVersion.cmake
        DESTINATION ${kiv_install_cmakedir})

# The .pc files find the prefix from their own place, so that any --prefix given to
# cmake --install holds.
file(RELATIVE_PATH kiv_pc_to_prefix /prefix/${kiv_install_pcdir} /prefix)
set(kiv_pc_files kivsession)
if(TARGET kivhost)
    list(APPEND kiv_pc_files kivsession-host)
endif()
foreach(pc IN LISTS kiv_pc_files)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${kiv_install_pcdir})
endforeach()

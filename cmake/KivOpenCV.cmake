# OpenCV for the host framework's image nodes and kivcam's real input and output (never the
# library). Debian's per-module dev packages ship headers and libraries without a CMake package,
# so the modules are looked up directly when find_package finds none. Defines kiv::opencv.
set(kiv_opencv_modules core imgproc imgcodecs videoio objdetect)
find_package(OpenCV QUIET COMPONENTS ${kiv_opencv_modules})
add_library(kiv_opencv INTERFACE)
add_library(kiv::opencv ALIAS kiv_opencv)
if(OpenCV_FOUND)
    target_include_directories(kiv_opencv SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
    target_link_libraries(kiv_opencv INTERFACE ${OpenCV_LIBS})
    return()
endif()
find_path(KIV_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
set(kiv_opencv_missing)
if(NOT KIV_OPENCV_INCLUDE_DIR)
    list(APPEND kiv_opencv_missing "headers (opencv2/core.hpp)")
endif()
foreach(module IN LISTS kiv_opencv_modules)
    find_library(KIV_OPENCV_${module}_LIBRARY opencv_${module})
    if(KIV_OPENCV_${module}_LIBRARY)
        target_link_libraries(kiv_opencv INTERFACE ${KIV_OPENCV_${module}_LIBRARY})
    else()
        list(APPEND kiv_opencv_missing "opencv_${module}")
    endif()
endforeach()
if(kiv_opencv_missing)
    list(JOIN kiv_opencv_missing ", " kiv_opencv_missing_text)
    message(FATAL_ERROR
        "OpenCV not found (missing: ${kiv_opencv_missing_text}). The host framework's image "
        "nodes and kivcam need OpenCV 4: run scripts/install-deps.sh, or install "
        "libopencv-{core,imgproc,imgcodecs,videoio,objdetect}-dev and opencv-data")
endif()
target_include_directories(kiv_opencv SYSTEM INTERFACE ${KIV_OPENCV_INCLUDE_DIR})

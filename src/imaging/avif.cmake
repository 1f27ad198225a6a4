# AVIF's pixels through libavif where it is installed (faster than libheif's path). The
# library is loaded when the first AVIF is decoded: a target gets its headers and the soname
# to load, and LIBAVIF_PACKAGE names the Debian package that holds it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBAVIF IMPORTED_TARGET libavif)
include(${CMAKE_CURRENT_LIST_DIR}/soname.cmake)
set(LIBAVIF_SONAME "")
set(LIBAVIF_PACKAGE "")
if(LIBAVIF_FOUND)
  rupelo_soname(LIBAVIF avif ${LIBAVIF_LIBRARY_DIRS})
endif()

function(rupelo_avif target source)
  if(LIBAVIF_SONAME)
    target_include_directories(${target} PRIVATE ${LIBAVIF_INCLUDE_DIRS})
    set_property(SOURCE ${source} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS
                 RUPELO_AVIF_SONAME="${LIBAVIF_SONAME}")
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
endfunction()

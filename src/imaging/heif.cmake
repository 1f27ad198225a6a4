# libheif (HEIC, and AVIF where libavif declines) is loaded when the first such picture is
# read or written, not at every start: with its codecs (libde265, x265, libaom) it took
# milliseconds of each start, most of them libde265's own start-up. A target gets the
# headers and the soname to load; LIBHEIF_PACKAGE names the Debian package that holds it.
# A target that does not call rupelo_heif (the fuzz build) links libheif as before.
include(${CMAKE_CURRENT_LIST_DIR}/soname.cmake)
rupelo_soname(LIBHEIF heif ${LIBHEIF_LIBRARY_DIRS})
if(NOT LIBHEIF_SONAME)
  message(FATAL_ERROR "libheif's shared library was not found beside its headers")
endif()

function(rupelo_heif target source)
  target_include_directories(${target} PRIVATE ${LIBHEIF_INCLUDE_DIRS})
  set_property(SOURCE ${source} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS
               RUPELO_HEIF_SONAME="${LIBHEIF_SONAME}")
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()

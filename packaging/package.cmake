# The Debian package: `cpack -G DEB` in the build tree (`./run package`) makes
# rupelo_VERSION_ARCH.deb from the install rules, plus what a Debian user expects beside the
# programs: manual pages, bash completion, AppStream metainfo, copyright and changelog.
set(RUPELO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(RUPELO_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# Manual pages and the changelog go compressed, as Debian wants them, and without a time
# stamp in the gzip header, so the compressed files depend on their text alone. They are
# copied into the build tree first because gzip writes beside its input.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
configure_file(${RUPELO_PACKAGING_DIR}/man/rupelo.1 ${RUPELO_PACKAGING_OUT}/rupelo.1 @ONLY)
# rupelo-render(1) is made from the program's own --help and --version by Debian's help2man,
# with rupelo-render.h2m's sections added, so the page cannot say other than the program.
# Dated as the changelog's newest entry, so the page depends on the sources alone.
find_program(HELP2MAN_EXECUTABLE help2man REQUIRED)
file(STRINGS ${RUPELO_PACKAGING_DIR}/changelog RUPELO_CHANGELOG_DATE REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" RUPELO_CHANGELOG_DATE "${RUPELO_CHANGELOG_DATE}")
execute_process(COMMAND date -u -d "${RUPELO_CHANGELOG_DATE}" +%s
                OUTPUT_VARIABLE RUPELO_SOURCE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${RUPELO_PACKAGING_DIR}/changelog)
add_custom_command(OUTPUT ${RUPELO_PACKAGING_OUT}/rupelo-render.1
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${RUPELO_SOURCE_DATE} LC_ALL=C.UTF-8 ASAN_OPTIONS=detect_leaks=0
          ${HELP2MAN_EXECUTABLE} --no-info --section 1 --source "rupelo ${PROJECT_VERSION}"
          --include ${RUPELO_PACKAGING_DIR}/man/rupelo-render.h2m
          --output ${RUPELO_PACKAGING_OUT}/rupelo-render.1 $<TARGET_FILE:rupelo-render>
  DEPENDS rupelo-render ${RUPELO_PACKAGING_DIR}/man/rupelo-render.h2m
  COMMENT "Making the manual page rupelo-render.1 from rupelo-render --help")
set(packaging_gz)
foreach(page rupelo.1 rupelo-render.1)
  add_custom_command(OUTPUT ${RUPELO_PACKAGING_OUT}/${page}.gz
    COMMAND ${GZIP_EXECUTABLE} -9nf -k ${RUPELO_PACKAGING_OUT}/${page}
    DEPENDS ${RUPELO_PACKAGING_OUT}/${page}
    COMMENT "Compressing the manual page ${page}")
  list(APPEND packaging_gz ${RUPELO_PACKAGING_OUT}/${page}.gz)
endforeach()
configure_file(${RUPELO_PACKAGING_DIR}/changelog ${RUPELO_PACKAGING_OUT}/changelog COPYONLY)
add_custom_command(OUTPUT ${RUPELO_PACKAGING_OUT}/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9nf -k ${RUPELO_PACKAGING_OUT}/changelog
  DEPENDS ${RUPELO_PACKAGING_OUT}/changelog
  COMMENT "Compressing the changelog")
list(APPEND packaging_gz ${RUPELO_PACKAGING_OUT}/changelog.gz)
add_custom_target(packaging_docs ALL DEPENDS ${packaging_gz})

install(FILES ${RUPELO_PACKAGING_OUT}/rupelo.1.gz ${RUPELO_PACKAGING_OUT}/rupelo-render.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${RUPELO_PACKAGING_DIR}/rupelo-render.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME rupelo-render)
install(FILES ${RUPELO_PACKAGING_DIR}/io.github.rupelo.rupelo.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${RUPELO_PACKAGING_DIR}/copyright ${RUPELO_PACKAGING_OUT}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(RUPELO_PACKAGE_MAINTAINER "rupelo developers <rupelo@users.noreply.github.com>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rupelo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${RUPELO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "change the facial expression of a person in a photograph")
# The extended description, one paragraph; CPack indents it and puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "rupelo is a small desktop toy with a Japanese interface: open a picture, set
the degree between angry and smiling, drag a rectangle around the face and
watch it re-render column by column. rupelo-render does the same from the
command line for many pictures at once.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/rupelo/rupelo")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Installed under /usr whatever the build tree's own prefix: the programs find their sounds
# beside themselves (bin/../share/rupelo), so the same binaries work from either.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The libraries come from dpkg-shlibdeps (libexiv2-27, for the metadata). Packages whose
# files are only read at run time (the fonts, by name; Qt's WebP and TIFF readers and
# writers, loaded as plugins; SDL, loaded when the first sound plays; libheif, with the
# encoders x265 and aom it depends on, loaded at the first HEIC or AVIF; libavif, loaded when
# the first AVIF is decoded) are invisible to it and are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(RUPELO_PACKAGE_DATA_DEPENDS fonts-ipafont-gothic fonts-ipafont-mincho fonts-liberation2
    qt6-image-formats-plugins libsdl2-2.0-0 ${LIBHEIF_PACKAGE} ${LIBAVIF_PACKAGE})
list(JOIN RUPELO_PACKAGE_DATA_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)

if(EXISTS ${RUPELO_PACKAGING_DIR}/tests/tests.cmake)
  include(${RUPELO_PACKAGING_DIR}/tests/tests.cmake)
endif()

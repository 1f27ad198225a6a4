# The face finder: dlib's headers are compiled into the finder's own sources alone, and its
# library is linked by none of the programs: the filters and the features are our own code,
# and the detector's filters, taken apart by make_face_model (dlib's library and LAPACK), are
# compiled in from assets/faces/frontal_face.dat, so finding starts in milliseconds, not a
# second.
# Only the tool that writes that file from dlib's built-in copy, and the tests that compare
# with dlib's own search, link dlib.
find_package(dlib REQUIRED)

# The model is kept in the source tree as the sounds and the art are: generating it during
# the build would put a dlib compile and a program run on the way to the first start.
# `cmake --build build --target face_model` writes it again (commit the result). The build
# turns its bytes into a source file of its own (faces::detail::serialisedDetector()).
set(FACE_MODEL_SOURCE ${CMAKE_BINARY_DIR}/generated/face_model.cpp)
add_custom_command(OUTPUT ${FACE_MODEL_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/assets/faces/frontal_face.dat -DOUT=${FACE_MODEL_SOURCE}
          -DNAMESPACE=faces::detail -DFUNCTION=serialisedDetector -P ${CMAKE_SOURCE_DIR}/tools/embed/embed_bytes.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/assets/faces/frontal_face.dat ${CMAKE_SOURCE_DIR}/tools/embed/embed_bytes.cmake
  COMMENT "Compiling in the face detector's filters"
  VERBATIM)
# The finder's files: its entry points (facefinder.cpp), the levels and the gate (levels.cpp),
# the detector's filters and their scan of a level's parts (detector.cpp), the search in
# tiles on the pool (scan.cpp), the sightings merged into faces (sightings.cpp); search.h,
# private to them, holds what they share.
set(FACE_FINDER_SOURCES facefinder.cpp levels.cpp detector.cpp scan.cpp sightings.cpp)
list(TRANSFORM FACE_FINDER_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
add_library(rupelo_faces STATIC ${FACE_FINDER_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/facefinder.h
                                ${CMAKE_CURRENT_LIST_DIR}/search.h
                                ${CMAKE_CURRENT_LIST_DIR}/hog.cpp ${CMAKE_CURRENT_LIST_DIR}/hog.h
                                ${FACE_MODEL_SOURCE})
# Its users reach "faces/facefinder.h" through a folder that holds only this one,
# so linking the finder shows them nothing else of the source tree.
set(FACES_VIEW ${CMAKE_BINARY_DIR}/layers/faces)
file(MAKE_DIRECTORY ${FACES_VIEW})
file(CREATE_LINK ${CMAKE_CURRENT_LIST_DIR} ${FACES_VIEW}/faces SYMBOLIC)
target_include_directories(rupelo_faces PUBLIC ${FACES_VIEW})
# dlib's headers only (its include folder is the system's): nothing of its library is used.
get_target_property(DLIB_HEADERS dlib::dlib INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(rupelo_faces PRIVATE ${DLIB_HEADERS})
target_link_libraries(rupelo_faces PUBLIC Qt6::Gui)
set_target_properties(rupelo_faces PROPERTIES AUTOMOC OFF)
# dlib's templates make these the slowest files of the build by far, and they lie on the way
# to the first start: without debug information they compile in two thirds of the time.
set_source_files_properties(${FACE_FINDER_SOURCES} PROPERTIES COMPILE_OPTIONS -g0)
# The features' square roots vectorise only when they need not set errno (they never see a
# negative number).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/hog.cpp PROPERTIES COMPILE_OPTIONS -fno-math-errno)

# The generator decodes dlib's built-in copy.
add_executable(make_face_model EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/make_face_model.cpp)
target_link_libraries(make_face_model PRIVATE dlib::dlib)
add_custom_target(face_model
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:make_face_model>
          ${CMAKE_SOURCE_DIR}/assets/faces/frontal_face.dat
  DEPENDS make_face_model
  COMMENT "Writing the face detector's model into assets/faces/frontal_face.dat"
  VERBATIM)

# The finder's own test and benchmark (tests/faces/, bench/) link it; of the rest, only
# rupelo_main and rupelo-render do.
# Both compare with dlib's own detector, so they link dlib's library themselves; the
# margin's benchmark needs only the finder.
foreach(t test_facefinder bench_faces)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE rupelo_faces dlib::dlib)
  endif()
endforeach()
if(TARGET bench_face_margin)
  target_link_libraries(bench_face_margin PRIVATE rupelo_faces)
endif()
if(TARGET bench_face_margin)
  target_compile_definitions(bench_face_margin PRIVATE RUPELO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
if(TARGET bench_faces)
  target_compile_definitions(bench_faces PRIVATE RUPELO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                 RUPELO_RENDER="$<TARGET_FILE:rupelo-render>")
  add_dependencies(bench_faces rupelo-render)
endif()

# The main window's "face" is checked against rupelo-render --face.
if(TARGET test_face)
  target_compile_definitions(test_face PRIVATE RUPELO_RENDER="$<TARGET_FILE:rupelo-render>")
  add_dependencies(test_face rupelo-render)
endif()

# The main window's "face" command.
target_link_libraries(rupelo_main PUBLIC rupelo_faces)

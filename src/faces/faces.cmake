# The face finder: dlib is compiled into facefinder.cpp alone and linked only into what
# uses rupelo_faces. The detector's model is kept in dlib's serialised form
# (face_model.cpp, made by make_face_model), so finding starts in milliseconds, not a second.
find_package(dlib REQUIRED)

# The model, written out by make_face_model from dlib's built-in copy, is kept in the source
# tree as the sounds and the art are: generating it during the build would put dlib's
# slowest compile, a program run and another compile on the way to the first start.
# `cmake --build build --target face_model` writes it again (commit the result).
add_library(rupelo_faces STATIC ${CMAKE_CURRENT_LIST_DIR}/facefinder.cpp ${CMAKE_CURRENT_LIST_DIR}/facefinder.h
                                ${CMAKE_CURRENT_LIST_DIR}/hog.cpp ${CMAKE_CURRENT_LIST_DIR}/hog.h
                                ${CMAKE_CURRENT_LIST_DIR}/face_model.cpp)
# Its users reach "faces/facefinder.h" through a folder that holds only this one,
# so linking the finder shows them nothing else of the source tree.
set(FACES_VIEW ${CMAKE_BINARY_DIR}/layers/faces)
file(MAKE_DIRECTORY ${FACES_VIEW})
file(CREATE_LINK ${CMAKE_CURRENT_LIST_DIR} ${FACES_VIEW}/faces SYMBOLIC)
target_include_directories(rupelo_faces PUBLIC ${FACES_VIEW})
target_link_libraries(rupelo_faces PUBLIC Qt6::Gui dlib::dlib)
set_target_properties(rupelo_faces PROPERTIES AUTOMOC OFF)
# dlib's templates make this the slowest file of the build by far, and it lies on the way
# to the first start: without debug information it compiles in two thirds of the time.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/facefinder.cpp PROPERTIES COMPILE_OPTIONS -g0)
# The features' square roots vectorise only when they need not set errno (they never see a
# negative number).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/hog.cpp PROPERTIES COMPILE_OPTIONS -fno-math-errno)

# The generator has the finder without a model of its own (it reads dlib's built-in copy).
add_executable(make_face_model EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/make_face_model.cpp
                                                ${CMAKE_CURRENT_LIST_DIR}/facefinder.cpp ${CMAKE_CURRENT_LIST_DIR}/hog.cpp)
target_include_directories(make_face_model PRIVATE ${FACES_VIEW})
target_link_libraries(make_face_model PRIVATE Qt6::Gui dlib::dlib)
set_target_properties(make_face_model PROPERTIES AUTOMOC OFF)
add_custom_target(face_model
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:make_face_model>
          ${CMAKE_CURRENT_LIST_DIR}/face_model.cpp
  DEPENDS make_face_model
  COMMENT "Writing the face detector's model into src/faces/face_model.cpp"
  VERBATIM)

# The finder's own test and benchmark (tests/faces/, bench/) link it; of the rest, only
# rupelo_main and rupelo-render do.
foreach(t test_facefinder bench_faces bench_face_margin)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE rupelo_faces)
  endif()
endforeach()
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

# The face finder: dlib is compiled into facefinder.cpp alone and linked only into what
# uses rupelo_faces. The detector's model is written out once at build time in dlib's
# serialised form (make_face_model), so finding starts in milliseconds, not a second.
find_package(dlib REQUIRED)

add_library(rupelo_facefinder OBJECT ${CMAKE_CURRENT_LIST_DIR}/facefinder.cpp ${CMAKE_CURRENT_LIST_DIR}/facefinder.h)
# Its users reach "render/faces/facefinder.h" through a folder that holds only this one,
# so linking the finder shows them nothing else of the source tree.
set(FACES_VIEW ${CMAKE_BINARY_DIR}/layers/faces)
file(MAKE_DIRECTORY ${FACES_VIEW}/render)
file(CREATE_LINK ${CMAKE_CURRENT_LIST_DIR} ${FACES_VIEW}/render/faces SYMBOLIC)
target_include_directories(rupelo_facefinder PUBLIC ${FACES_VIEW})
target_link_libraries(rupelo_facefinder PUBLIC Qt6::Gui dlib::dlib)
set_target_properties(rupelo_facefinder PROPERTIES AUTOMOC OFF)

add_executable(make_face_model ${CMAKE_SOURCE_DIR}/tools/make_face_model.cpp)
target_link_libraries(make_face_model PRIVATE rupelo_facefinder)
set_target_properties(make_face_model PROPERTIES AUTOMOC OFF)

set(FACE_MODEL_CPP ${CMAKE_BINARY_DIR}/generated/face_model.cpp)
add_custom_command(OUTPUT ${FACE_MODEL_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:make_face_model> ${FACE_MODEL_CPP}
  DEPENDS make_face_model
  COMMENT "Writing out the face detector's model"
  VERBATIM)

add_library(rupelo_faces STATIC ${FACE_MODEL_CPP})
target_link_libraries(rupelo_faces PUBLIC rupelo_facefinder)
set_target_properties(rupelo_faces PROPERTIES AUTOMOC OFF)

# The finder's own test and benchmark (tests/render/, bench/) link it; of the rest, only
# rupelo_main and rupelo-render do.
foreach(t test_facefinder bench_faces)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE rupelo_faces)
  endif()
endforeach()
if(TARGET bench_faces)
  target_compile_definitions(bench_faces PRIVATE RUPELO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

# The main window's "face" command.
target_link_libraries(rupelo_main PUBLIC rupelo_faces)

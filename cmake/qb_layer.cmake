# qb_layer(FOLDER [EXCLUDE file.cpp...]): the static library qb_FOLDER of one
# folder of src/, from every .cpp file in it (globbed at build time, so a new
# file needs no CMake edit). Called from src/FOLDER/CMakeLists.txt, which then
# links the library to the lower layers it uses and to the external libraries
# it uses itself; scripts/check-includes names the layers. Headers are
# included by folder ("common/log.h"), so every library exports src/.
function(qb_layer folder)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(file ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  add_library(qb_${folder} STATIC ${sources})
  get_filename_component(src ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  target_include_directories(qb_${folder} PUBLIC ${src})
endfunction()

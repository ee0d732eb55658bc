# Helpers shared by every area's CMakeLists.txt.

# kor_add_tests(AREA LIBS lib... [SERIAL name...] [LONG name...]): one GoogleTest
# program per <area>/tests/*_test.cpp, labelled AREA in CTest. Test programs see the
# staged installation directory through KOR_STAGE_DIR and their fixtures through
# KOR_TEST_DATA. The programs named under SERIAL (file names without .cpp) run alone,
# with nothing else beside them; the cases of those named under LONG (a minute each, most
# of it waiting) are started first, so that none of them is left to run on its own at
# the end of a run.
function(kor_add_tests area)
  cmake_parse_arguments(ARG "" "" "LIBS;SERIAL;LONG" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_helper.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(target ${area}_${name})
    add_executable(${target} ${src} ${helpers})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      KOR_STAGE_DIR="${KOR_STAGE_DIR}"
      KOR_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      KOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    if(name IN_LIST ARG_SERIAL)
      gtest_discover_tests(${target} PROPERTIES LABELS ${area} RUN_SERIAL TRUE DISCOVERY_TIMEOUT 60)
    elseif(name IN_LIST ARG_LONG)
      gtest_discover_tests(${target} PROPERTIES LABELS ${area} COST 60 DISCOVERY_TIMEOUT 60)
    else()
      gtest_discover_tests(${target} PROPERTIES LABELS ${area} DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()

# kor_shared_library(NAME sources...): a deliverable shared library named NAME.so
# (no "lib" prefix), loaded by path at run time, installed beside the programs.
function(kor_shared_library name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so")
  install(TARGETS ${name} LIBRARY DESTINATION .)
  set_property(GLOBAL APPEND PROPERTY KOR_DELIVERABLES ${name})
endfunction()

# kor_program(NAME sources...): a deliverable program installed in the installation directory.
function(kor_program name)
  add_executable(${name} ${ARGN})
  install(TARGETS ${name} RUNTIME DESTINATION .)
  set_property(GLOBAL APPEND PROPERTY KOR_DELIVERABLES ${name})
endfunction()

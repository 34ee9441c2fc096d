# Helpers that keep every package's build file short and alike.
#
#   tevu_library(NAME SOURCES a.cc b.cc DEPS tevu_x OpenSSL::Crypto)
#   tevu_test(NAME SOURCES a_test.cc DEPS tevu_x)
#
# A library's include root is the repository root, so headers are included as
# "internal/base/errors/errors.h".
#
# Every test program's main is tevu_test_main (internal/base/testing/test_main.cc): started
# with TEVU_TEST_CHILD_ROLE set, the program runs that child role instead of its tests.

# Warnings are on in every build. They stop the build only with TEVU_WERROR, which the
# project's own presets (asan, used by the tests and CI, and fuzz) turn on; a plain configure
# leaves it off, so that a newer compiler that warns about something new still builds the tool.
set(TEVU_WARNINGS -Wall -Wextra -Wpedantic)
if(TEVU_WERROR)
  list(APPEND TEVU_WARNINGS -Werror)
endif()
# Designated initializers that leave fields at their defaults are intended.
# g++ 12 at -O3 reports false -Wrestrict positives inside libstdc++'s own string code (a plain
# s.replace(0, 1, "y") on a std::string is enough), so that family is off for g++ only.
list(APPEND TEVU_WARNINGS -Wno-missing-field-initializers $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

function(tevu_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${TEVU_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

function(tevu_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TEVU_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock tevu_test_main)
  add_test(NAME ${name} COMMAND ${name} ${TEVU_TEST_ARGS})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "TEVU_TESTDATA=${CMAKE_CURRENT_SOURCE_DIR}/testdata")
endfunction()

function(tevu_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TEVU_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TEVU_WARNINGS} -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# zv_library(NAME pkg SOURCES ... DEPS ...): one static library per package,
# named zv_<pkg>, with helper/internal as the include root ("base/error.h").
function(zv_library NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zv_${NAME} STATIC ${ARG_SOURCES})
  target_include_directories(zv_${NAME} PUBLIC ${CMAKE_SOURCE_DIR}/helper/internal)
  target_link_libraries(zv_${NAME} PUBLIC ${ARG_DEPS})
endfunction()

# zv_test(NAME name SOURCES ... DEPS ... LABELS ...): a GoogleTest program whose
# cases are discovered when ctest runs, each labelled (unit, e2e, netns, ...).
function(zv_test NAME)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${NAME} ${ARG_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # The ThreadSanitizer flavour builds and runs only the tests labelled tsan;
  # the others stay defined (so their CMake files still apply) but unbuilt.
  if(ZV_TSAN_ONLY AND NOT "tsan" IN_LIST ARG_LABELS)
    set_target_properties(${NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(NOT TARGET zv_all_tests)
    add_custom_target(zv_all_tests)
  endif()
  add_dependencies(zv_all_tests ${NAME})
  # gtest_discover_tests flattens a list of labels into separate properties,
  # so each test gets one CTest label (its kind); "tsan" only selects which
  # targets the ThreadSanitizer flavour builds, and that build has no others.
  set(kind ${ARG_LABELS})
  list(REMOVE_ITEM kind tsan)
  list(GET kind 0 kind)
  gtest_discover_tests(${NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${kind} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# zv_library(NAME pkg SOURCES ... DEPS ...): one static library per package,
# named zv_<pkg>, with helper/internal as the include root ("base/error.h").
function(zv_library NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zv_${NAME} STATIC ${ARG_SOURCES})
  target_include_directories(zv_${NAME} PUBLIC ${CMAKE_SOURCE_DIR}/helper/internal)
  target_link_libraries(zv_${NAME} PUBLIC ${ARG_DEPS})
endfunction()

# zv_testing_library(NAME pkg SOURCES ... DEPS ...): what only tests use (peers,
# fakes, builders of fixtures), kept in the package's testing/ folder and built
# as zv_<pkg>_testing; header-only when SOURCES is empty. No production target
# may link one (zv_check_testing_links fails the configure if one does).
function(zv_testing_library NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(_t zv_${NAME}_testing)
  if(ARG_SOURCES)
    add_library(${_t} STATIC ${ARG_SOURCES})
    target_include_directories(${_t} PUBLIC ${CMAKE_SOURCE_DIR}/helper/internal)
    target_link_libraries(${_t} PUBLIC ${ARG_DEPS})
  else()
    add_library(${_t} INTERFACE)
    target_include_directories(${_t} INTERFACE ${CMAKE_SOURCE_DIR}/helper/internal)
    target_link_libraries(${_t} INTERFACE ${ARG_DEPS})
  endif()
  set_target_properties(${_t} PROPERTIES ZV_TESTING ON)
endfunction()

# Collects the targets defined in DIR and below into OUT.
function(_zv_targets_below DIR OUT)
  get_property(_targets DIRECTORY ${DIR} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${DIR} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _zv_targets_below(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${OUT} ${_targets} PARENT_SCOPE)
endfunction()

# Fails the configure when a production target (anything but tests, testing
# libraries, benchmarks and the helpers of the end-to-end tests) links a
# testing library or GoogleTest, directly or through its dependencies.
function(zv_check_testing_links)
  _zv_targets_below(${CMAKE_SOURCE_DIR} _all)
  foreach(_t IN LISTS _all)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(_testing ${_t} ZV_TESTING)
    get_target_property(_test ${_t} ZV_TEST)
    get_target_property(_dir ${_t} SOURCE_DIR)
    if(_testing OR _test OR _dir MATCHES "^${CMAKE_SOURCE_DIR}/(bench|helper/tests)(/|$)" OR _t MATCHES "_test$")
      continue()
    endif()
    # Breadth-first over what the target links, each target once.
    set(_queue ${_t})
    set(_seen "")
    set(_via_${_t} ${_t})
    while(_queue)
      list(POP_FRONT _queue _cur)
      if(NOT TARGET ${_cur} OR _cur IN_LIST _seen)
        continue()
      endif()
      list(APPEND _seen ${_cur})
      get_target_property(_cur_testing ${_cur} ZV_TESTING)
      if(_cur_testing OR _cur MATCHES "^GTest::")
        message(FATAL_ERROR "production target ${_t} links the testing library ${_cur} (${_via_${_cur}})")
      endif()
      get_target_property(_cur_type ${_cur} TYPE)
      set(_links "")
      if(NOT _cur_type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(_direct ${_cur} LINK_LIBRARIES)
        if(_direct)
          list(APPEND _links ${_direct})
        endif()
      endif()
      get_target_property(_iface ${_cur} INTERFACE_LINK_LIBRARIES)
      if(_iface)
        list(APPEND _links ${_iface})
      endif()
      foreach(_l IN LISTS _links)
        # $<LINK_ONLY:x> and other generator expressions around a name.
        string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" _l "${_l}")
        if(TARGET ${_l} AND NOT _l IN_LIST _seen)
          list(APPEND _queue ${_l})
          if(NOT DEFINED _via_${_l})
            set(_via_${_l} "${_via_${_cur}} -> ${_l}")
          endif()
        endif()
      endforeach()
    endwhile()
  endforeach()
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
  set_target_properties(${NAME} PROPERTIES ZV_TEST ON)
  # Every test finds the host's file layout in one header (datadir.h).
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR}/helper/tests)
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

# zv_fuzz(NAME name SOURCES ... [DEPENDS ...] [FLAGS ...] [LINK ...] [SEEDS dir] [ARGS ...]):
# a libFuzzer target over a pure parser, and a short ctest run of it (label
# fuzz) from its seed corpus. Built by clang directly whatever the tree's
# compiler is: libFuzzer's instrumentation exists only in clang. Sources are
# relative to the calling folder; fuzzcompat supplies the std::expected that
# clang 14 cannot take from libstdc++ 12.
function(zv_fuzz NAME)
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;DEPENDS;FLAGS;LINK;ARGS" ${ARGN})
  find_program(ZV_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
  if(NOT ZV_CLANGXX)
    message(FATAL_ERROR "ZV_BUILD_FUZZ needs clang++ (scripts/setup.sh installs it)")
  endif()
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
  set(_bin ${_dir}/${NAME})
  add_custom_command(OUTPUT ${_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${ZV_CLANGXX} -std=c++2b -O1 -gline-tables-only -pthread -fsanitize=fuzzer,address,undefined
      -isystem ${CMAKE_SOURCE_DIR}/cmake/fuzzcompat -I${CMAKE_SOURCE_DIR}/helper/internal
      ${ARG_FLAGS} ${ARG_SOURCES} ${ARG_LINK} -o ${_bin}
    DEPENDS ${ARG_SOURCES} ${ARG_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/fuzzcompat/expected
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    COMMAND_EXPAND_LISTS
    COMMENT "Building libFuzzer target ${NAME} with clang")
  add_custom_target(${NAME} ALL DEPENDS ${_bin})
  # New inputs go to a scratch corpus in the build tree; the seeds stay as they are.
  set(_seeds "")
  if(ARG_SEEDS)
    set(_seeds "'${ARG_SEEDS}'")
  endif()
  string(JOIN " " _args ${ARG_ARGS})
  add_test(NAME ${NAME}
    COMMAND sh -c "mkdir -p corpus && exec '${_bin}' -max_total_time=20 -timeout=20 -rss_limit_mb=2048 ${_args} corpus ${_seeds}"
    WORKING_DIRECTORY ${_dir})
  set_tests_properties(${NAME} PROPERTIES LABELS fuzz TIMEOUT 180)
endfunction()

# zv_embed_page(HTML HEADER NAMESPACE FUNCTION): compiles a self-contained HTML page
# into the program. Generates ${CMAKE_CURRENT_BINARY_DIR}/<HTML stem>.cpp
# defining `std::string_view FUNCTION()` (declared in HEADER, in the package's
# namespace) and sets <HTML stem>_SOURCE to it. The source is only rewritten
# when the page changed, so editing nothing rebuilds nothing.
function(zv_embed_page HTML HEADER NAMESPACE FUNCTION)
  get_filename_component(_stem ${HTML} NAME_WE)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${HTML} _page)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${_stem}.cpp)
  file(WRITE ${_out}.tmp
    "// Generated from ${HTML}; edit that file.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\nnamespace {\nconstexpr std::string_view kPage = R\"zvpage(${_page})zvpage\";\n}  // namespace\n\nstd::string_view ${FUNCTION}() { return kPage; }\n\n}  // namespace ${NAMESPACE}\n")
  configure_file(${_out}.tmp ${_out} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${HTML})
  set(${_stem}_SOURCE ${_out} PARENT_SCOPE)
endfunction()

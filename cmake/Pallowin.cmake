# pallowin_package(<name>
#   [SOURCES files...]          portable sources
#   [LINUX files...]            sources for the Linux build only
#   [WINDOWS files...]          sources for the Windows builds only
#   [DEPS targets...]           what the package uses (PUBLIC)
#   [LINUX_DEPS ...] [WINDOWS_DEPS ...]
#   [TESTS files...]            *_test.cpp beside the sources: one test program
#   [LINUX_TESTS files...] [WINDOWS_TESTS files...]   test files of one platform only
#   [TEST_DEPS targets...] [LINUX_TEST_DEPS targets...]
#   [TEST_LABELS labels...]     e.g. tsan (written for ThreadSanitizer), no-asan
#   [HELPERS files...]          small programs the tests start (printArgs.cpp becomes
#                               <name>_printArgs, linked with the package; the tests
#                               find it at the macro PRINT_ARGS_PATH)
#   [TEST_HELPERS targets...]   helper programs of other packages the tests start
#                               (zulCmd_printArgs: PRINT_ARGS_PATH likewise)
#   [LINUX_ONLY]                the package is not built for Windows (devserver parts)
#   [WINE]                      also build and run the tests in the win64 build
#   [DISPLAY_TESTS])            the tests open windows: they run on an X display
#                               of their own (scripts/with-xvfb.sh)
#
# One package is one directory, one static library and one C++ namespace of the
# same name. With no sources it becomes an INTERFACE library (header only).
function(pallowin_package name)
  cmake_parse_arguments(P "LINUX_ONLY;WINE;DISPLAY_TESTS"
    "" "SOURCES;LINUX;WINDOWS;DEPS;LINUX_DEPS;WINDOWS_DEPS;TESTS;LINUX_TESTS;WINDOWS_TESTS;TEST_DEPS;LINUX_TEST_DEPS;TEST_LABELS;HELPERS;TEST_HELPERS" ${ARGN})
  if(WIN32 AND P_LINUX_ONLY)
    return()
  endif()
  set(sources ${P_SOURCES})
  set(deps ${P_DEPS})
  if(WIN32)
    list(APPEND sources ${P_WINDOWS})
    list(APPEND deps ${P_WINDOWS_DEPS})
  else()
    list(APPEND sources ${P_LINUX})
    list(APPEND deps ${P_LINUX_DEPS})
  endif()
  # devserver packages are included as "devserver/<package>/<file>.h", by
  # each other and by the tests that use them.
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/devserver/")
    list(APPEND deps pallowin_devserver_headers)
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${deps} pallowin_headers Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${deps} pallowin_headers Threads::Threads)
  endif()

  if(WIN32)
    list(APPEND P_TESTS ${P_WINDOWS_TESTS})
  else()
    list(APPEND P_TESTS ${P_LINUX_TESTS})
    list(APPEND P_TEST_DEPS ${P_LINUX_TEST_DEPS})
  endif()
  if(NOT PALLOWIN_TESTS OR NOT P_TESTS)
    return()
  endif()
  if(WIN32 AND NOT P_WINE)
    return()
  endif()
  # The thread-sanitizer build carries only the tests written for it.
  if(PALLOWIN_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST P_TEST_LABELS)
    foreach(source IN LISTS P_HELPERS)
      get_filename_component(stem ${source} NAME_WE)
      add_executable(${name}_${stem} ${source})
      target_link_libraries(${name}_${stem} PRIVATE ${name})
    endforeach()
    return()
  endif()
  set(test ${name}_test)
  add_executable(${test} ${P_TESTS})
  set_property(GLOBAL APPEND PROPERTY PALLOWIN_TEST_TARGETS ${test})
  target_link_libraries(${test} PRIVATE ${name} ${P_TEST_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${test} PRIVATE
    PALLOWIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PALLOWIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  foreach(source IN LISTS P_HELPERS)
    get_filename_component(stem ${source} NAME_WE)
    add_executable(${name}_${stem} ${source})
    target_link_libraries(${name}_${stem} PRIVATE ${name})
    list(APPEND P_TEST_HELPERS ${name}_${stem})
  endforeach()
  foreach(helper IN LISTS P_TEST_HELPERS)
    pallowin_helper_macro(${helper} macro)
    add_dependencies(${test} ${helper})
    target_compile_definitions(${test} PRIVATE ${macro}="$<TARGET_FILE:${helper}>")
  endforeach()
  set(labels unit ${P_TEST_LABELS})
  if(WIN32)
    # Starting wine costs seconds: one ctest test per program, not per case.
    if(P_DISPLAY_TESTS)
      add_test(NAME ${test} COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh
        ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${test}>)
    else()
      add_test(NAME ${test} COMMAND ${test})
    endif()
    set_tests_properties(${test} PROPERTIES LABELS "${labels}" TIMEOUT 600
      ENVIRONMENT "WINEDEBUG=-all;WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix")
  else()
    pallowin_discover_tests(${test} 300 ${labels})
  endif()
endfunction()

# pallowin_test(<name> SOURCES files... DEPS targets... [LABELS labels...]
#   [TIMEOUT seconds] [DEFINES name=value...] [PROGRAMS targets...])
# A Linux test program that is not one package's unit tests: tests against the
# kernel in network namespaces of their own (LABELS netns: needs root) and tests
# that drive the real programs from outside (PROGRAMS: built first, their paths
# given through DEFINES). Registered with the test aggregate like a package's.
function(pallowin_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;DEFINES;PROGRAMS" ${ARGN})
  if(WIN32 OR NOT PALLOWIN_TESTS)
    return()
  endif()
  if(PALLOWIN_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ${T_DEFINES}
    PALLOWIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PALLOWIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_PROGRAMS)
    add_dependencies(${name} ${T_PROGRAMS})
  endif()
  set_property(GLOBAL APPEND PROPERTY PALLOWIN_TEST_TARGETS ${name})
  pallowin_discover_tests(${name} ${T_TIMEOUT} ${T_LABELS})
endfunction()

# pallowin_discover_tests(<test> <timeout> labels...): one ctest test per case.
function(pallowin_discover_tests test timeout)
  include(GoogleTest)
  # The discovery script passes the properties through a command line and
  # three list expansions: only a separator escaped that deep keeps several
  # labels one LABELS value (unescaped, "unit;tsan" lost the tsan label).
  string(REPEAT "\\" 8 deep)
  list(JOIN ARGN "${deep};" labels)
  gtest_discover_tests(${test} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
    DISCOVERY_TIMEOUT 60)
endfunction()

# pallowin_helper_macro(<helper target> <out var>): the macro that gives a
# helper program's path to the tests: zulCmd_printArgs -> PRINT_ARGS_PATH.
function(pallowin_helper_macro helper out)
  string(REGEX REPLACE "^[^_]+_" "" stem ${helper})
  string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" stem ${stem})
  string(TOUPPER ${stem} stem)
  set(${out} ${stem}_PATH PARENT_SCOPE)
endfunction()

# pallowin_fuzz(<name> SOURCE file DEPS targets... CORPUS dir)
# A libFuzzer target in the linux-fuzz build. Its corpus directory (seeds kept
# small and committed) is replayed by the plain Linux build as a unit test.
function(pallowin_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(WIN32)
    return()
  endif()
  if(NOT F_CORPUS)
    message(FATAL_ERROR "pallowin_fuzz(${name}): CORPUS is required (the seeds the tests replay)")
  endif()
  if(PALLOWIN_FUZZ)
    add_executable(${name} ${F_SOURCE})
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY PALLOWIN_FUZZERS ${name})
  elseif(PALLOWIN_TESTS)
    # The same entry point driven over the committed seeds, so every decoder's
    # corpus is replayed on each test run.
    add_executable(${name}_replay ${F_SOURCE} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_DEPS})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${corpus})
    set_tests_properties(${name}_replay PROPERTIES LABELS "unit;fuzz-replay" TIMEOUT 300)
  endif()
endfunction()

# pallowin_bench(<name> SOURCES files... DEPS targets...): a Google Benchmark program.
function(pallowin_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(WIN32 OR NOT PALLOWIN_BENCH)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()

# Build conventions shared by every target of the project.
#
# A subsystem is one directory tree with one static library: every *.cc in
# it is library code except
#   *_unittest.cc        tests, linked into the subsystem's test executable
#                        (a test of test support too, in a test/ directory);
#   test/*.cc            test support: the subsystem's test-support library
#                        NAME_test_support, compiled once and linked by its
#                        test executable and by any other test executable
#                        that uses it (TEST_DEPS);
#   test/*_fixture.cc    one small program each, placed beside the tests;
#   test/*_dll_fixture.cc  one small DLL each, placed beside the tests and
#                        linked with a CodeView debug record (name.pdb);
#   bench/*.cc           one benchmark program each, built into bench/ (not
#                        run by the tests, except one smoke run each with
#                        --smoke, which keeps them building and running);
#   *_fuzzer.cc          fuzz targets, each made into a program with
#                        vyro_add_fuzzer (below).

# The flags that every compile of the project's sources shares, whichever
# compiler reads them (MinGW GCC here, clang for the installer image and
# for the thread-safety check): tools/cmake/compile_flags.txt.
# VYRO_COMMON_WARNINGS holds its warnings, VYRO_COMMON_DEFINITIONS its -D
# flags.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/compile_flags.txt vyro_common_flags REGEX "^-")
set(VYRO_COMMON_WARNINGS ${vyro_common_flags})
list(FILTER VYRO_COMMON_WARNINGS INCLUDE REGEX "^-W")
set(VYRO_COMMON_DEFINITIONS ${vyro_common_flags})
list(FILTER VYRO_COMMON_DEFINITIONS INCLUDE REGEX "^-D")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/compile_flags.txt)

# Warnings as errors, the Windows API in its wide form, and source locations
# relative to the source root.
function(vyro_target_defaults target)
  target_compile_options(${target} PRIVATE
    ${VYRO_COMMON_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -fno-exceptions>
    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=../../
    -fdebug-prefix-map=${CMAKE_SOURCE_DIR}/=)
  set(definitions ${VYRO_COMMON_DEFINITIONS})
  list(TRANSFORM definitions REPLACE "^-D" "")
  target_compile_definitions(${target} PRIVATE ${definitions})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# Collects a subsystem's sources below `dir`, leaving out the directories in
# EXCLUDE (relative to the source root), and fills the lists it is given.
function(vyro_collect_sources dir)
  cmake_parse_arguments(ARG "" "LIB;TESTS;SUPPORT;FIXTURES;DLL_FIXTURES;BENCHES" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS
    RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${dir}/*.cc)
  set(lib "")
  set(tests "")
  set(support "")
  set(fixtures "")
  set(dll_fixtures "")
  set(benches "")
  foreach(f IN LISTS all)
    set(skip FALSE)
    foreach(ex IN LISTS ARG_EXCLUDE)
      string(FIND "${f}" "${ex}/" pos)
      if(pos EQUAL 0)
        set(skip TRUE)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    set(path ${CMAKE_SOURCE_DIR}/${f})
    if(f MATCHES "(^|/)bench/")
      if(f MATCHES "(^|/)bench/[^/]*\\.cc$")
        list(APPEND benches ${path})
      endif()
      continue()
    endif()
    if(f MATCHES "_fuzzer\\.cc$")
      continue()
    endif()
    if(f MATCHES "/test/[^/]*_dll_fixture\\.cc$")
      list(APPEND dll_fixtures ${path})
    elseif(f MATCHES "/test/[^/]*_fixture\\.cc$")
      list(APPEND fixtures ${path})
    elseif(f MATCHES "_unittest\\.cc$")
      list(APPEND tests ${path})
    elseif(f MATCHES "/test/")
      list(APPEND support ${path})
    else()
      list(APPEND lib ${path})
    endif()
  endforeach()
  set(${ARG_LIB} ${lib} PARENT_SCOPE)
  set(${ARG_TESTS} ${tests} PARENT_SCOPE)
  set(${ARG_SUPPORT} ${support} PARENT_SCOPE)
  set(${ARG_FIXTURES} ${fixtures} PARENT_SCOPE)
  if(ARG_DLL_FIXTURES)
    set(${ARG_DLL_FIXTURES} ${dll_fixtures} PARENT_SCOPE)
  endif()
  if(ARG_BENCHES)
    set(${ARG_BENCHES} ${benches} PARENT_SCOPE)
  endif()
endfunction()

# A benchmark program in the bench directory, linked with `libs` and built
# with everything else (target vyro_benchmarks builds them all). With tests
# on, ctest runs it once with --smoke: tiny iteration counts, so that it
# keeps working, never for its figures.
set(VYRO_BENCH_DIR "${CMAKE_BINARY_DIR}/bench")
if(NOT TARGET vyro_benchmarks)
  add_custom_target(vyro_benchmarks ALL)
endif()
function(vyro_add_bench source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  vyro_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  file(MAKE_DIRECTORY ${VYRO_BENCH_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VYRO_BENCH_DIR})
  add_dependencies(vyro_benchmarks ${name})
  # Wine lacks some system DLLs that the library loads; the test-only
  # stand-ins go beside the benchmarks too.
  if(TARGET bcryptprimitives)
    add_dependencies(${name} bcryptprimitives)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:bcryptprimitives> ${VYRO_BENCH_DIR})
  endif()
  if(VYRO_BUILD_TESTS)
    add_test(NAME bench/${name} COMMAND ${name} --smoke WORKING_DIRECTORY ${VYRO_BENCH_DIR})
    set_tests_properties(bench/${name} PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# A GoogleTest executable in the tests directory, registered with ctest as
# SHARDS parallel entries, each run in a scratch directory of its own so that
# files the code under test writes (a log file, say) never land in the tree.
# MAIN is the library with main() (vyro_test_main unless given).
function(vyro_add_gtest name)
  cmake_parse_arguments(ARG "" "SHARDS;MAIN" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 4)
  endif()
  if(NOT ARG_MAIN)
    set(ARG_MAIN vyro_test_main)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  vyro_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${ARG_MAIN} GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VYRO_TEST_DIR})
  add_dependencies(${name} vyro_test_dlls)
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    set(scratch ${CMAKE_BINARY_DIR}/scratch/${name}-${i})
    file(MAKE_DIRECTORY ${scratch})
    add_test(NAME ${name}/${i} COMMAND ${name} --gtest_brief=1
      WORKING_DIRECTORY ${scratch})
    set_tests_properties(${name}/${i} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}"
      TIMEOUT 600)
  endforeach()
endfunction()

# A small program that tests start as a child process.
function(vyro_add_fixture source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  vyro_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VYRO_TEST_DIR})
endfunction()

# A small DLL that tests load, with a CodeView debug record naming
# name.pdb (the linker writes that file beside it).
function(vyro_add_dll_fixture source)
  get_filename_component(name ${source} NAME_WE)
  add_library(${name} SHARED ${source})
  vyro_target_defaults(${name})
  target_link_options(${name} PRIVATE -Wl,--pdb=${VYRO_TEST_DIR}/${name}.pdb)
  set_target_properties(${name} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${VYRO_TEST_DIR})
endfunction()

# Images whose malloc, free and operator new must be the allocator shim's:
# tools/check-runtime-imports.sh reads their import tables (a test that the
# top-level CMakeLists.txt adds once every image is known). Images of
# targets whose VYRO_RUNTIME_UNBOUND property is true are left out.
function(vyro_check_runtime_imports)
  set_property(GLOBAL APPEND PROPERTY VYRO_RUNTIME_BOUND_IMAGES ${ARGN})
endfunction()

# The subsystem rooted at `dir`: its static library `name`, its test-support
# library `name_test_support` (when it has a test/ directory), its test
# executable `name_unittests` (whose main sets up the foundation library's
# logging), its fixture programs and its benchmarks. The tests and the
# fixture programs link the test-support library (the subsystem's library
# without one); TEST_DEPS are what they link besides (another subsystem's
# `*_test_support`, say).
function(vyro_subsystem name dir)
  cmake_parse_arguments(ARG "" "SHARDS" "EXCLUDE;DEPS;TEST_DEPS;SYSTEM_LIBS" ${ARGN})
  vyro_collect_sources(${dir} EXCLUDE ${ARG_EXCLUDE}
    LIB lib TESTS tests SUPPORT support FIXTURES fixtures DLL_FIXTURES dll_fixtures
    BENCHES benches)
  add_library(${name} STATIC ${lib})
  vyro_target_defaults(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_SYSTEM_LIBS})
  set(test_libs ${name} ${ARG_TEST_DEPS})
  if(VYRO_BUILD_TESTS AND support)
    add_library(${name}_test_support STATIC ${support})
    vyro_target_defaults(${name}_test_support)
    target_link_libraries(${name}_test_support PUBLIC ${name} ${ARG_TEST_DEPS} GTest::gmock)
    set(test_libs ${name}_test_support)
  endif()
  if(VYRO_BUILD_TESTS AND tests)
    vyro_add_gtest(${name}_unittests SHARDS ${ARG_SHARDS} MAIN vyro_test_main_logging
      SOURCES ${tests} LIBS ${test_libs})
    vyro_check_runtime_imports(${name}_unittests)
    foreach(fixture IN LISTS fixtures)
      vyro_add_fixture(${fixture} LIBS ${test_libs})
      get_filename_component(fixture_target ${fixture} NAME_WE)
      vyro_check_runtime_imports(${fixture_target})
      add_dependencies(${name}_unittests ${fixture_target})
    endforeach()
    foreach(fixture IN LISTS dll_fixtures)
      vyro_add_dll_fixture(${fixture})
      get_filename_component(fixture_target ${fixture} NAME_WE)
      add_dependencies(${name}_unittests ${fixture_target})
    endforeach()
  endif()
  foreach(bench IN LISTS benches)
    vyro_add_bench(${bench} LIBS ${name})
    get_filename_component(bench_target ${bench} NAME_WE)
    vyro_check_runtime_imports(${bench_target})
  endforeach()
endfunction()

# A fuzz target: the SOURCES (one *_fuzzer.cc with LLVMFuzzerTestOneInput,
# and what it needs) linked with LIBS and the driver of testing/fuzz into
# <NAME>.exe in the tests directory. ctest runs it over its checked-in
# CORPUS directory (small seed files, relative to the calling directory),
# then for RUNS seeded mutations (default 2000) with seed SEED (default 1).
# The driver's own options: testing/fuzz/fuzz_main.cc.
function(vyro_add_fuzzer)
  cmake_parse_arguments(ARG "" "NAME;CORPUS;RUNS;SEED" "SOURCES;LIBS" ${ARGN})
  if(NOT VYRO_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_RUNS)
    set(ARG_RUNS 2000)
  endif()
  if(NOT ARG_SEED)
    set(ARG_SEED 1)
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  vyro_target_defaults(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} vyro_fuzz_main)
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VYRO_TEST_DIR})
  add_dependencies(${ARG_NAME} vyro_test_dlls)
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  # A path relative to the tests directory means the same under Wine.
  file(RELATIVE_PATH corpus ${VYRO_TEST_DIR} ${corpus})
  add_test(NAME fuzz/${ARG_NAME}
    COMMAND ${ARG_NAME} --runs=${ARG_RUNS} --seed=${ARG_SEED}
            --dump-input=${ARG_NAME}-crash-input.bin ${corpus}
    WORKING_DIRECTORY ${VYRO_TEST_DIR})
  set_tests_properties(fuzz/${ARG_NAME} PROPERTIES TIMEOUT 300)
  # The long-run bench (testing/fuzz/bench/) runs every target listed here.
  set_property(GLOBAL APPEND PROPERTY VYRO_FUZZ_TARGETS "${ARG_NAME}\t${corpus}")
endfunction()

# Writes the list of fuzz targets that the long-run bench `bench` reads from
# its own directory (bench/fuzz_targets.txt), once every target is known, and
# makes the bench depend on every target: the list holds the tests directory
# relative to the bench directory, the source root and the tests directory
# as the shell names them (for the replay commands it prints), and one line
# for each target with its corpus relative to the tests directory.
function(vyro_write_fuzz_target_list bench)
  get_property(targets GLOBAL PROPERTY VYRO_FUZZ_TARGETS)
  file(RELATIVE_PATH tests_from_bench ${VYRO_BENCH_DIR} ${VYRO_TEST_DIR})
  set(content "tests\t${tests_from_bench}\nsource\t${CMAKE_SOURCE_DIR}\ntests-shell\t${VYRO_TEST_DIR}\n")
  foreach(target IN LISTS targets)
    string(APPEND content "target\t${target}\n")
    string(REGEX REPLACE "\t.*" "" name "${target}")
    add_dependencies(${bench} ${name})
  endforeach()
  file(CONFIGURE OUTPUT ${VYRO_BENCH_DIR}/fuzz_targets.txt CONTENT "${content}" @ONLY)
endfunction()

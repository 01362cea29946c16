# Build helpers shared by every library, tool, fuzzer and benchmark.

find_package(PkgConfig REQUIRED)

set(VARKO_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough)
# -Wnull-dereference is left out: at -O2 it flags paths inside Boost.Asio that
# cannot happen.
if(VARKO_WERROR)
  list(APPEND VARKO_WARNINGS -Werror)
endif()

# Debug information: line tables only (-g1: function names and lines, enough
# for backtraces and sanitizer reports) instead of the full -g of the Debug and
# RelWithDebInfo builds. The test script uses it: at -O2, full debug
# information is about a quarter of the compile time of the coroutine-heavy
# files and makes their objects two to three times larger (at -O0, a tenth).
option(VARKO_DEBUG_LINES "Line tables only instead of full debug information" OFF)
if(VARKO_DEBUG_LINES)
  add_compile_options(-g1)
endif()

# clang 14's function-type check cannot be assembled for coroutine frames
# ("Cannot represent a difference across sections"): with clang the rest of
# UndefinedBehaviorSanitizer stays on.
set(varko_ubsan_clang_off)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(varko_ubsan_clang_off -fno-sanitize=function)
endif()
if(VARKO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined ${varko_ubsan_clang_off} -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VARKO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(VARKO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VARKO_FUZZ needs clang")
  endif()
  # Undefined behaviour aborts, so that the fuzzer reports it instead of
  # printing it and going on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined ${varko_ubsan_clang_off} -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# The fuzz targets of a sanitized build with its tests: every file carries the
# fuzzer's coverage instrumentation, the fuzz targets link libFuzzer, and their
# corpus replay tests run the fuzzers themselves. One tree then serves the
# tests and the fuzzing, instead of a second optimised build of the libraries.
if(VARKO_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT VARKO_SANITIZE OR VARKO_FUZZ)
    message(FATAL_ERROR "VARKO_LIBFUZZER needs clang and VARKO_SANITIZE, and replaces VARKO_FUZZ")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# lld links the large sanitized test binaries in a fraction of the time GNU ld
# takes. Off by default: the package's and the main job's builds keep GNU ld,
# which also refuses libraries listed in the wrong order.
option(VARKO_LLD "Link with lld" OFF)
if(VARKO_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Unity builds of the test binaries: each compiler run takes a few test files
# at once (VARKO_UNITY_BATCH), so that the outside headers (Asio, Beast,
# GoogleTest: about ten seconds with GCC) are parsed once per batch instead of
# once per file. Small batches keep the build parallel and each unit's code
# generation short. Programs, benchmarks and fuzzers are built file
# by file. A test file that cannot share a unit sets SKIP_UNITY_BUILD_INCLUSION.
option(VARKO_UNITY_TESTS "Build the test binaries a few files per compiler run" OFF)
set(VARKO_UNITY_BATCH 8 CACHE STRING "Test files per compiler run with VARKO_UNITY_TESTS")
# The same for the libraries: their files share most of their instantiations
# (Asio's coroutine machinery above all), which a unit generates once instead
# of once per file; four files of the session engine took 40% less CPU time
# compiled as one. A file that cannot share a unit sets
# SKIP_UNITY_BUILD_INCLUSION.
option(VARKO_UNITY_LIBS "Build the libraries a few files per compiler run" OFF)
set(VARKO_UNITY_LIBS_BATCH 8 CACHE STRING "Library files per compiler run with VARKO_UNITY_LIBS")

# Precompiled headers. Boost.Asio, Beast, the OpenSSL streams, spdlog and
# GoogleTest cost several seconds of parsing in every translation unit that
# includes them; one precompiled header for the libraries and programs and one
# for the tests (cmake/pch) are built once and reused by every target.
# Reuse needs the same macros in every target, so each target also takes the
# definitions those headers come with (varko_pch_flags).
# On by default with clang only: there it saves about a quarter of the CPU time
# of a file; GCC spends nearly all its time generating code for the coroutine
# templates, and loading its (300 MB) precompiled header makes small files
# slower than parsing the headers does.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(varko_pch_default ON)
else()
  set(varko_pch_default OFF)
endif()
option(VARKO_PCH "Share precompiled outside headers between targets" ${varko_pch_default})

# varko_pch_targets(): called once at the top, after the packages are found.
function(varko_pch_targets)
  if(NOT VARKO_PCH)
    return()
  endif()
  add_library(varko_pch_flags INTERFACE)
  # -pthread defines _REENTRANT; the libraries that use GLib have it anyway.
  target_compile_options(varko_pch_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-pthread>)
  # Every file that starts from the header registers Asio's OpenSSL error category.
  target_link_libraries(varko_pch_flags INTERFACE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(varko_pch_flags INTERFACE
    $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>)
  set(pch_dir ${PROJECT_SOURCE_DIR}/cmake/pch)
  add_library(varko_pch STATIC ${pch_dir}/varko_pch.cpp)
  target_link_libraries(varko_pch PRIVATE varko_pch_flags Boost::headers OpenSSL::SSL fmt::fmt spdlog::spdlog)
  target_compile_options(varko_pch PRIVATE ${VARKO_WARNINGS})
  target_precompile_headers(varko_pch PRIVATE ${pch_dir}/varko_pch.hpp)
  if(TARGET GTest::gtest)
    target_compile_definitions(varko_pch_flags INTERFACE
      $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_DEFINITIONS>)
    add_library(varko_pch_tests STATIC ${pch_dir}/varko_pch.cpp)
    target_link_libraries(varko_pch_tests PRIVATE varko_pch_flags Boost::headers OpenSSL::SSL fmt::fmt
                          spdlog::spdlog GTest::gtest GTest::gmock)
    target_compile_options(varko_pch_tests PRIVATE ${VARKO_WARNINGS})
    target_precompile_headers(varko_pch_tests PRIVATE ${pch_dir}/varko_pch_tests.hpp)
  endif()
endfunction()

# varko_use_pch(<target> [TESTS]): the target's C++ sources start from the
# shared precompiled header (TESTS: the one with GoogleTest).
function(varko_use_pch target)
  if(NOT TARGET varko_pch)
    return()
  endif()
  set(pch varko_pch)
  if("TESTS" IN_LIST ARGN AND TARGET varko_pch_tests)
    set(pch varko_pch_tests)
  endif()
  target_link_libraries(${target} PRIVATE varko_pch_flags)
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# varko_library(<target> [SUBDIR <dir>] [DEPS public deps...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
# Sources: src/*.cpp. Unit tests: tests/*_test.cpp (label "unit").
# Tests that start processes, servers or real sockets: tests/*_itest.cpp
# (label "integration"). With SUBDIR, a second target of the same folder takes
# src/<dir>/*.cpp and tests/<dir>/*; public headers stay in include/.
function(varko_library name)
  cmake_parse_arguments(ARG "" "SUBDIR" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(src_dir ${CMAKE_CURRENT_SOURCE_DIR}/src)
  set(test_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  if(ARG_SUBDIR)
    set(src_dir ${src_dir}/${ARG_SUBDIR})
    set(test_dir ${test_dir}/${ARG_SUBDIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${src_dir}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${src_dir})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${VARKO_WARNINGS})
    varko_use_pch(${name})
    if(VARKO_UNITY_LIBS)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${VARKO_UNITY_LIBS_BATCH})
      target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(VARKO_TESTS AND NOT VARKO_FUZZ)
    varko_test_binary(${name}_tests unit "${test_dir}/*_test.cpp" ${name} ${ARG_TEST_DEPS})
    varko_test_binary(${name}_itests integration "${test_dir}/*_itest.cpp" ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# varko_test_binary(<target> <label> <glob> <libs...>)
function(varko_test_binary target label pattern)
  if(NOT VARKO_TESTS OR VARKO_FUZZ)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${pattern})
  if(NOT tests)
    return()
  endif()
  add_executable(${target} ${tests})
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
  target_compile_options(${target} PRIVATE ${VARKO_WARNINGS})
  get_filename_component(dir ${pattern} DIRECTORY)
  target_compile_definitions(${target} PRIVATE VARKO_FIXTURES="${dir}/fixtures")
  varko_use_pch(${target} TESTS)
  if(VARKO_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${VARKO_UNITY_BATCH})
    # GCC takes every test file after the first of a batch for a header, and
    # warns when a template of a library is instantiated with a type of that
    # file's anonymous namespace.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()

# varko_program(<target> <sources...> DEPS ...)
function(varko_program name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${VARKO_WARNINGS})
  varko_use_pch(${name})
endfunction()

# varko_shipped(<target>...): a program of the package. In the build tree it
# lands in ${build}/bin, beside the other shipped programs and above
# ${build}/share/varko, so a build tree is laid out like an installed prefix
# and the programs find their siblings and resources the same way in both.
function(varko_shipped)
  foreach(t ${ARGN})
    set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    install(TARGETS ${t} RUNTIME DESTINATION bin)
  endforeach()
endfunction()

# varko_fuzz(<name> DEPS ...): fuzz/<name>_fuzz.cpp. With VARKO_FUZZ or
# VARKO_LIBFUZZER it is a libFuzzer binary; otherwise a plain program that
# replays its seed corpus, so that every ordinary build and test run exercises
# it. With VARKO_LIBFUZZER the libFuzzer binary replays the corpus in the tests
# (-runs=0: every seed once, then stop).
function(varko_fuzz name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(target fuzz_${name})
  if(VARKO_FUZZ OR VARKO_LIBFUZZER)
    add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    if(VARKO_LIBFUZZER AND VARKO_TESTS)
      add_test(NAME fuzz_replay.${name}
               COMMAND ${target} -runs=0 ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
      set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS unit)
    endif()
  else()
    add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp
                             ${CMAKE_CURRENT_SOURCE_DIR}/replay_main.cpp)
    if(VARKO_TESTS)
      add_test(NAME fuzz_replay.${name}
               COMMAND ${target} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
      set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS unit)
    endif()
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_compile_options(${target} PRIVATE ${VARKO_WARNINGS})
  varko_use_pch(${target})
endfunction()

# varko_bench(<name> DEPS ...): bench/<name>_bench.cpp with Google Benchmark.
function(varko_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}_bench.cpp)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_options(bench_${name} PRIVATE ${VARKO_WARNINGS})
  varko_use_pch(bench_${name})
endfunction()

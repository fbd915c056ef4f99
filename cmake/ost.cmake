# Common settings of every target of the tree.

if(OST_SANITIZE)
  add_compile_options(-fsanitize=${OST_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${OST_SANITIZE})
  if(OST_SANITIZE MATCHES "undefined")
    # Undefined behaviour ends the program with an error, so no test passes over it.
    add_compile_options(-fno-sanitize-recover=undefined)
    add_link_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# Fuzz targets (libFuzzer, clang only): every object gets the fuzzer's coverage
# instrumentation; only the fuzz programs link its runtime and main.
option(OST_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(OST_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OST_FUZZ needs clang (the linux-fuzz preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(WIN32)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 UNICODE _UNICODE)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "i686")
    # 64-bit atomics on shared memory need cmpxchg8b; SSE2 keeps them lock-free loads/stores.
    add_compile_options(-march=i686 -msse2)
  endif()
endif()

# The header-only libraries come from the host's packages. Cross builds must not see
# /usr/include as a whole, so each library folder is linked into a private include tree.
set(OST_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${OST_THIRD_PARTY_INCLUDE})
foreach(dir fmt nlohmann CLI)
  if(EXISTS /usr/include/${dir} AND NOT EXISTS ${OST_THIRD_PARTY_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${OST_THIRD_PARTY_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(ost_third_party INTERFACE)
target_include_directories(ost_third_party SYSTEM INTERFACE ${OST_THIRD_PARTY_INCLUDE})
if(CMAKE_CROSSCOMPILING)
  # No fmt library exists for the Windows targets: its compiled part is built here once.
  add_library(ost_fmt STATIC ${PROJECT_SOURCE_DIR}/third_party/fmt_library.cpp)
  target_include_directories(ost_fmt SYSTEM PUBLIC ${OST_THIRD_PARTY_INCLUDE})
  target_link_libraries(ost_third_party INTERFACE ost_fmt)
else()
  # The host's fmt library, so that fmt's own code is not compiled again in every source
  # file that formats (a few seconds each).
  find_package(fmt REQUIRED)
  target_link_libraries(ost_third_party INTERFACE fmt::fmt)
endif()

if(OST_BUILD_TESTS)
  enable_testing()
  if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
  endif()
  # mingw-w64's GNU ld takes half a minute for each test program (their thousands of
  # sections of debug code), lld about a second. The mingw compilers call their ld by
  # full path and ignore -fuse-ld, so test programs name lld in a specs file. Shipped
  # files keep GNU ld.
  if(WIN32)
    find_program(OST_LLD ld.lld)
    if(OST_LLD)
      file(WRITE ${CMAKE_BINARY_DIR}/lld.specs "*linker:\n${OST_LLD}\n\n")
      set(OST_TEST_LINK_OPTIONS -specs=${CMAKE_BINARY_DIR}/lld.specs)
    endif()
  endif()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "i686")
  enable_testing()  # no test programs, but checks of the built deliverables (export table)
endif()

# Precompiled headers (GCC builds; clang refuses rather than ignores a header compiled with
# other definitions): parsing the standard library's, fmt's and GoogleTest's headers took
# most of the compile of many sources. GCC takes a header compiled with other
# position-independence options for invalid and silently reads the text instead, so the
# sharing targets are compiled alike. ccache caches these compiles only when it may
# ignore the compiled header's time stamps.
function(ost_precompiled_headers_launcher target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()

# ost_use_test_headers(target): GoogleTest's and GoogleMock's headers, compiled once per
# build in ost_test_main and read ready-made by every test program. The test programs and
# ost_test_main are compiled with the compiler's own position-independence default
# (programs are position-independent where the compiler makes them so anyway).
function(ost_use_test_headers target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(target STREQUAL "ost_test_main")
    target_precompile_headers(ost_test_main PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  else()
    target_precompile_headers(${target} REUSE_FROM ost_test_main)
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  ost_precompiled_headers_launcher(${target})
endfunction()

# ost_share_library_headers(target ...): the static libraries of the tree (all compiled
# position-independent, none with definitions of its own) read the standard library's
# and fmt's headers most of their sources include, compiled once per build in platform.
function(ost_share_library_headers)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  foreach(target ${ARGN})
    if(NOT TARGET ${target})
      continue()
    endif()
    if(target STREQUAL "platform")
      target_precompile_headers(platform PRIVATE
        <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
        <functional> <memory> <mutex> <optional> <span> <string> <string_view>
        <system_error> <thread> <utility> <vector> <fmt/format.h>)
    else()
      target_precompile_headers(${target} REUSE_FROM platform)
    endif()
    ost_precompiled_headers_launcher(${target})
  endforeach()
endfunction()

# ost_add_test(name SOURCES ... LIBS ...): one GoogleTest program, run as one test.
# Scenarios that need a fresh process are started from inside it (test_support).
function(ost_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ost_test_main ${T_LIBS})
  ost_use_test_headers(${name})
  target_link_options(${name} PRIVATE ${OST_TEST_LINK_OPTIONS})
  ost_add_program_test(${name} TIMEOUT ${T_TIMEOUT} ARGS --gtest_color=no)
endfunction()

# ost_add_program_test(target [TIMEOUT s] [ARGS ...]): runs a test program that has its own
# main (ost_add_test's programs come through here too) as one test.
function(ost_add_program_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "ARGS" ${ARGN})
  add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
  set(timeout 300)
  if(T_TIMEOUT)
    set(timeout ${T_TIMEOUT})
  endif()
  # Programs of the modules above the driver need ostbus32.dll beside them on Windows.
  if(TARGET ostbus32)
    ost_copy_driver_library(${name})
  endif()
  # Named shared objects carry the build folder's hash too, so suites of two builds
  # (or two checkouts) can run at the same time without meeting.
  string(MD5 build_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${build_hash}" 0 8 build_hash)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
    ENVIRONMENT "OSTREL_OBJECT_PREFIX=ost-${build_hash}-${name}-;OSTREL_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# ost_add_fuzz_target(name SOURCES ... LIBS ... [INCLUDES ...] SEEDS dir [OPTIONS ...]): one
# libFuzzer program, built only with OST_FUZZ into <build>/fuzz/, with the folder of its
# seed inputs (kept in the source tree) named in <build>/fuzz/<name>.seeds and its own
# libFuzzer options in <build>/fuzz/<name>.options, both for scripts/fuzz.sh.
function(ost_add_fuzz_target name)
  if(NOT OST_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS;INCLUDES;OPTIONS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${F_INCLUDES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.seeds "${F_SEEDS}\n")
  string(REPLACE ";" "\n" options "${F_OPTIONS}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.options "${options}\n")
endfunction()

# ost_windows_deliverable(target): what every shipped i686 Windows file gets. Its debug
# information goes into <file>.debug beside it (linked by name, for debuggers), so the
# shipped file is the optimised code alone; and a check that it imports nothing the oldest
# declared Windows lacks.
function(ost_windows_deliverable target)
  if(NOT (WIN32 AND CMAKE_SYSTEM_PROCESSOR MATCHES "i686"))
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
  add_test(NAME ${target}_win32_imports
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DFILE=$<TARGET_FILE:${target}>
            -P ${PROJECT_SOURCE_DIR}/cmake/check_imports.cmake)
endfunction()

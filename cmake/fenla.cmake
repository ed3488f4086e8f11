# Helpers shared by every library of the project.

# Warnings are errors for our own code only; third-party headers come in as system headers.
# GCC 12's maybe-uninitialized fires on std::optional and std::variant moved through coroutine
# frames at -O2 where nothing is uninitialised, so it is left to -O0 builds and sanitizers.
# FENLA_WERROR is turned off only for the clang fuzzing build, whose warnings differ from GCC's.
option(FENLA_WERROR "Treat warnings in our own code as errors" ON)
option(FENLA_FUZZ "Build the fuzz targets as libFuzzer programs (clang)" OFF)
# Test files share most of what they include (GoogleTest, the fixtures, the views): compiled in
# batches they take a quarter of the CPU time. A program whose files clash when joined sets its
# UNITY_BUILD property OFF after fenla_test.
option(FENLA_UNITY_TESTS "Compile each test program's files in batches" ON)
set(FENLA_UNITY_BATCH 8 CACHE STRING "Test files compiled together in one batch")
# The large libraries too (fenla_library's UNITY): a folder's files include the same views, kits
# and stand-ins. OFF compiles each file alone, which shows an include a file lacks.
option(FENLA_UNITY_LIBS "Compile the large libraries' files in batches" ON)
function(fenla_warnings target)
  if(FENLA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter
                                           -Wno-missing-field-initializers
                                           -Wno-maybe-uninitialized)
endfunction()

# GCC's points-to analysis is most of the time spent compiling the views' and the engine's large
# functions of lambdas (a window's file: 51 s of 92, 4x faster without it) and buys them nothing
# measurable. Called by the folders of those files only: elsewhere it finds a few false
# -Warray-bounds alarms in GCC 12.
macro(fenla_skip_points_to)
  add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-fno-tree-pta>)
endmacro()

# fenla_library(name SOURCES ... DEPS ...): a static library whose headers sit under
# <dir>/<name>/ and are included as "<name>/header.h".
# UNITY n: its files compile in batches of at most n from one folder (see fenla_unity).
function(fenla_library name)
  cmake_parse_arguments(A "" "UNITY" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  fenla_warnings(${name})
  if(A_UNITY AND FENLA_UNITY_LIBS)
    # At the folder's end: its parts add files with target_sources after this call. (A deferred
    # call reads its arguments' variables when it runs, so they are spelled out here.)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL fenla_unity ${name} BY_FOLDER ${A_UNITY})")
  endif()
endfunction()

# fenla_lazy_library(name STUBS stubs.cpp PACKAGE target [LINKED linked.cpp]): the libraries of
# the imported `target` for code that links `name`, loaded on first use through the stubs in
# STUBS (see base/lazy_link.h) instead of at start; the package's headers and flags come along.
# Elsewhere than on x86-64 the package is linked as usual (with LINKED's sources, if any).
function(fenla_lazy_library name)
  cmake_parse_arguments(A "" "STUBS;PACKAGE;LINKED" "" ${ARGN})
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    add_library(${name} STATIC ${A_STUBS})
    # Read here: a package's imported target is seen only in the folder that found it.
    get_target_property(dirs ${A_PACKAGE} INTERFACE_INCLUDE_DIRECTORIES)
    if(dirs)
      target_include_directories(${name} SYSTEM PUBLIC ${dirs})
    endif()
    get_target_property(options ${A_PACKAGE} INTERFACE_COMPILE_OPTIONS)
    if(options)
      target_compile_options(${name} PUBLIC ${options})
    endif()
    target_link_libraries(${name} PUBLIC base ${CMAKE_DL_LIBS})
    fenla_warnings(${name})
  elseif(A_LINKED)
    add_library(${name} STATIC ${A_LINKED})
    target_link_libraries(${name} PUBLIC ${A_PACKAGE})
    fenla_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_PACKAGE})
  endif()
endfunction()

# fenla_unity(target [SOURCES ...] [BATCH n | BY_FOLDER n]): compiles the target's files (SOURCES,
# else all it has now) in batches, which share what they include. BY_FOLDER joins files of one
# folder only, at most n together in name order, so a file added elsewhere never changes which
# files meet.
function(fenla_unity name)
  cmake_parse_arguments(A "" "BATCH;BY_FOLDER" "SOURCES" ${ARGN})
  if(NOT A_SOURCES)
    get_target_property(A_SOURCES ${name} SOURCES)
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  # A joined file's anonymous types look to GCC like a header's, used by a type with linkage.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(A_BY_FOLDER)
    set_target_properties(${name} PROPERTIES UNITY_BUILD_MODE GROUP)
  else()
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${A_BATCH})
  endif()
  set(sources ${A_SOURCES})
  list(SORT sources)
  foreach(source ${sources})
    get_filename_component(path ${source} ABSOLUTE)
    get_source_file_property(generated ${source} TARGET_DIRECTORY ${name} GENERATED)
    if(generated OR NOT EXISTS ${path})
      # Generated during the build: compiled alone.
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    # Xlib's macros (None, Bool, Status, ...) would reach the files joined after one that
    # includes it: such a file compiles alone.
    file(STRINGS ${path} x11 REGEX "^#include <X11/" LIMIT_COUNT 1)
    if(x11)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    elseif(A_BY_FOLDER)
      get_filename_component(dir ${path} DIRECTORY)
      file(RELATIVE_PATH dir ${CMAKE_CURRENT_SOURCE_DIR} ${dir})
      string(MAKE_C_IDENTIFIER "${name}_${dir}" key)
      if(NOT DEFINED count_${key})
        set(count_${key} 0)
      endif()
      math(EXPR group "${count_${key}} / ${A_BY_FOLDER}")
      math(EXPR count_${key} "${count_${key}} + 1")
      set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES
                                  UNITY_GROUP "${key}_${group}")
    endif()
  endforeach()
endfunction()

# Test programs and their fixtures compile at -O1, which takes GCC a third less time than -O2
# over GoogleTest's and the fixtures' templates; the code under test keeps the build's own level.
set(FENLA_TEST_OPTIMIZE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)

# fenla_test(name SOURCES ... DEPS ...): one GoogleTest program registered with CTest.
# SERIAL: the program's tests run alone (real speech and other CPU-bound timing).
# TIMEOUT: seconds a test may take before CTest calls it hung (120 unless given).
function(fenla_test name)
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock fenla_test_main)
  target_compile_options(${name} PRIVATE ${FENLA_TEST_OPTIMIZE})
  fenla_warnings(${name})
  if(FENLA_UNITY_TESTS)
    fenla_unity(${name} BATCH ${FENLA_UNITY_BATCH} SOURCES ${A_SOURCES})
  endif()
  set(serial FALSE)
  if(A_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS ${name} RUN_SERIAL ${serial}
                                  ENVIRONMENT FENLA_TEST_LIMIT=${A_TIMEOUT})
endfunction()

# fenla_x_desktops(name FILTER pattern): the program's real-X tests matching `pattern` registered
# again on a desktop with a window manager and on one with a compositing manager as well, as
# "<desktop>/<test>" (the fixture reads FENLA_X_DESKTOP); the program's own registration runs
# them on a bare X server.
function(fenla_x_desktops name)
  cmake_parse_arguments(A "" "FILTER;TIMEOUT" "" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  foreach(desktop openbox openbox+xcompmgr)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${desktop}/"
                         TEST_FILTER "${A_FILTER}"
                         PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${name}"
                                    ENVIRONMENT "FENLA_TEST_LIMIT=${A_TIMEOUT};FENLA_X_DESKTOP=${desktop}")
  endforeach()
endfunction()

# Build conventions shared by every deliverable.
#
# Variants: one source set gives several libraries.
#   <name>     checked build: assertions, internal validations and debug traces compiled in
#   <name>nr   without threads: T_NO_THREADS, every thread and lock call is a stub (error 15)
#   <name>_o   optimised: T_OPTIMIZED, assertions, validations and traces compiled out
#   release    <name> itself optimised (for deliverables the layout builds without checks)
#   chk        <name>_chk, the checked build of such a deliverable, linked by its tests
# Tests link the checked build; "*_nr_test.cpp" files link the nr build, "*_o_test.cpp" the _o build.

set(QS_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wformat -Wformat-security)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QS_WARNINGS -Wshadow=local)
  if(NOT QS_SANITIZE STREQUAL "")
    # g++ 12 reports false "maybe uninitialized" inside the standard library under sanitizers.
    list(APPEND QS_WARNINGS -Wno-maybe-uninitialized)
  endif()
  # g++ 12 at -O3 reports a false overlap ("restrict") inside std::string concatenation.
  list(APPEND QS_WARNINGS -Wno-restrict)
endif()
if(QS_WERROR)
  list(APPEND QS_WARNINGS -Werror)
endif()

if(QS_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QS_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QS_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QS_SANITIZE must be '', address or thread")
endif()

# Fuzz builds (clang): every library gets coverage instrumentation, fuzz targets link libFuzzer.
if(QS_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QS_BUILD_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

# ---- installation -----------------------------------------------------------------------------
# The layout of GNUInstallDirs under CMAKE_INSTALL_PREFIX (bin/, lib/ or the multiarch
# lib/<triplet>/ for /usr, include/, share/man/, share/doc/).  An install tree is relocatable:
# programs find the libraries through the run path $ORIGIN/<bin to lib>, libraries find each other
# through $ORIGIN, and the pkg-config and CMake package files locate the tree from where they lie.
# Every deliverable installs through the helpers below, one line per program, library, header
# folder or manual page.
include(GNUInstallDirs)
file(RELATIVE_PATH QS_BIN_TO_LIB "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
set(QS_PROGRAM_RPATH "$ORIGIN/${QS_BIN_TO_LIB}")
set(QS_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/QS")

# qs_install_program(<target>...): installs programs into bin/ with the run path to the libraries.
function(qs_install_program)
  foreach(t IN LISTS ARGN)
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "${QS_PROGRAM_RPATH}")
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    set_property(GLOBAL APPEND PROPERTY QS_INSTALLED_TARGETS ${t})
  endforeach()
endfunction()

# qs_install_library(<target>...): a shared library of a program (not part of the CMake
# package), into the libdir with a versioned soname and the run path to the libraries beside it.
function(qs_install_library)
  foreach(t IN LISTS ARGN)
    set_target_properties(${t} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                          INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${t} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    set_property(GLOBAL APPEND PROPERTY QS_INSTALLED_TARGETS ${t})
  endforeach()
endfunction()

# qs_install_headers(<include dir>): the public headers of a deliverable, into include/.
function(qs_install_headers dir)
  install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()

# qs_install_pkgconfig(<library> DESCRIPTION <text> [REQUIRES <pkg>...] [PRIVATE_LIBS <flags>...])
# Writes and installs <library>.pc.  The prefix is found from the file's own place (pcfiledir), so
# the file stays right when the install tree is copied elsewhere.
function(qs_install_pkgconfig lib)
  cmake_parse_arguments(A "" "DESCRIPTION" "REQUIRES;PRIVATE_LIBS" ${ARGN})
  set(pcdir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  file(RELATIVE_PATH up "${CMAKE_INSTALL_PREFIX}/${pcdir}" "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" up "${up}")
  string(JOIN " " requires ${A_REQUIRES})
  string(JOIN " " private_libs ${A_PRIVATE_LIBS})
  set(text "prefix=\${pcfiledir}/${up}\n")
  string(APPEND text "libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\n")
  string(APPEND text "includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\n\n")
  string(APPEND text "Name: ${lib}\nDescription: ${A_DESCRIPTION}\nVersion: ${PROJECT_VERSION}\n")
  if(requires)
    string(APPEND text "Requires: ${requires}\n")
  endif()
  string(APPEND text "Libs: -L\${libdir} -l${lib}\n")
  if(private_libs)
    string(APPEND text "Libs.private: ${private_libs}\n")
  endif()
  string(APPEND text "Cflags: -I\${includedir}\n")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/pkgconfig/${lib}.pc CONTENT "${text}")
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${pcdir})
endfunction()

# qs_install_man(<page>...): manual pages written in man(7), installed by their section (the
# extension: qsserver.8 into man8/).  Each page is also checked by the test man_pages
# (scripts/check_man.sh: groff -wall and man -l render it without a warning).
function(qs_install_man)
  foreach(page IN LISTS ARGN)
    get_filename_component(abs ${page} ABSOLUTE)
    get_filename_component(ext ${abs} LAST_EXT)
    string(SUBSTRING "${ext}" 1 -1 section)
    install(FILES ${abs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    set_property(GLOBAL APPEND PROPERTY QS_MAN_PAGES ${abs})
  endforeach()
endfunction()

# qs_variant_library(<name> VARIANTS <checked|nr|o>... SOURCES ... INCLUDE <dir> [LINK <libs>...])
# LINK names base libraries; each variant links the same variant of them when it exists
# (qsipc_o links qsutil_o), else the checked one.
function(qs_variant_library name)
  cmake_parse_arguments(A "" "INCLUDE" "VARIANTS;SOURCES;LINK" ${ARGN})
  foreach(v IN LISTS A_VARIANTS)
    if(v STREQUAL "checked")
      set(t ${name})
      set(defs "")
    elseif(v STREQUAL "nr")
      set(t ${name}nr)
      set(defs T_NO_THREADS)
    elseif(v STREQUAL "o")
      set(t ${name}_o)
      set(defs T_OPTIMIZED)
    elseif(v STREQUAL "release")
      # The deliverable itself built with checks compiled out (libqsipc, libqsserver, ...).
      set(t ${name})
      set(defs T_OPTIMIZED)
    elseif(v STREQUAL "chk")
      # The checked build of such a deliverable, for the tests.
      set(t ${name}_chk)
      set(defs "")
    else()
      message(FATAL_ERROR "unknown variant ${v}")
    endif()
    add_library(${t} SHARED ${A_SOURCES})
    target_include_directories(${t} PUBLIC $<BUILD_INTERFACE:${A_INCLUDE}>
                                           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
                                    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(${t} PRIVATE ${defs})
    # A library's calls to its own functions bind inside it: no call through the PLT, and the
    # compiler may inline across them.  What the library exports stays the same (the test
    # exported_interface checks that its headers' functions are all exported).
    target_compile_options(${t} PRIVATE ${QS_WARNINGS} -fno-semantic-interposition)
    target_link_options(${t} PRIVATE -Wl,-Bsymbolic-functions)
    # A versioned soname (libqsutil.so.4), and the run path to the libraries beside it.
    set_target_properties(${t} PROPERTIES OUTPUT_NAME ${t} VERSION ${PROJECT_VERSION}
                                          SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "$ORIGIN")
    if(QS_SANITIZE STREQUAL "")
      target_link_options(${t} PRIVATE -Wl,--no-undefined)
    endif()
    foreach(dep IN LISTS A_LINK)
      set(dv "")
      if(v STREQUAL "nr" AND TARGET ${dep}nr)
        set(dv ${dep}nr)
      elseif(v STREQUAL "o" AND TARGET ${dep}_o)
        set(dv ${dep}_o)
      else()
        set(dv ${dep})
      endif()
      target_link_libraries(${t} PUBLIC ${dv})
    endforeach()
    if(NOT v STREQUAL "nr")
      target_link_libraries(${t} PUBLIC Threads::Threads)
    endif()
    # Every installed library is an imported target QS::<name> of the CMake package QS.
    install(TARGETS ${t} EXPORT QSTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    set_property(GLOBAL APPEND PROPERTY QS_INSTALLED_TARGETS ${t})
  endforeach()
endfunction()

# qs_build_installed_only(): with QS_BUILD_TESTS off, the default build makes only what is
# installed (and what that needs): every other target of the tree (tests, their programs,
# benchmarks) leaves the "all" target, so a package build compiles no test.
function(qs_build_installed_only)
  if(QS_BUILD_TESTS)
    return()
  endif()
  get_property(installed GLOBAL PROPERTY QS_INSTALLED_TARGETS)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT t IN_LIST installed AND NOT type STREQUAL "INTERFACE_LIBRARY")
        set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      endif()
    endforeach()
  endwhile()
endfunction()

# qs_add_tests(<dir> LIBS <checked lib>... [SUPPORT <lib>])
# Every <dir>/*_test.cpp becomes its own executable (the libraries keep process-wide registries,
# so each test file runs in a process of its own), discovered by CTest.  Tests whose file name
# holds "thread" or "mutex" get the label "threads" (the others "unit"): CI runs them again under
# ThreadSanitizer.
function(qs_add_tests dir)
  cmake_parse_arguments(A "" "" "LIBS;SUPPORT" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(tn ${src} NAME_WE)
    add_executable(${tn} ${src})
    target_compile_options(${tn} PRIVATE ${QS_WARNINGS})
    target_include_directories(${tn} PRIVATE ${PROJECT_SOURCE_DIR}/util/tests/support)
    set(libs "")
    foreach(l IN LISTS A_LIBS)
      if(tn MATCHES "_nr_test$" AND TARGET ${l}nr)
        list(APPEND libs ${l}nr)
      elseif(tn MATCHES "_o_test$" AND TARGET ${l}_o)
        list(APPEND libs ${l}_o)
      else()
        list(APPEND libs ${l})
      endif()
    endforeach()
    target_link_libraries(${tn} PRIVATE ${libs} ${A_SUPPORT} GTest::gtest_main GTest::gmock Threads::Threads)
    # One label per test: gtest_discover_tests flattens a list value in PROPERTIES, which
    # would make the second label a property name and lose it.
    set(label unit)
    if(tn MATCHES "thread|mutex")
      set(label threads)
    endif()
    gtest_discover_tests(${tn} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} TIMEOUT 300)
  endforeach()
endfunction()

include(GoogleTest)

# qs_add_fuzzers(<dir> LIBS <libs>...)
# Every <dir>/*_fuzz.cpp becomes a libFuzzer program when QS_BUILD_FUZZ is on; its seed corpus
# is <dir>/corpus/<name>/.  scripts/fuzz.sh runs each for a bounded time.
function(qs_add_fuzzers dir)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  if(NOT QS_BUILD_FUZZ)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  foreach(src IN LISTS fuzzers)
    get_filename_component(fn ${src} NAME_WE)
    add_executable(${fn} ${src})
    target_compile_options(${fn} PRIVATE ${QS_WARNINGS} -fsanitize=fuzzer)
    target_link_options(${fn} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${fn} PRIVATE ${A_LIBS})
    set_property(GLOBAL APPEND PROPERTY QS_FUZZERS "${fn}|${dir}/corpus/${fn}")
  endforeach()
endfunction()

# Writes the list of fuzz programs and their corpora for scripts/fuzz.sh.
function(qs_write_fuzz_list)
  get_property(list GLOBAL PROPERTY QS_FUZZERS)
  string(REPLACE ";" "\n" text "${list}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${text}\n")
endfunction()

# qs_add_benchmarks(<dir> LIBS <libs>...)
# Every <dir>/*_bench.cpp becomes a Google Benchmark program when QS_BUILD_BENCH is on.  They are
# built in CI and run by hand; they report figures and never fail a build.
function(qs_add_benchmarks dir)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  if(NOT QS_BUILD_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  file(GLOB benches CONFIGURE_DEPENDS ${dir}/*_bench.cpp)
  foreach(src IN LISTS benches)
    get_filename_component(bn ${src} NAME_WE)
    add_executable(${bn} ${src})
    target_compile_options(${bn} PRIVATE ${QS_WARNINGS})
    target_link_libraries(${bn} PRIVATE ${A_LIBS} benchmark::benchmark_main Threads::Threads)
    target_include_directories(${bn} PRIVATE ${PROJECT_SOURCE_DIR}/util/tests/support)
  endforeach()
endfunction()

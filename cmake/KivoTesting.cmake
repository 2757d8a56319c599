# kivo_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]
#               [WRAPPER cmd...] [ARGS ...])
# Builds a GoogleTest program and registers it with CTest to run under Wine in
# the build tree's prefix with the shared persistent wineserver.
# WRAPPER puts a Linux command in front (e.g. a script that starts a local
# server and then runs the program); it receives the Wine runner and the
# program as its last arguments.
# Labels: the folder's name, and "unit" unless LABELS names a suite.
# Each program also runs as NAME.heap (label "heap") with Wine's full heap checking,
# which fails on any heap complaint; HEAP_CHECK OFF leaves that run out. The
# two never run at the same time (resource lock NAME): a program is
# self-contained against other programs, not against a copy of itself using
# the same names (a debug monitor's machine-wide objects, for one).
# The environment of every test that runs Windows programs: the build's Wine
# prefix (with its persistent server), Wine's debug output off, Mono and Gecko
# never offered, where the programs and sources are, and the Python suites'
# harness (testsupport/kivo_e2e.py) on the module path.
set(KIVO_TEST_ENVIRONMENT
    "KIVO_WINEPREFIX=${KIVO_WINEPREFIX};WINEPREFIX=${KIVO_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;KIVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin;KIVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/testsupport")

# kivo_add_python_test(NAME name SCRIPT file [ARGS ...] [LABELS ...] [TIMEOUT s])
# Registers a Python script that drives Windows programs under Wine, with the
# environment above and the wine fixture; further properties (locks, serial
# runs) are set on NAME by the caller.
function(kivo_add_python_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT;TIMEOUT" "ARGS;LABELS" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${PYTHON3} ${T_SCRIPT} ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${T_TIMEOUT}
                       LABELS "${T_LABELS}" ENVIRONMENT "${KIVO_TEST_ENVIRONMENT}")
endfunction()

# Full heap checking validates the whole heap on every heap call. These
# programs make so many calls that it takes them minutes (alone, Wine 8:
# 245 s against 2 s for the fleet simulation, 108 s against 5.5 s for the
# registration tests, 87 s for TLS and the plugin lifecycle, 136 s and 24 s
# for group commit and the exchange tests, 48 s for the processes test; in the
# whole run on both platforms up to 450 s, and the end-to-end suites beside
# them then timed out): their twins check with warn+heap, the frees and
# tails of each block as it is freed. KIVO_FULL_HEAP_CHECK=1 in the
# environment gives them full checking too.
set(KIVO_LIGHT_HEAP_CHECK registration_kivo_test http_tls_test plugin_lifecycle_test fleetsim_simulation_test
    http_exchange_test logging_group_commit_test logging_processes_test)

function(kivo_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;HEAP_CHECK" "SOURCES;LIBS;LABELS;WRAPPER;ARGS;DEPENDS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kivo_program_start gmock gtest_main)
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  add_test(NAME ${T_NAME}
           COMMAND ${T_WRAPPER} ${KIVO_WINE_RUN} $<TARGET_FILE:${T_NAME}> ${T_ARGS}
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Every program carries its folder's name as a label (ctest -L logging), and
  # "unit" unless it names a suite of its own.
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  list(APPEND T_LABELS ${folder})
  set(environment "${KIVO_TEST_ENVIRONMENT}")
  set_tests_properties(${T_NAME} PROPERTIES
    FIXTURES_REQUIRED wine
    TIMEOUT ${T_TIMEOUT}
    LABELS "${T_LABELS}"
    ENVIRONMENT "${environment}")
  if(NOT DEFINED T_HEAP_CHECK OR T_HEAP_CHECK)
    set(heap_mode "")
    if(T_NAME IN_LIST KIVO_LIGHT_HEAP_CHECK)
      set(heap_mode --light)
    endif()
    add_test(NAME ${T_NAME}.heap
             COMMAND ${T_WRAPPER} ${PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/wine_heap_check.py ${heap_mode} ${KIVO_WINE_RUN}
                     $<TARGET_FILE:${T_NAME}> ${T_ARGS}
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    # Full heap checking validates the whole heap on every call: the slowest
    # programs take up to twenty times as long.
    math(EXPR heap_timeout "${T_TIMEOUT} * 2")
    set_tests_properties(${T_NAME}.heap PROPERTIES
      FIXTURES_REQUIRED wine
      TIMEOUT ${heap_timeout}
      LABELS "${T_LABELS};heap"
      ENVIRONMENT "${environment}")
    set_tests_properties(${T_NAME} ${T_NAME}.heap PROPERTIES RESOURCE_LOCK ${T_NAME})
  endif()
endfunction()

# The heap check's own reading of Wine's debug output (no Wine needed).
add_test(NAME cmake_wine_heap_check_test COMMAND ${PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/wine_heap_check_test.py)

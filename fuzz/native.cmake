# The native build of the fuzz harnesses (configure with -DKIVO_NATIVE_FUZZ=ON
# and clang, no toolchain file): the portable core's files that need only the
# standard library and the few Windows types and calls of
# testsupport/native_shim, 32-bit like the DLL, with AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer. CTest label "fuzz": each harness
# over its corpus, then for a few seconds of fuzzing.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "The native fuzz build needs clang (CXX=clang++-14)")
endif()
# The test run's fuzzing is a fixed number of inputs from a fixed seed: the
# same inputs in every run, so a result does not depend on the machine's speed
# or luck. tools/fuzz.sh NAME SECONDS explores further, from random seeds.
set(KIVO_FUZZ_RUNS 2000 CACHE STRING "Inputs of fuzzing per harness in the test run")
set(sanitizers -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_compile_options(-m32 -g -O1 -Wall -Wextra -Wno-unused-parameter -Wno-ignored-attributes ${sanitizers})
add_link_options(-m32 ${sanitizers})
add_compile_definitions(NOMINMAX UNICODE _UNICODE)

add_library(native_shim STATIC ${PROJECT_SOURCE_DIR}/testsupport/native_shim/windows_shim.cpp
            ${PROJECT_SOURCE_DIR}/fuzz/fuzz_support.cpp)
target_include_directories(native_shim PUBLIC ${PROJECT_SOURCE_DIR}/testsupport/native_shim ${PROJECT_SOURCE_DIR})
# nlohmann from a folder of its own, as in the MinGW build.
set(KIVO_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${KIVO_THIRD_PARTY_INCLUDE})
file(CREATE_LINK /usr/include/nlohmann ${KIVO_THIRD_PARTY_INCLUDE}/nlohmann SYMBOLIC)

enable_testing()
include(${PROJECT_SOURCE_DIR}/fuzz/harnesses.cmake)
foreach(entry IN LISTS KIVO_NATIVE_HARNESSES)
  string(REPLACE ":" ";" parts "${entry}")
  list(POP_FRONT parts name)
  list(TRANSFORM parts PREPEND ${PROJECT_SOURCE_DIR}/)
  add_executable(${name}_fuzz ${PROJECT_SOURCE_DIR}/fuzz/${name}_fuzz.cpp ${parts})
  target_link_libraries(${name}_fuzz PRIVATE native_shim)
  target_include_directories(${name}_fuzz SYSTEM PRIVATE ${KIVO_THIRD_PARTY_INCLUDE})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  # Over the corpus as it is in the tree, then a short run (its finds stay in the build folder).
  add_test(NAME fuzz.${name}.corpus COMMAND ${name}_fuzz -runs=0 ${corpus})
  add_test(NAME fuzz.${name}.run COMMAND ${name}_fuzz -seed=1 -runs=${KIVO_FUZZ_RUNS} -max_len=4096
                                          -print_final_stats=1 ${CMAKE_BINARY_DIR}/fuzz-work/${name} ${corpus})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  set_tests_properties(fuzz.${name}.corpus fuzz.${name}.run PROPERTIES LABELS fuzz TIMEOUT 120
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endforeach()

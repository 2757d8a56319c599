# How the shipped images are built: their start-up object and their version
# resource.
enable_language(RC)

# Hardening of every product object, tested and shipped alike: a stack
# canary in functions with arrays or address-taken locals, the checked forms
# of the string and memory functions where the size is known (libssp, linked
# statically), and one section per function and datum so that the linker
# drops what nothing references.
# KIVO_HARDENING=OFF builds without them, to measure what they cost.
option(KIVO_HARDENING "stack protector, checked string functions, dead-code removal" ON)
if(KIVO_HARDENING)
  add_compile_options(-fstack-protector-strong -ffunction-sections -fdata-sections)
  add_compile_definitions(_FORTIFY_SOURCE=2)
  # The driver links libssp only when the flag is on the link line too.
  add_link_options(-fstack-protector-strong -Wl,--gc-sections)
endif()

# The same bytes from every build of a commit, wherever it is built: the
# compilation time the banner shows (__DATE__, __TIME__) and the PE time
# stamps are the commit's time, which GCC and GNU ld take from
# SOURCE_DATE_EPOCH (the variable set by the caller wins, as for a build of
# an unpacked release without git); the source and build folders become
# /kivo and /kivo/build in the debug information and __FILE__, so a resolved
# crash address names the file as it is in the repository (the later map
# wins, so the build folder, which may lie inside the sources, comes last).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(KIVO_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE KIVO_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # A commit moves the time: configure again then.
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} rev-parse --absolute-git-dir
                  OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(EXISTS ${git_dir}/logs/HEAD)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
  endif()
endif()
set(KIVO_WITH_EPOCH)
if(KIVO_SOURCE_DATE_EPOCH)
  # objcopy writes the PE time stamp again, from the same variable.
  set(KIVO_WITH_EPOCH ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${KIVO_SOURCE_DATE_EPOCH})
  foreach(step COMPILER LINKER)
    set(CMAKE_C_${step}_LAUNCHER ${KIVO_WITH_EPOCH})
    set(CMAKE_CXX_${step}_LAUNCHER ${KIVO_WITH_EPOCH})
  endforeach()
endif()
# The sources that read the time depend on this file, so that they are
# compiled again when it moves.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/source-date-epoch.txt CONTENT "${KIVO_SOURCE_DATE_EPOCH}\n")
set(KIVO_PREFIX_MAPS -ffile-prefix-map=${PROJECT_SOURCE_DIR}=/kivo -ffile-prefix-map=${CMAKE_BINARY_DIR}=/kivo/build)
add_compile_options(${KIVO_PREFIX_MAPS})

# The frame registration of cmake/crtbegin.c, compiled into a folder of its
# own under the name the compiler driver looks for; -B makes the driver take
# it in place of libgcc's.
set(KIVO_STARTFILES_DIR ${CMAKE_BINARY_DIR}/startfiles)
separate_arguments(startfile_flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
add_custom_command(OUTPUT ${KIVO_STARTFILES_DIR}/crtbegin.o
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${KIVO_STARTFILES_DIR}
                   COMMAND ${CMAKE_C_COMPILER} ${startfile_flags} ${KIVO_PREFIX_MAPS} -O2 -c ${CMAKE_CURRENT_LIST_DIR}/crtbegin.c
                           -o ${KIVO_STARTFILES_DIR}/crtbegin.o
                   DEPENDS ${CMAKE_CURRENT_LIST_DIR}/crtbegin.c
                   COMMENT "Building the start-up object with the image's own frame registration")
add_custom_target(kivo_startfiles DEPENDS ${KIVO_STARTFILES_DIR}/crtbegin.o)

# kivo_ship_image(target FILE_NAME name DESCRIPTION text)
# Gives a shipped image its start-up object and a version resource made from
# common/product.h.
function(kivo_ship_image target)
  cmake_parse_arguments(S "" "FILE_NAME;DESCRIPTION" "" ${ARGN})
  add_dependencies(${target} kivo_startfiles)
  target_link_options(${target} PRIVATE -B${KIVO_STARTFILES_DIR}/)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KIVO_STARTFILES_DIR}/crtbegin.o)
  # NO_SEH: nothing in the image registers an SEH handler (no frame is
  # pushed on fs:0; C++ exceptions unwind through DWARF tables), so the
  # loader and x86 checkers need no SafeSEH table. Subsystem and OS version
  # 6.1: the oldest Windows the product supports, 7 SP1.
  target_link_options(${target} PRIVATE -Wl,--no-seh,--dynamicbase,--nxcompat
                      -Wl,--major-subsystem-version,6,--minor-subsystem-version,1
                      -Wl,--major-os-version,6,--minor-os-version,1)
  if(KIVO_COMPILER_FAMILY STREQUAL "clang")
    # lld writes the CodeView records into NAME.pdb beside the image and
    # names it in an RSDS record of the image's debug directory.
    target_link_options(${target} PRIVATE -Wl,--pdb=)
  else()
    # The image ships without debug sections or symbols; its DWARF lives beside
    # it in NAME.debug, which the image names in .gnu_debuglink.
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${KIVO_WITH_EPOCH} ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
                       COMMAND ${KIVO_WITH_EPOCH} ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
                               $<TARGET_FILE:${target}>
                       VERBATIM)
  endif()

  set(KIVO_RC_FILE_NAME ${S_FILE_NAME})
  set(KIVO_RC_DESCRIPTION ${S_DESCRIPTION})
  get_filename_component(KIVO_RC_INTERNAL_NAME ${S_FILE_NAME} NAME_WE)
  if(S_FILE_NAME MATCHES "[.]dll$")
    set(KIVO_RC_FILE_TYPE VFT_DLL)
  else()
    set(KIVO_RC_FILE_TYPE VFT_APP)
  endif()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

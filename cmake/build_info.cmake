# What a build was made from: the project's version and the commit of the source tree.
#
# Included from the top CMakeLists.txt, it defines the INTERFACE library `build_info`, whose
# include directory holds the generated build_info.h:
#   #define VANTREL_VERSION "1.0"          (project(VERSION))
#   #define VANTREL_COMMIT "<short hash>"  ("unknown" outside a git checkout)
# The header is written again at every build, not only when CMake configures, so that a build
# after a commit or a checkout names the new commit; it is rewritten only when its content
# changes, so an unchanged commit rebuilds nothing. build_info_configure_file() makes other
# files (the zip's README, the version resource) from the same figures, kept current the same way.
#
# Run as a script (cmake -P) it does the writing: MODE=header writes OUTPUT from the commit of
# SOURCE_DIR and VERSION; MODE=file configures INPUT into OUTPUT with @VANTREL_VERSION@,
# @VANTREL_VERSION_COMMAS@ (the version's four numbers, for a version resource) and
# @VANTREL_COMMIT@ taken from HEADER, with NEWLINE_STYLE when given.

if(CMAKE_SCRIPT_MODE_FILE)
  if(MODE STREQUAL "header")
    set(VANTREL_COMMIT unknown)
    find_package(Git QUIET)
    if(GIT_FOUND)
      # Only the sources' own checkout counts, not one that a copy of them was unpacked into.
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
                                                               --short HEAD
                      OUTPUT_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE failed ERROR_QUIET)
      string(REPLACE "\n" ";" answer "${answer}")
      list(LENGTH answer fields)
      if(NOT failed AND fields EQUAL 2)
        list(GET answer 0 top)
        list(GET answer 1 commit)
        file(REAL_PATH ${SOURCE_DIR} source)
        file(REAL_PATH ${top} top)
        if(top STREQUAL source AND commit MATCHES "^[0-9a-f]+$")
          set(VANTREL_COMMIT ${commit})
        endif()
      endif()
    endif()
    file(CONFIGURE OUTPUT ${OUTPUT} @ONLY CONTENT
         "// The version and the commit this build was made from (cmake/build_info.cmake).
#ifndef VANTREL_BUILD_INFO_H
#define VANTREL_BUILD_INFO_H
#define VANTREL_VERSION \"${VERSION}\"
#define VANTREL_COMMIT \"${VANTREL_COMMIT}\"
#endif
")
  elseif(MODE STREQUAL "file")
    file(STRINGS ${HEADER} defines REGEX "^#define VANTREL_(VERSION|COMMIT) ")
    foreach(define IN LISTS defines)
      if(define MATCHES "^#define (VANTREL_[A-Z]+) \"(.*)\"$")
        set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
      endif()
    endforeach()
    string(REPLACE "." ";" VANTREL_VERSION_COMMAS "${VANTREL_VERSION}")
    list(APPEND VANTREL_VERSION_COMMAS 0 0 0)
    list(SUBLIST VANTREL_VERSION_COMMAS 0 4 VANTREL_VERSION_COMMAS)
    list(JOIN VANTREL_VERSION_COMMAS "," VANTREL_VERSION_COMMAS)
    if(NEWLINE_STYLE)
      configure_file(${INPUT} ${OUTPUT} @ONLY NEWLINE_STYLE ${NEWLINE_STYLE})
    else()
      configure_file(${INPUT} ${OUTPUT} @ONLY)
    endif()
  endif()
  return()
endif()

set(BUILD_INFO_HEADER ${CMAKE_BINARY_DIR}/build_info/build_info.h)
set(build_info_script ${CMAKE_CURRENT_LIST_FILE})
set(build_info_header_command ${CMAKE_COMMAND} -DMODE=header -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DVERSION=${PROJECT_VERSION} -DOUTPUT=${BUILD_INFO_HEADER} -P ${build_info_script})
# Written once now, so that the header is there for tools that read the tree before a build.
execute_process(COMMAND ${build_info_header_command} COMMAND_ERROR_IS_FATAL ANY)
# A target with no output of its own runs at every build; the header is its by-product, so Ninja
# rebuilds what includes it only when the script changed it.
add_custom_target(build_info_header COMMAND ${build_info_header_command}
                  BYPRODUCTS ${BUILD_INFO_HEADER} VERBATIM)
add_library(build_info INTERFACE)
target_include_directories(build_info INTERFACE ${CMAKE_BINARY_DIR}/build_info)
add_dependencies(build_info build_info_header)

# Makes `output` from the template `input` with the build's figures (see above), again whenever
# the header changes; a target that lists `output` among its sources has it made before it.
# NEWLINE_STYLE as configure_file() takes it.
function(build_info_configure_file input output)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "NEWLINE_STYLE" "")
  get_filename_component(input ${input} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(output ${output} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DMODE=file -DHEADER=${BUILD_INFO_HEADER} -DINPUT=${input}
            -DOUTPUT=${output} -DNEWLINE_STYLE=${arg_NEWLINE_STYLE} -P ${build_info_script}
    DEPENDS ${input} ${BUILD_INFO_HEADER} ${build_info_script} VERBATIM)
endfunction()

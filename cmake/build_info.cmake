# build_info: an INTERFACE library whose include directory holds build_info.h, with the project's
# version (VANTREL_VERSION, from project(VERSION)) and the commit the build was made from
# (VANTREL_COMMIT, a short hash, or "unknown" outside a git checkout).
find_package(Git QUIET)
set(vantrel_commit unknown)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE git_commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
  if(git_result EQUAL 0 AND NOT git_commit STREQUAL "")
    set(vantrel_commit ${git_commit})
  endif()
endif()
set(build_info_dir ${CMAKE_BINARY_DIR}/build_info)
file(CONFIGURE OUTPUT ${build_info_dir}/build_info.h CONTENT
"// Made by cmake/build_info.cmake when the build is configured.
#pragma once
#define VANTREL_VERSION \"${PROJECT_VERSION}\"
#define VANTREL_COMMIT \"${vantrel_commit}\"
")
add_library(build_info INTERFACE)
target_include_directories(build_info INTERFACE ${build_info_dir})

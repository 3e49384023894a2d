# Read by cpack when it makes the Windows zips: the name of the zip with the full executables holds
# the commit they were built from, so that a developer keeps one per zip handed out and takes the
# one that matches a user's README.txt.
file(STRINGS "${CPACK_VANTREL_BUILD_INFO_HEADER}" commit_define REGEX "^#define VANTREL_COMMIT ")
string(REGEX REPLACE "^#define VANTREL_COMMIT \"(.*)\"$" "\\1" commit "${commit_define}")
set(CPACK_ARCHIVE_PROGRAM_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}")
set(CPACK_ARCHIVE_DEBUG_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}-debug-${commit}")

# Builds that reproduce byte for byte: two builds of one commit, in any two
# folders and at any two times, make the same binaries and packages.
#
# Every time a build records comes from SOURCE_DATE_EPOCH
# (https://reproducible-builds.org/specs/source-date-epoch/):
#   1. the environment's SOURCE_DATE_EPOCH, when it is set (a distribution's
#      package build sets it from its changelog);
#   2. otherwise the time of the last commit, in a git checkout;
#   3. otherwise packaging/source-date-epoch, which `git archive` fills with
#      that same commit time (.gitattributes: export-subst), so a source
#      tarball without .git still has it.
# KELMORA_SOURCE_DATE_EPOCH holds the result.  It is the time of the
# backend's build stamp, and cpack (packaging/cpack-project.cmake.in) puts it
# into the environment of the package builds, so that archive timestamps and
# rpm's build time come from it too.
#
# Paths of the source and build folders are mapped out of everything the
# compiler writes (__FILE__, debug information, and so the build ids).

set(KELMORA_SOURCE_DATE_EPOCH "")
set(epoch_from "")
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(KELMORA_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(epoch_from "the environment")
endif()
if(KELMORA_SOURCE_DATE_EPOCH STREQUAL "" AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE KELMORA_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE git_status ERROR_QUIET)
    if(NOT git_status EQUAL 0)
      set(KELMORA_SOURCE_DATE_EPOCH "")
    endif()
    set(epoch_from "the last commit")
    # A new commit changes the time: configure again when HEAD moves.
    foreach(ref "${PROJECT_SOURCE_DIR}/.git/HEAD" "${PROJECT_SOURCE_DIR}/.git/logs/HEAD")
      if(EXISTS "${ref}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ref}")
      endif()
    endforeach()
  endif()
endif()
if(KELMORA_SOURCE_DATE_EPOCH STREQUAL "")
  file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/source-date-epoch" KELMORA_SOURCE_DATE_EPOCH LIMIT_COUNT 1)
  set(epoch_from "packaging/source-date-epoch")
endif()
if(NOT KELMORA_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "No build time: set SOURCE_DATE_EPOCH (seconds since 1970), build from a git "
                      "checkout, or from a tarball made by git archive (${epoch_from} gave "
                      "'${KELMORA_SOURCE_DATE_EPOCH}')")
endif()
message(STATUS "SOURCE_DATE_EPOCH ${KELMORA_SOURCE_DATE_EPOCH}, from ${epoch_from}")

# The build stamp has the form of __DATE__ and __TIME__ ("Dec  7 2026",
# "14:05:09"), taken in UTC from that time.  string(TIMESTAMP) reads
# SOURCE_DATE_EPOCH from the environment.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${KELMORA_SOURCE_DATE_EPOCH}")
string(TIMESTAMP stamp_month "%b" UTC)
string(TIMESTAMP stamp_day "%d" UTC)
string(TIMESTAMP stamp_year "%Y" UTC)
string(TIMESTAMP KELMORA_BUILD_TIME "%H:%M:%S" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
string(REGEX REPLACE "^0" " " stamp_day "${stamp_day}")
set(KELMORA_BUILD_DATE "${stamp_month} ${stamp_day} ${stamp_year}")

# The build folder may lie inside the source folder: its map comes last, as
# the compiler takes the last map that matches.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")

# QUORVENAL_REVISION: the revision the program carries in its RCSid
# string, for ident(1) and strings(1). In a git checkout it is what
# `git describe --always --dirty` says at configure time; in a source
# tarball, which has no .git, the package version. Neither a date nor a
# host name goes in, so two builds of one revision stay the same.
set(QUORVENAL_REVISION ${PROJECT_VERSION})
find_package(Git QUIET)
# .git of this tree itself (a directory, or a file in a worktree): a
# tarball unpacked inside some other repository must not take its revision.
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  RESULT_VARIABLE git_status
                  OUTPUT_VARIABLE git_revision OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(git_status EQUAL 0 AND git_revision)
    set(QUORVENAL_REVISION ${git_revision})
  endif()
  # Every move of HEAD (commit, checkout, merge, reset) is logged here:
  # the build then configures again and the revision follows. Edits to
  # the tree alone show as -dirty at the next configure.
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path logs/HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE git_head_log OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(git_head_log)
    get_filename_component(git_head_log ${git_head_log} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    if(EXISTS ${git_head_log})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_head_log})
    endif()
  endif()
endif()
message(STATUS "quorvenal revision: ${QUORVENAL_REVISION}")

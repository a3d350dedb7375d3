# Installation of the manual page and the Debian package (CPack DEB),
# plus a source tarball (CPack TGZ). Configure with
# -DCMAKE_INSTALL_PREFIX=/usr for a package. The files only the package
# needs are in packaging/.

# Debian keeps manual pages and change logs gzipped at the highest level,
# with neither name nor time stamp in the header, so that the package is
# the same from build to build.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(quorvenal_gzip target source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# The reference, and the guide to running it under each MTA.
foreach(page quorvenal.1 quorvenal-mta.7)
  string(REGEX MATCH "[0-9]$" section ${page})
  set(page_gz ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  quorvenal_gzip(man_${page} ${CMAKE_CURRENT_SOURCE_DIR}/man/${page} ${page_gz})
  install(FILES ${page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# Debian strips the .comment and .note sections too (dh_strip): the
# compilers' version strings in them are of no use in an installed
# program. CPack installs with stripping on, as `cmake --install build
# --strip` does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorvenal\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# Debian's places for the licence of a package, its change log (a native
# package's is changelog.gz) and the lintian overrides it ships.
set(quorvenal_doc ${CMAKE_INSTALL_DATADIR}/doc/quorvenal)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE DESTINATION ${quorvenal_doc} RENAME copyright)
# The package's version is the project's: the change log must say so in
# its first entry.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^quorvenal \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${changelog_head}\", "
                      "not with an entry for version ${PROJECT_VERSION}")
endif()
set(quorvenal_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
quorvenal_gzip(quorvenal_changelog ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog
               ${quorvenal_changelog_gz})
install(FILES ${quorvenal_changelog_gz} DESTINATION ${quorvenal_doc})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quorvenal)

set(QUORVENAL_MAINTAINER "The quorvenal developers <quorvenal@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME quorvenal)
set(CPACK_PACKAGE_VENDOR "The quorvenal developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "quorvenal cleans up a posting to a mailing list. A mail transport agent
runs it from the list's alias line. It removes the headers that describe
the poster's delivery (Received:, Return-Path:, Sender:, Errors-To:,
Return-Receipt-To:, Precedence:), optionally Reply-To:, puts the list's
own X-Loop: in place of the posting's and adds Precedence: bulk and list
headers such as List-Id:. With a mailer named after --, it hands the
message on only once the whole of it is cleaned, and exits 75 on any
failure before, so that the MTA keeps the posting and tries again. With
-k it keeps what the poster's DKIM and ARC signatures cover where the From
domain enforces DMARC. The body passes through unchanged; what became of
a posting that was not handed on whole goes to the mail log.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVENAL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The C library version comes from the binary itself (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-mta | mail-transport-agent")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME quorvenal-${PROJECT_VERSION})
# Everything but version control, build trees and editor leftovers. The
# patterns are regular expressions, matched against absolute paths and
# written once more into a CMake file, hence the doubled escapes. Build
# trees are the build* directories at the top of this tree only: a checkout
# that itself lies under a directory named build... (as CI runners make
# them) must still be packed.
string(REGEX REPLACE "([][+.*()^$?|])" "\\\\\\\\\\1" quorvenal_source_re "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "^${quorvenal_source_re}/build[^/]*/" "/_CPack_Packages/"
                              "~$" "\\\\.swp$")

include(CPack)

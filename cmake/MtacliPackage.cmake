# MtacliPackage.cmake - the Debian package, built by CPack from the install
# rules (scripts/package.sh runs it).
#
# One binary package holds the plug-in, the tool, the milter (where the
# build found libmilter), the host library with its headers and the man
# pages: a mail administrator installs one thing.  The package is
# configured for prefix /usr by scripts/package.sh; binaries are stripped,
# and dependencies come from dpkg-shlibdeps (libmilter's among them, from
# bmimilter's link).  The maintainer can be set with
# -DMTACLI_PACKAGE_MAINTAINER="Name <address>".

set(MTACLI_PACKAGE_MAINTAINER "mtacli developers <mtacli-devel@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MTACLI_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MTACLI_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SpamAssassin plug-in for mail servers")
# The extended description: lines of at most 80 columns, as dpkg shows them.
set(CPACK_PACKAGE_DESCRIPTION
"libmtacli_spamassassin.so is a spam filter that a mail transfer agent loads
as a plug-in through the bmi interface. It sends every message to
SpamAssassin's daemon spamd (SPAMC/1.2 over TCP, directly or through a SOCKS5
server) and turns the answer into a verdict header line and a destination.
.
The package also holds bmicheck, a command-line host that runs message files
through the plug-in and checks a deployment (bmicheck --check), and
libmtahost, the runtime layer the plug-in takes its services from.")
if(TARGET bmimilter)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "
.
bmimilter puts the plug-in into Postfix or Sendmail as a milter: it adds the
verdict to each message as a header, and can quarantine, reject or discard
spam.")
endif()
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MTACLI_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libmtahost.so.1 is in the package itself: dpkg-shlibdeps looks there
# first, and the package's shlibs file and ldconfig trigger cover it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# dpkg runs ldconfig once for every package that ships a library in its
# path, through this trigger; CPack's own postinst and postrm call it too,
# which is redundant but harmless.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "spamd")

include(CPack)

# MtacliPackage.cmake - the Debian packages, built by CPack from the install
# components (scripts/package.sh runs it), one package per component as
# Debian splits a library and its users:
#
#   libmtahost1          the host runtime layer, with its shlibs and symbols
#   libmtahost-dev       its headers (the plug-in's public ones with them),
#                        the .so link, pkg-config and CMake package files
#   mtacli-spamassassin  the plug-in and bmicheck
#   bmimilter            the milter and its service (where libmilter is)
#
# The packages are configured for prefix /usr by scripts/package.sh;
# binaries are stripped, and dependencies come from dpkg-shlibdeps
# (libmilter's among them, from bmimilter's link) and from the packages'
# own versions.  The maintainer can be set with
# -DMTACLI_PACKAGE_MAINTAINER="Name <address>".

set(MTACLI_PACKAGE_MAINTAINER "mtacli developers <mtacli-devel@example.org>"
    CACHE STRING "Maintainer field of the Debian packages")
set(mtacli_debian ${CMAKE_CURRENT_LIST_DIR}/debian)
set(mtacli_same_version "(= ${PROJECT_VERSION})")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME ${MTACLI_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MTACLI_PACKAGE_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL host dev plugin)
if(TARGET bmimilter)
  list(APPEND CPACK_COMPONENTS_ALL milter)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MTACLI_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libmtahost.so.1 is in the build, not yet installed: dpkg-shlibdeps looks
# there, and each package that links it depends on libmtahost1 by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Descriptions: the first line is the summary; lines of at most 80 columns,
# as dpkg shows them.
set(CPACK_DEBIAN_HOST_PACKAGE_NAME libmtahost1)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_HOST_DESCRIPTION "runtime layer for mail-server plug-ins
libmtahost is the runtime a mail server offers its plug-ins: an options
reader, bounded strings, list nodes, a debug log, sockets with time-outs,
a SOCKS5 client, a TLS client and a resolver. The SpamAssassin plug-in of
mtacli-spamassassin takes its services from it.")
# The symbols file and shlibs are kept by hand, so that the library's
# interface changes only on purpose (tests/exported_symbols.sh compares
# them with the build); dpkg runs ldconfig through the trigger.
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA
    ${mtacli_debian}/libmtahost1/shlibs ${mtacli_debian}/libmtahost1/symbols ${mtacli_debian}/libmtahost1/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libmtahost-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libmtahost1 ${mtacli_same_version}")
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE_INDEPENDENT OFF)
set(CPACK_DEBIAN_DEV_DESCRIPTION "runtime layer for mail-server plug-ins - development files
libmtahost is the runtime a mail server offers its plug-ins: an options
reader, bounded strings, list nodes, a debug log, sockets with time-outs,
a SOCKS5 client and a resolver.
.
This package holds the headers (the C header mtahost.h with its C++ owners
in mtahost.hpp, and the plug-in's public bmi_spamassassin.h and .hpp), the
link to the library, a pkg-config file and a CMake package (mtahost::mtahost).")

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME ${MTACLI_PACKAGE_NAME})
set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS "libmtahost1 ${mtacli_same_version}")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SUGGESTS "spamd")
set(CPACK_DEBIAN_PLUGIN_DESCRIPTION "SpamAssassin plug-in for mail servers
libmtacli_spamassassin.so is a spam filter that a mail transfer agent loads
as a plug-in through the bmi interface. It sends every message to
SpamAssassin's daemon spamd (SPAMC/1.2 over TCP, directly or through a SOCKS5
server) and turns the answer into a verdict header line and a destination.
.
The package also holds bmicheck, a command-line host that runs message files
through the plug-in and checks a deployment (bmicheck --check).")

set(CPACK_DEBIAN_MILTER_PACKAGE_NAME bmimilter)
set(CPACK_DEBIAN_MILTER_PACKAGE_DEPENDS "${MTACLI_PACKAGE_NAME} ${mtacli_same_version}, adduser")
set(CPACK_DEBIAN_MILTER_PACKAGE_SUGGESTS "spamd, postfix | sendmail")
set(CPACK_DEBIAN_MILTER_DESCRIPTION "SpamAssassin milter for Postfix and Sendmail
bmimilter puts the SpamAssassin plug-in of mtacli-spamassassin into Postfix
or Sendmail as a milter: it adds the verdict to each message as a header, and
can quarantine, reject or discard spam.
.
It comes as a systemd service under its own system user, with its command
line in /etc/default/bmimilter and a socket in Postfix's spool; the service
is not enabled at install.")
set(CPACK_DEBIAN_MILTER_PACKAGE_CONTROL_EXTRA
    ${mtacli_debian}/bmimilter/conffiles ${mtacli_debian}/bmimilter/postinst ${mtacli_debian}/bmimilter/prerm
    ${mtacli_debian}/bmimilter/postrm)

include(CPack)

# MtacliService.cmake - bmimilter as a system service: its systemd unit,
# the unit's two helpers (the socket directory at start, the reload that
# waits for its outcome), /etc/default/bmimilter (its command line) and its
# options file /etc/bmimilter/spamassassin.options, all in the milter
# component.
#
# Off by default, as these go to the system's own places (the unit
# directory, sysconfdir) whatever the prefix; debian/rules turns
# MTACLI_INSTALL_SERVICE on for the packages, whose prefix is /usr.  The
# system user comes from debian/bmimilter.sysusers.

option(MTACLI_INSTALL_SERVICE "Install bmimilter's systemd unit and its files under sysconfdir" OFF)
set(MTACLI_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "Where bmimilter.service is installed")
set(MTACLI_SERVICE_HELPER_DIR ${CMAKE_INSTALL_FULL_LIBEXECDIR}/bmimilter)
# Installed by the bmimilter package (debian/bmimilter.README.Debian).
set(MTACLI_README_DEBIAN ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/bmimilter/README.Debian)

if(TARGET bmimilter AND MTACLI_INSTALL_SERVICE)
  configure_file(${CMAKE_SOURCE_DIR}/service/bmimilter.service.in ${CMAKE_BINARY_DIR}/service/bmimilter.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/service/bmimilter.service DESTINATION ${MTACLI_SYSTEMD_UNIT_DIR} COMPONENT milter)
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/service/bmimilter-socket-dir ${CMAKE_SOURCE_DIR}/service/bmimilter-reload
          DESTINATION ${MTACLI_SERVICE_HELPER_DIR} COMPONENT milter)
  install(FILES ${CMAKE_SOURCE_DIR}/service/bmimilter.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
          RENAME bmimilter COMPONENT milter)
  install(FILES ${CMAKE_SOURCE_DIR}/service/bmimilter.options DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/bmimilter
          RENAME spamassassin.options COMPONENT milter)
endif()

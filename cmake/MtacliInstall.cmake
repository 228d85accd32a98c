# MtacliInstall.cmake - what `cmake --install` puts where, under any prefix.
#
# Each file belongs to one install component, and each component is one
# Debian package (debian/<package>.install takes its files):
#
#   host    <libdir>/libmtahost.so.1*             the host runtime layer
#   dev     <libdir>/libmtahost.so, include/mtahost.h(.hpp), include/bmi_spamassassin.h(.hpp),
#           <libdir>/pkgconfig/mtahost.pc, <libdir>/cmake/mtahost/  (mtahost::mtahost)
#   plugin  <libdir>/mtacli/libmtacli_spamassassin.so, bin/bmicheck, share/man/man1/bmicheck.1.gz,
#           share/man/man5/mtacli-spamassassin.options.5.gz, the example options file
#   milter  sbin/bmimilter, share/man/man8/bmimilter.8.gz, and for the service
#           (MtacliService.cmake) its systemd unit, /etc/default/bmimilter and
#           its options file under /etc/bmimilter (where libmilter is)
#
# debhelper gives every package share/doc/<package>/ with the copyright
# and changelog (debian/).
#
# The plug-in is a module that hosts dlopen by path, not a library anyone
# links against: it lives in a directory of its own under libdir, out of
# the linker's and ldconfig's search path, and has no SONAME or version
# links (a mail server names the file, never "libmtacli_spamassassin.so.1").
# libmtahost is linked, so it gets a SONAME and sits in libdir itself.
#
# Every installed binary finds libmtahost through an $ORIGIN-relative
# RUNPATH, and bmicheck and bmimilter find the plug-in relative to their
# own path, so the tree works under any prefix and after it is moved as a
# whole.  The example
# options file goes with the documentation: installing never writes a live
# configuration.

set(MTACLI_PACKAGE_NAME mtacli-spamassassin)
set(MTACLI_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MTACLI_PACKAGE_NAME})
set(MTACLI_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/mtacli)
set(MTACLI_PLUGIN_FILE libmtacli_spamassassin.so)

# The same places as paths relative to the bin directory, for the kit's
# look-up of the plug-in and for the RUNPATHs.
file(RELATIVE_PATH mtacli_bin_to_plugin_dir ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${MTACLI_PLUGIN_DIR})
file(RELATIVE_PATH mtacli_bin_to_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH mtacli_plugin_dir_to_libdir ${CMAKE_INSTALL_PREFIX}/${MTACLI_PLUGIN_DIR}
     ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH mtacli_build_bin_to_plugin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
     ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/${MTACLI_PLUGIN_FILE})
foreach(relative mtacli_bin_to_plugin_dir mtacli_bin_to_libdir mtacli_plugin_dir_to_libdir)
  string(REGEX REPLACE "/$" "" ${relative} "${${relative}}")
endforeach()
set(MTACLI_RELATIVE_PLUGIN ${mtacli_bin_to_plugin_dir}/${MTACLI_PLUGIN_FILE})

# bmimilter is a daemon and goes to sbin.  It looks for its plug-in with
# the host kit's code, whose places are relative to bin (compiled into
# hostkit_core), so sbin must lie as deep under the prefix as bin does;
# with GNUInstallDirs' defaults it does.
if(TARGET bmimilter)
  file(RELATIVE_PATH mtacli_sbin_to_plugin_dir ${CMAKE_INSTALL_FULL_SBINDIR} ${CMAKE_INSTALL_PREFIX}/${MTACLI_PLUGIN_DIR})
  file(RELATIVE_PATH mtacli_sbin_to_libdir ${CMAKE_INSTALL_FULL_SBINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  foreach(relative mtacli_sbin_to_plugin_dir mtacli_sbin_to_libdir)
    string(REGEX REPLACE "/$" "" ${relative} "${${relative}}")
  endforeach()
  if(NOT mtacli_sbin_to_plugin_dir STREQUAL mtacli_bin_to_plugin_dir)
    message(FATAL_ERROR "bmimilter in ${CMAKE_INSTALL_FULL_SBINDIR} would look for its plug-in at "
                        "${mtacli_bin_to_plugin_dir}, but it is at ${mtacli_sbin_to_plugin_dir} from there: "
                        "give CMAKE_INSTALL_SBINDIR the same depth under the prefix as CMAKE_INSTALL_BINDIR")
  endif()
  set_target_properties(bmimilter PROPERTIES INSTALL_RPATH "$ORIGIN/${mtacli_sbin_to_libdir}")
  install(TARGETS bmimilter RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT milter)
endif()
set(MTACLI_INSTALLED_PLUGIN ${CMAKE_INSTALL_PREFIX}/${MTACLI_PLUGIN_DIR}/${MTACLI_PLUGIN_FILE})
set(MTACLI_INSTALLED_EXAMPLE ${CMAKE_INSTALL_PREFIX}/${MTACLI_DOCDIR}/examples/spamassassin.options)

target_compile_definitions(hostkit_core PRIVATE
  HOSTKIT_PLUGIN_INSTALLED_FROM_BINDIR="${MTACLI_RELATIVE_PLUGIN}"
  HOSTKIT_PLUGIN_BUILT_FROM_BINDIR="${mtacli_build_bin_to_plugin}"
  HOSTKIT_PLUGIN_INSTALLED="${MTACLI_INSTALLED_PLUGIN}")

set_target_properties(mtahost PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(bmicheck PROPERTIES INSTALL_RPATH "$ORIGIN/${mtacli_bin_to_libdir}")
set_target_properties(mtacli_spamassassin PROPERTIES INSTALL_RPATH "$ORIGIN/${mtacli_plugin_dir_to_libdir}")

install(TARGETS bmicheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plugin)
install(TARGETS mtacli_spamassassin LIBRARY DESTINATION ${MTACLI_PLUGIN_DIR} COMPONENT plugin)
install(TARGETS mtahost EXPORT mtahostTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT host NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/host/include/mtahost.h ${CMAKE_SOURCE_DIR}/host/include/mtahost.hpp
              ${CMAKE_SOURCE_DIR}/mtacli/include/bmi_spamassassin.h ${CMAKE_SOURCE_DIR}/mtacli/include/bmi_spamassassin.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# pkg-config: the paths are the prefix's own, so that pkg-config prints
# them as they are (and drops the system ones); a tree moved elsewhere is
# asked with pkg-config --define-prefix.
configure_file(${CMAKE_CURRENT_LIST_DIR}/mtahost.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/mtahost.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/mtahost.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

include(CMakePackageConfigHelpers)
set(mtacli_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/mtahost)
install(EXPORT mtahostTargets NAMESPACE mtahost:: DESTINATION ${mtacli_cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/mtahostConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/mtahostConfig.cmake INSTALL_DESTINATION ${mtacli_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/mtahostConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/mtahostConfig.cmake ${CMAKE_BINARY_DIR}/cmake/mtahostConfigVersion.cmake
  DESTINATION ${mtacli_cmake_dir} COMPONENT dev)

# Man pages name the installed plug-in, so they are configured for the
# prefix; they are compressed reproducibly (no name, no
# time stamp in the gzip header), as Debian wants them.
find_program(MTACLI_GZIP gzip REQUIRED)
set(MTACLI_MAN_PAGES bmicheck.1 mtacli-spamassassin.options.5)
if(TARGET bmimilter)
  list(APPEND MTACLI_MAN_PAGES bmimilter.8)
endif()
set(MTACLI_CONFIGURED_MAN_DIR ${CMAKE_BINARY_DIR}/doc/man)
set(mtacli_compressed_docs "")
function(mtacli_compress source target)
  add_custom_command(OUTPUT ${target}
    COMMAND ${MTACLI_GZIP} -9nc ${source} > ${target}
    DEPENDS ${source} VERBATIM)
  set(mtacli_compressed_docs ${mtacli_compressed_docs} ${target} PARENT_SCOPE)
endfunction()
foreach(page IN LISTS MTACLI_MAN_PAGES)
  configure_file(${CMAKE_SOURCE_DIR}/doc/man/${page}.in ${MTACLI_CONFIGURED_MAN_DIR}/${page} @ONLY)
  mtacli_compress(${MTACLI_CONFIGURED_MAN_DIR}/${page} ${MTACLI_CONFIGURED_MAN_DIR}/${page}.gz)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  set(component plugin)
  if(page STREQUAL "bmimilter.8")
    set(component milter)
  endif()
  install(FILES ${MTACLI_CONFIGURED_MAN_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endforeach()

# The Debian changelog's newest entry must be this version, or the packages
# would carry a history that does not match them.  A "+" suffix is a
# rebuild of the same code (a stable update's +deb12u1, a test's own).
file(STRINGS ${CMAKE_SOURCE_DIR}/debian/changelog mtacli_changelog_head LIMIT_COUNT 1)
if(NOT mtacli_changelog_head MATCHES "^${MTACLI_PACKAGE_NAME} \\(${PROJECT_VERSION}(\\+[^)]*)?\\) ")
  message(FATAL_ERROR "debian/changelog starts with \"${mtacli_changelog_head}\": "
                      "add an entry for ${MTACLI_PACKAGE_NAME} ${PROJECT_VERSION} first")
endif()
add_custom_target(mtacli_docs ALL DEPENDS ${mtacli_compressed_docs})

install(FILES ${CMAKE_SOURCE_DIR}/examples/spamassassin.options DESTINATION ${MTACLI_DOCDIR}/examples
        COMPONENT plugin)

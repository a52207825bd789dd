# The Debian packages (scripts/package runs cpack): `vexa` with everything of the
# 64-bit system, and `vexa-wow64` (i386) with the 32-bit library, built from the
# same install rules (components vexa and wow64). Configure with
# -DCMAKE_INSTALL_PREFIX=/usr for them.
set(VEXA_PACKAGE_MAINTAINER "QORNET host stack developers <qornet@morvane-qornet.example>"
  CACHE STRING "Maintainer of the Debian packages")

# Documentation every Debian package carries: copyright and a compressed changelog.
set(VEXA_CHANGELOG ${CMAKE_BINARY_DIR}/install/changelog)
string(TIMESTAMP VEXA_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
foreach(component vexa wow64)
  if(component STREQUAL "vexa")
    set(package vexa)
  else()
    set(package vexa-wow64)
  endif()
  file(WRITE ${VEXA_CHANGELOG}-${package}
    "${package} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION} of the QORNET host stack.\n\n"
    " -- ${VEXA_PACKAGE_MAINTAINER}  ${VEXA_CHANGELOG_DATE}\n")
  add_custom_command(OUTPUT ${VEXA_CHANGELOG}-${package}.gz
    COMMAND gzip -9n -c ${VEXA_CHANGELOG}-${package} > ${VEXA_CHANGELOG}-${package}.gz
    DEPENDS ${VEXA_CHANGELOG}-${package} VERBATIM)
  list(APPEND vexa_changelogs ${VEXA_CHANGELOG}-${package}.gz)
  install(FILES ${VEXA_CHANGELOG}-${package}.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    RENAME changelog.gz COMPONENT ${component})
  install(FILES ${CMAKE_SOURCE_DIR}/dist/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
add_custom_target(vexa_changelogs ALL DEPENDS ${vexa_changelogs})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa)
set(CPACK_PACKAGE_VENDOR MorvaneQORNET)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VEXA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(TARGET vexa_i386)
  set(CPACK_COMPONENTS_ALL vexa wow64)
else()
  set(CPACK_COMPONENTS_ALL vexa)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# libvexa.so.1 and libvexawindow.so.1: a shlibs file and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_VEXA_PACKAGE_NAME vexa)
set(CPACK_COMPONENT_VEXA_DESCRIPTION "host software of the MorvaneQORNET PCI field-bus master board
The device host vexa-devhost (a user-space driver of the board, run as the
service vexa-devhost), the application library libvexa (vexa.h), the
command-line client qor and the maintenance tools of the board. Without a
board the host runs simulated boards. Members of the group vexa may use the
boards.")
set(CPACK_DEBIAN_VEXA_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/vexa)
set(CPACK_DEBIAN_VEXA_PACKAGE_DEPENDS "adduser, python3")
set(CPACK_DEBIAN_VEXA_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/dist/debian/postinst
  ${CMAKE_SOURCE_DIR}/dist/debian/prerm
  ${CMAKE_SOURCE_DIR}/dist/debian/postrm
  ${CMAKE_SOURCE_DIR}/dist/debian/conffiles
  ${CMAKE_SOURCE_DIR}/dist/debian/triggers)
set(CPACK_DEBIAN_VEXA_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_WOW64_PACKAGE_NAME vexa-wow64)
set(CPACK_DEBIAN_WOW64_PACKAGE_ARCHITECTURE i386)
set(CPACK_COMPONENT_WOW64_DESCRIPTION "32-bit library of the MorvaneQORNET PCI field-bus master board
libvexa for 32-bit programs (and vexa.dll in the system root's SysWOW64),
talking to the 64-bit device host of the package vexa.")
set(CPACK_DEBIAN_WOW64_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libsqlite3-0 (>= 3.7.15), libstdc++6 (>= 12)")
set(CPACK_DEBIAN_WOW64_PACKAGE_ENHANCES vexa)
set(CPACK_DEBIAN_WOW64_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/dist/debian/triggers)

include(CPack)

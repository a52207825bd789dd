# Where `cmake --install` and the Debian package put things (GNUInstallDirs).
#
# Programs go to <prefix>/bin, libvexa.so and libvexawindow.so to <prefix>/<libdir>,
# the headers to <prefix>/include. The system root lives in the state directory:
# <prefix>/var/lib/vexa/root, and /var/lib/vexa/root for a /usr install; the
# configuration in <prefix>/etc/vexa (/etc/vexa). Installed programs and libraries
# find the root from their own place (platform/win32/root.h), so the destinations
# below stay relative to the prefix chosen at install time, except where the
# prefix is /usr, whose state and configuration live outside it.
include(GNUInstallDirs)

set(VEXA_INSTALL_ROOT_SUBPATH ${CMAKE_INSTALL_LOCALSTATEDIR}/lib/vexa/root)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(VEXA_INSTALL_ROOT /${VEXA_INSTALL_ROOT_SUBPATH})
  set(VEXA_INSTALL_CONFDIR /${CMAKE_INSTALL_SYSCONFDIR}/vexa)
else()
  set(VEXA_INSTALL_ROOT ${VEXA_INSTALL_ROOT_SUBPATH})
  set(VEXA_INSTALL_CONFDIR ${CMAKE_INSTALL_SYSCONFDIR}/vexa)
endif()
# The group whose members may use the boards of an installed host.
set(VEXA_GROUP vexa CACHE STRING "Group of the users who may open the boards of the installed host")

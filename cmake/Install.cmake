# cmake --install: the Linux layout of cmake/InstallLayout.cmake.
#
#   <prefix>/bin                      qor, vexa-devhost, vexa-reg, vexa-version, the tools
#   <prefix>/<libdir>                 libvexa.so.1, libvexawindow.so.1 (+ linker names)
#   <prefix>/<libdir>/vexa            libvexakernel.so (the host's and the driver's, private)
#   <prefix>/<libdir>/pkgconfig       vexa.pc
#   <prefix>/<libdir>/cmake/vexa      find_package(vexa): the imported target vexa::vexa
#   <prefix>/include                  vexa.h, vexa_window.h
#   <state>/lib/vexa/root             the system root (Windows/System32, SysWOW64)
#   <conf>/vexa/devhost.conf          the installed host's boards
#   <prefix>/lib/systemd/system       vexa-devhost.service
#   <prefix>/lib/udev/rules.d         60-vexa.rules
#   <prefix>/share/man                the programs' pages, made from their --help
#   <prefix>/share/bash-completion    qor's completion
# The 32-bit library installs from the 32-bit build (cmake/InstallI386.cmake) into
# <prefix>/lib/i386-linux-gnu and the root's SysWOW64, as component wow64.
#
# Installed modules find their libraries by RUNPATH relative to their own place
# ($ORIGIN), except under /usr, where the public libraries are on the system path
# and only the private directory is named.
set(VEXA_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/vexa)

# vexa_install_rpath(<target> <destination> [PUBLIC] [PRIVATE] [ORIGIN])
#   PUBLIC: needs <libdir>; PRIVATE: needs the private directory; ORIGIN: the
#   module's own directory (a program in the root beside vexa.dll).
function(vexa_install_rpath target destination)
  cmake_parse_arguments(R "PUBLIC;PRIVATE;ORIGIN" "" "" ${ARGN})
  set(paths)
  if(R_ORIGIN)
    list(APPEND paths "$ORIGIN")
  endif()
  set(wanted)
  if(R_PUBLIC AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    list(APPEND wanted ${CMAKE_INSTALL_LIBDIR})
  endif()
  if(R_PRIVATE)
    list(APPEND wanted ${VEXA_INSTALL_PRIVATE_LIBDIR})
  endif()
  foreach(dir ${wanted})
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      list(APPEND paths /usr/${dir})
    else()
      # Both relative to the prefix: the relation holds wherever it is installed.
      if(IS_ABSOLUTE ${destination})
        message(FATAL_ERROR "relative destination expected for ${target}: ${destination}")
      endif()
      file(RELATIVE_PATH rel /prefix/${destination} /prefix/${dir})
      list(APPEND paths "$ORIGIN/${rel}")
    endif()
  endforeach()
  list(JOIN paths ":" joined)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${joined}")
endfunction()

# Programs on the PATH (tools that are not built yet are skipped).
foreach(program qor vexa-devhost vexa-reg vexa-version VexaInitSet VexaDiag vexa-devmgr vexa-mqtt)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vexa)
    vexa_install_rpath(${program} ${CMAKE_INSTALL_BINDIR} PUBLIC PRIVATE)
  endif()
endforeach()

# The libraries.
install(TARGETS vexa vexa_window
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT vexa NAMELINK_COMPONENT vexa)
vexa_install_rpath(vexa ${CMAKE_INSTALL_LIBDIR} PUBLIC)
install(TARGETS vexakernel LIBRARY DESTINATION ${VEXA_INSTALL_PRIVATE_LIBDIR} COMPONENT vexa)
install(FILES ${CMAKE_SOURCE_DIR}/dll/vexa.h ${CMAKE_SOURCE_DIR}/platform/win32/vexa_window.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT vexa)

# The system root: what build/root holds, from the targets (so that their
# RUNPATH is the installed one).
set(VEXA_INSTALL_SYSTEM32 ${VEXA_INSTALL_ROOT}/Windows/System32)
install(TARGETS vexa_dll LIBRARY DESTINATION ${VEXA_INSTALL_SYSTEM32} COMPONENT vexa)
vexa_install_rpath(vexa_dll ${VEXA_INSTALL_SYSTEM32} PUBLIC)
install(TARGETS vexa_sys LIBRARY DESTINATION ${VEXA_INSTALL_SYSTEM32}/drivers COMPONENT vexa)
vexa_install_rpath(vexa_sys ${VEXA_INSTALL_SYSTEM32}/drivers PRIVATE)
foreach(program VexaInitSet_root VexaDiag_root)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${VEXA_INSTALL_SYSTEM32} COMPONENT vexa)
    vexa_install_rpath(${program} ${VEXA_INSTALL_SYSTEM32} ORIGIN PUBLIC)
  endif()
endforeach()
foreach(module vexapp32)
  if(TARGET ${module})
    install(TARGETS ${module} LIBRARY DESTINATION ${VEXA_INSTALL_SYSTEM32} COMPONENT vexa)
    vexa_install_rpath(${module} ${VEXA_INSTALL_SYSTEM32} ORIGIN PUBLIC)
  endif()
endforeach()
install(FILES ${VEXA_MODEL_TABLE_SOURCE} DESTINATION ${VEXA_INSTALL_SYSTEM32}
  RENAME vexamodels.json COMPONENT vexa)
install(DIRECTORY DESTINATION ${VEXA_INSTALL_ROOT}/Windows/SysWOW64 COMPONENT vexa)

# pkg-config and find_package(vexa), both relocatable (found from their own place).
file(RELATIVE_PATH VEXA_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
set(VEXA_PC_PREFIX "\${pcfiledir}/${VEXA_PC_TO_PREFIX}")
set(VEXA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(VEXA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_SOURCE_DIR}/dll/vexa.pc.in ${CMAKE_BINARY_DIR}/install/vexa.pc @ONLY)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # On the system path: no search path of its own.
  file(READ ${CMAKE_BINARY_DIR}/install/vexa.pc pc)
  string(REPLACE " -Wl,-rpath,\${libdir}" "" pc "${pc}")
  file(WRITE ${CMAKE_BINARY_DIR}/install/vexa.pc "${pc}")
endif()
install(FILES ${CMAKE_BINARY_DIR}/install/vexa.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT vexa)
include(CMakePackageConfigHelpers)
file(RELATIVE_PATH VEXA_CMAKE_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/cmake/vexa /prefix)
configure_file(${CMAKE_SOURCE_DIR}/dist/vexaConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/vexaConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/vexaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/vexaConfig.cmake
  ${CMAKE_BINARY_DIR}/install/vexaConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vexa COMPONENT vexa)

# The service, its configuration and the udev rule.
# The unit names the installed program and configuration, so it is made at
# install time, when the prefix is known.
if(IS_ABSOLUTE ${VEXA_INSTALL_CONFDIR})
  set(unit_config ${VEXA_INSTALL_CONFDIR}/devhost.conf)
else()
  set(unit_config "\${CMAKE_INSTALL_PREFIX}/${VEXA_INSTALL_CONFDIR}/devhost.conf")
endif()
install(CODE "
  set(VEXA_UNIT_DEVHOST \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vexa-devhost\")
  set(VEXA_UNIT_CONFIG \"${unit_config}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/dist/vexa-devhost.service.in\"
                 \"${CMAKE_BINARY_DIR}/install/vexa-devhost.service\" @ONLY)" COMPONENT vexa)
# The board's PCI identity, as the register header names it.
file(STRINGS ${CMAKE_SOURCE_DIR}/hw/qornet_registers.h pci_ids REGEX "PCI_(VENDOR|DEVICE)_ID = 0x")
string(REGEX MATCH "PCI_VENDOR_ID = 0x([0-9A-Fa-f]+)" _ "${pci_ids}")
string(TOLOWER "${CMAKE_MATCH_1}" VEXA_PCI_VENDOR)
string(REGEX MATCH "PCI_DEVICE_ID = 0x([0-9A-Fa-f]+)" _ "${pci_ids}")
string(TOLOWER "${CMAKE_MATCH_1}" VEXA_PCI_DEVICE)
if(NOT VEXA_PCI_VENDOR OR NOT VEXA_PCI_DEVICE)
  message(FATAL_ERROR "the PCI identity was not found in hw/qornet_registers.h")
endif()
configure_file(${CMAKE_SOURCE_DIR}/dist/60-vexa.rules.in ${CMAKE_BINARY_DIR}/install/60-vexa.rules @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/vexa-devhost.service
  DESTINATION lib/systemd/system COMPONENT vexa)
install(FILES ${CMAKE_BINARY_DIR}/install/60-vexa.rules DESTINATION lib/udev/rules.d COMPONENT vexa)
install(FILES ${CMAKE_SOURCE_DIR}/dist/devhost.conf DESTINATION ${VEXA_INSTALL_CONFDIR} COMPONENT vexa)
install(FILES ${CMAKE_SOURCE_DIR}/dist/qor.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME qor COMPONENT vexa)
install(FILES ${CMAKE_SOURCE_DIR}/board/demo_bus.json
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT vexa)

# Manual pages, made at build time from each program's --help.
if(NOT VEXA_SANITIZE)
  set(VEXA_MAN_PAGES
    "qor|1|command-line client of the QORNET boards"
    "vexa-devhost|8|device host of the QORNET boards"
    "vexa-reg|8|query and change the registry of a QORNET system root"
    "vexa-version|1|show and set the version resource of a module"
    "VexaInitSet|1|initial setting tool of the QORNET boards"
    "VexaDiag|1|diagnostic monitor of the QORNET boards"
    "vexa-devmgr|8|device manager of the QORNET boards"
    "vexa-mqtt|1|bridge between the QORNET boards and an MQTT broker")
  set(man_outputs)
  foreach(entry ${VEXA_MAN_PAGES})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 program)
    list(GET fields 1 section)
    list(GET fields 2 summary)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${program}.${section})
    # build/man/<page> to read in the build tree; the installed page is compressed.
    add_custom_command(OUTPUT ${page} ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E env VEXA_UI=headless VEXA_UI_SCRIPT=/dev/null
              ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program}
              -DSECTION=${section} "-DSUMMARY=${summary}" -DVERSION=${PROJECT_VERSION}
              -DOUTPUT=${page} -P ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
      COMMAND gzip -9n -c ${page} > ${page}.gz
      DEPENDS ${program} ${CMAKE_SOURCE_DIR}/cmake/ManPage.cmake
      COMMENT "Manual page ${program}(${section})"
      VERBATIM)
    list(APPEND man_outputs ${page} ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT vexa)
  endforeach()
  add_custom_target(vexa_man_pages ALL DEPENDS ${man_outputs})
endif()

# The 32-bit library: the 32-bit build installs its own files.
if(TARGET vexa_i386)
  install(CODE "
    set(strip)
    if(CMAKE_INSTALL_DO_STRIP)
      set(strip --strip)
    endif()
    execute_process(COMMAND \"${CMAKE_COMMAND}\" --install \"${CMAKE_BINARY_DIR}/i386\"
                            --prefix \"\${CMAKE_INSTALL_PREFIX}\" --component wow64 \${strip}
                    RESULT_VARIABLE status)
    if(status)
      message(FATAL_ERROR \"the 32-bit part's install failed\")
    endif()" COMPONENT wow64)
endif()

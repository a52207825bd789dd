# cmake --install of the 32-bit part (called by the outer build's install as
# component wow64): libvexa.so.1 and libvexawindow.so.1 where a 32-bit program
# finds them (<prefix>/lib/i386-linux-gnu), and vexa.dll in the root's SysWOW64.
set(VEXA_I386_LIBDIR lib/i386-linux-gnu)
install(TARGETS vexa vexa_window LIBRARY DESTINATION ${VEXA_I386_LIBDIR}
  COMPONENT wow64 NAMELINK_SKIP)
install(TARGETS vexa_dll LIBRARY DESTINATION ${VEXA_INSTALL_ROOT}/Windows/SysWOW64 COMPONENT wow64)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set_target_properties(vexa vexa_dll PROPERTIES INSTALL_RPATH "")
else()
  set_target_properties(vexa PROPERTIES INSTALL_RPATH "$ORIGIN")
  file(RELATIVE_PATH rel /prefix/${VEXA_INSTALL_ROOT}/Windows/SysWOW64 /prefix/${VEXA_I386_LIBDIR})
  set_target_properties(vexa_dll PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
endif()

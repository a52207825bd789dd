# The 32-bit build: the library for 32-bit processes, a 32-bit qor and the 32-bit
# test programs, built from the same sources with -m32 in <build>/i386.
#
# The outer (64-bit) build runs the 32-bit one as the external project `vexa_i386`
# and passes it its own system root, so the 32-bit library lands at
# <root>/Windows/SysWOW64/vexa.dll next to the 64-bit one in System32. Targets that
# need the 32-bit outputs depend on `vexa_i386`.
#
# Inside the 32-bit build VEXA_I386_PART is ON; VEXA_SYSTEM_DIR_NAME names the
# root's system directory of the build's word size (System32 or SysWOW64), and
# VEXA_OUTER_BIN_DIR is the outer build's bin/ (qor32 goes there).
#
# 32-bit programs run under qemu-user: VEXA_I386_RUNNER is the command line that
# starts one (qemu-i386 with the root file system for its libraries).

set(VEXA_I386_PART OFF CACHE BOOL "This is the 32-bit part of a build (set by the outer build)")
if(VEXA_I386_PART)
  set(VEXA_SYSTEM_DIR_NAME SysWOW64)
  return()
endif()
set(VEXA_SYSTEM_DIR_NAME System32)

# Sanitizer builds have no 32-bit runtimes here; they test the 64-bit side only.
if(VEXA_SANITIZE)
  set(vexa_i386_default OFF)
else()
  set(vexa_i386_default ON)
endif()
option(VEXA_I386 "Build the 32-bit library and run the 32-bit tests" ${vexa_i386_default})
if(NOT VEXA_I386)
  return()
endif()

find_program(VEXA_QEMU_I386 qemu-i386)
if(NOT VEXA_QEMU_I386)
  message(FATAL_ERROR "qemu-i386 not found: scripts/deps installs qemu-user (or configure "
                      "with -DVEXA_I386=OFF)")
endif()
set(VEXA_I386_RUNNER ${VEXA_QEMU_I386} -L /)

include(ExternalProject)
set(vexa_i386_args
  -G ${CMAKE_GENERATOR}
  -DVEXA_I386_PART=ON
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  -DCMAKE_C_FLAGS=-m32
  -DCMAKE_CXX_FLAGS=-m32
  -DVEXA_ROOT_DIR=${VEXA_ROOT_DIR}
  -DVEXA_OUTER_BIN_DIR=${VEXA_BIN_DIR}
  -DVEXA_OUTER_TESTS_DIR=${CMAKE_BINARY_DIR}/tests
  -DCMAKE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX}
  -DVEXA_TESTS=${VEXA_TESTS})
if(CMAKE_CXX_COMPILER_LAUNCHER)
  list(APPEND vexa_i386_args
    -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
    -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
ExternalProject_Add(vexa_i386
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/i386
  CMAKE_ARGS ${vexa_i386_args}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target vexa_i386_outputs
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_CONFIGURE ON
  USES_TERMINAL_BUILD ON)

# Placement of deliverables in the system root (build/root).
#
# vexa_root_library(<target> <subdir> <file name>)
#   Makes <target> (a SHARED or MODULE library) land at <root>/<subdir>/<file name>,
#   e.g. vexa_root_library(vexa_dll Windows/System32 vexa.dll).
# vexa_root_program(<target> <subdir> <file name>)
#   The same for an executable.
function(vexa_root_library target subdir filename)
  get_filename_component(base ${filename} NAME_WLE)
  get_filename_component(ext ${filename} LAST_EXT)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${base}
    SUFFIX ${ext}
    LIBRARY_OUTPUT_DIRECTORY ${VEXA_ROOT_DIR}/${subdir})
endfunction()

function(vexa_root_program target subdir filename)
  get_filename_component(base ${filename} NAME_WLE)
  get_filename_component(ext ${filename} LAST_EXT)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${base}
    SUFFIX "${ext}"
    RUNTIME_OUTPUT_DIRECTORY ${VEXA_ROOT_DIR}/${subdir})
endfunction()

# vexa_gtest(<name> SOURCES ... LIBS ... [LABELS ...])
#   A GoogleTest program registered with CTest. Label "concurrency" marks the tests
#   that the ThreadSanitizer run repeats; label "process" marks tests that start
#   vexa-devhost or other processes. Every test knows where the build put its outputs.
function(vexa_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VEXA_TEST_BIN_DIR="${VEXA_BIN_DIR}"
    VEXA_TEST_ROOT_DIR="${VEXA_ROOT_DIR}"
    VEXA_TEST_LIB_DIR="${VEXA_LIB_DIR}"
    VEXA_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# vexa_test_program(<name> SOURCES ... [LIBS ...] [INCLUDES ...])
#   A program the tests start (a scripted client, a stand-in), put beside the test
#   programs in <build>/tests where tests/support finds it.
function(vexa_test_program name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()

# vexa_pytest(<name> [LABELS ...] [ENV VAR=VALUE ...] [DEPENDS target...])
#   The pytest suite in the calling folder (Debian's python3-pytest), registered with
#   CTest, and a target of the same name that builds what it runs (DEPENDS). The suite finds the build's outputs through VEXA_TEST_BIN_DIR and
#   VEXA_TEST_ROOT_DIR, the package vexa and tests/support/vexa_host.py on its path.
#   A failed test, an error in collection and "no tests collected" (pytest's status
#   5) all fail the run.
# Debian's interpreter, which Debian's pytest belongs to, even when another python3
# comes first on the PATH.
find_program(VEXA_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VEXA_PYTHON3)
  find_program(VEXA_PYTHON3 NAMES python3 REQUIRED)
endif()
function(vexa_pytest name)
  cmake_parse_arguments(T "" "" "LABELS;ENV;DEPENDS" ${ARGN})
  add_custom_target(${name})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env
      PYTHONPATH=${CMAKE_SOURCE_DIR}/python:${CMAKE_SOURCE_DIR}/tests/support:${CMAKE_CURRENT_SOURCE_DIR}
      VEXA_TEST_BIN_DIR=${VEXA_BIN_DIR}
      VEXA_TEST_ROOT_DIR=${VEXA_ROOT_DIR}
      PYTHONDONTWRITEBYTECODE=1
      ${T_ENV}
      ${VEXA_PYTHON3} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

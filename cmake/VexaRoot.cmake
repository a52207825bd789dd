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

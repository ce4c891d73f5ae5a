# The Windows cross build (cmake/mingw-w64-x86_64.cmake): the libraries that need nothing
# beyond the C++ runtime, Win32 and header-only libraries, and their tests, run under Wine.
# Qt, libcurl, SQLite, PortAudio, PCRE2 and ICU have no MinGW builds here, so the program
# itself is not built. Included by the top-level CMakeLists.txt instead of the normal build.
include(DelvaNookToolchain)
find_package(Threads REQUIRED)

# fmt, spdlog and nlohmann_json are used header-only, from the build machine's headers; the
# rest of its include directory (glibc's) must not reach the cross compiler.
set(_host_headers ${PROJECT_BINARY_DIR}/host_headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(_dir fmt spdlog nlohmann)
  if(NOT EXISTS /usr/include/${_dir})
    message(FATAL_ERROR "/usr/include/${_dir} is missing: run scripts/setup.sh")
  endif()
  file(CREATE_LINK /usr/include/${_dir} ${_host_headers}/${_dir} SYMBOLIC)
endforeach()
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_host_headers}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_LINK_LIBRARIES fmt::fmt
  INTERFACE_COMPILE_DEFINITIONS SPDLOG_FMT_EXTERNAL)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_host_headers})
# Without ICU, text.cpp maps case and white space through Win32 (text_unicode_win32.cpp).
add_library(ICU::uc INTERFACE IMPORTED)
add_library(ICU::i18n INTERFACE IMPORTED)

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
foreach(_dir common ports platform platform/paste platform/win platform/mac core/values core/i18n
    core/config infra/hotkey)
  add_subdirectory(src/${_dir})
endforeach()
# The X11 inserter's logic (no Xlib in it): the shared clipboard-restore tests run it too.
add_library(delvanook_platform_x11_inserter_logic STATIC src/platform/linux/x11_text_inserter.cpp)
target_link_libraries(delvanook_platform_x11_inserter_logic PUBLIC delvanook_platform_paste delvanook_ports
  PRIVATE delvanook_options)
# These need the audio library.
set_target_properties(delvanook_platform_audio delvanook_platform_mac_audio PROPERTIES EXCLUDE_FROM_ALL ON)
target_sources(delvanook_common PRIVATE src/common/text_unicode_win32.cpp)
target_compile_definitions(delvanook_common PRIVATE DELVANOOK_TEXT_WIN32)

if(NOT DELVANOOK_BUILD_TESTS)
  return()
endif()
enable_testing()

# GoogleTest from Debian's source package, built with the cross compiler.
set(_gtest_src /usr/src/googletest)
if(NOT EXISTS ${_gtest_src}/CMakeLists.txt)
  message(FATAL_ERROR "${_gtest_src} is missing: install Debian's googletest package")
endif()
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${_gtest_src} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_library(delvanook_test_support STATIC tests/support/temp_dir.cpp tests/support/test_main.cpp)
target_include_directories(delvanook_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(delvanook_test_support PUBLIC GTest::gtest GTest::gmock delvanook_common
  PRIVATE delvanook_options)
target_compile_definitions(delvanook_test_support PUBLIC
  DELVANOOK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  DELVANOOK_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")

# Test files that exercise POSIX-only parts (process spawning, the POSIX file calls) or Linux
# libraries; the rest of their executables runs.
set(DELVANOOK_WIN_SKIPPED_TESTS
  process_test.cpp
  mac_text_inserter_test.cpp
  x11_text_inserter_test.cpp)

set(DELVANOOK_WIN_INPUT_TESTS inserter_tests platform_win_input_tests)
# These write and remove the program's value under the per-user Run key.
set(DELVANOOK_WIN_RUN_KEY_TESTS platform_win_system_tests platform_win_pack_tests)

# The same delvanook_test(...) signature as tests/CMakeLists.txt: one executable per list, one
# ctest per executable (Wine starts once per program, not once per case).
function(delvanook_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(_sources)
  foreach(_src IN LISTS T_SOURCES)
    get_filename_component(_file ${_src} NAME)
    if(NOT _file IN_LIST DELVANOOK_WIN_SKIPPED_TESTS)
      list(APPEND _sources ${_src})
    endif()
  endforeach()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE delvanook_test_support delvanook_options ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "wine" TIMEOUT 300)
  # These inject key events into the one Wine desktop: they run one after the other.
  if(name IN_LIST DELVANOOK_WIN_INPUT_TESTS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK wine_input)
  endif()
  if(name IN_LIST DELVANOOK_WIN_RUN_KEY_TESTS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK wine_run_key)
  endif()
endfunction()

foreach(_dir common ports platform/inserters platform/win core/values core/i18n core/config infra/hotkey)
  add_subdirectory(tests/${_dir} ${PROJECT_BINARY_DIR}/tests_build/${_dir})
endforeach()
# A real DLL for the preloading test to find in its fake folder tree.
add_library(delvanook_fake_library SHARED tests/platform/win/fake_library/fake_library.c)
set_target_properties(delvanook_fake_library PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
add_dependencies(platform_win_system_tests delvanook_fake_library)
target_compile_definitions(platform_win_system_tests PRIVATE
  DELVANOOK_FAKE_CUDA_DLL="$<TARGET_FILE:delvanook_fake_library>")
target_link_libraries(inserter_tests PRIVATE delvanook_platform_x11_inserter_logic)

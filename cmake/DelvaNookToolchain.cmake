# Compiler cache, warnings and sanitizers shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(delvanook_options INTERFACE)
target_compile_options(delvanook_options INTERFACE -Wall -Wextra -Wno-unused-parameter)

if(DELVANOOK_SANITIZE AND DELVANOOK_TSAN)
  message(FATAL_ERROR "DELVANOOK_SANITIZE and DELVANOOK_TSAN cannot be combined")
endif()
if(DELVANOOK_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
  # Line tables are all a sanitizer report needs; compressed, they keep the
  # eighty-odd test programs of this build to a few gigabytes.
  add_compile_options(-g1 -gz)
  add_link_options(-gz)
endif()
if(DELVANOOK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Helper: one static library per module, linked with the shared options.
function(delvanook_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_PUBLIC} PRIVATE delvanook_options ${M_PRIVATE})
endfunction()

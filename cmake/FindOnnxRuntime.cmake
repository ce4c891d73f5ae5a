# Locates the ONNX Runtime headers and shared library.
# Search order: ONNXRUNTIME_ROOT (CMake or environment variable), then
# third_party/onnxruntime as laid out by scripts/setup.sh. The root may hold
# either include/ + lib/ (the set-up layout and official releases) or the
# headers directly under include/onnxruntime.
# Provides the imported target onnxruntime::onnxruntime and ONNXRUNTIME_LIBRARY_FILE.
if(NOT ONNXRUNTIME_ROOT AND DEFINED ENV{ONNXRUNTIME_ROOT})
  set(ONNXRUNTIME_ROOT $ENV{ONNXRUNTIME_ROOT})
endif()
if(NOT ONNXRUNTIME_ROOT)
  set(ONNXRUNTIME_ROOT ${PROJECT_SOURCE_DIR}/third_party/onnxruntime)
endif()

find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
  PATHS ${ONNXRUNTIME_ROOT}/include ${ONNXRUNTIME_ROOT}/include/onnxruntime
  NO_DEFAULT_PATH)
find_library(ONNXRUNTIME_LIBRARY_FILE NAMES onnxruntime
  PATHS ${ONNXRUNTIME_ROOT}/lib NO_DEFAULT_PATH)

if(NOT ONNXRUNTIME_INCLUDE_DIR OR NOT ONNXRUNTIME_LIBRARY_FILE)
  message(FATAL_ERROR
    "ONNX Runtime not found under '${ONNXRUNTIME_ROOT}'. Run scripts/setup.sh "
    "or point ONNXRUNTIME_ROOT at a folder with include/ and lib/.")
endif()

add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ONNXRUNTIME_LIBRARY_FILE}
  IMPORTED_NO_SONAME FALSE
  INTERFACE_INCLUDE_DIRECTORIES ${ONNXRUNTIME_INCLUDE_DIR})
message(STATUS "ONNX Runtime: ${ONNXRUNTIME_LIBRARY_FILE}")

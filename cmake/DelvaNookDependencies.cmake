# Third-party libraries. Debian packages are found through their CMake
# packages or pkg-config; ONNX Runtime comes from third_party/ (see scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

include(FindOnnxRuntime)

#pragma once

#include <array>
#include <filesystem>
#include <vector>

#include "platform/win/win_system_api.h"

// Makes the NVIDIA runtime libraries shipped with the program loadable by the inference engines:
// registers each library group's "bin" folder as a DLL directory and loads every DLL in it, so the
// engines' own loads find the modules already in the process.

namespace delvanook {

// The library groups, in search order; each keeps its DLLs in "{location}/{group}/bin".
inline constexpr std::array<const char*, 9> CUDA_LIBRARY_GROUPS = {
    "cuda_runtime", "cublas", "cudnn", "cufft", "curand", "cusolver", "cusparse", "nvjitlink", "cuda_nvrtc"};
// The variable naming one more location, for a development layout.
inline constexpr const char* CUDA_LIBRARY_DIR_VARIABLE = "DELVANOOK_NVIDIA_DIR";

// Where an installation keeps the groups: "nvidia" beside the executable, then the folder the
// variable names (when set).
std::vector<std::filesystem::path> cuda_library_locations(const WinSystemApi& api);

// Processes `locations` in order; returns the number of libraries loaded. A library file name
// (compared lower-cased) loads once, from the first folder that has it; a folder (compared by its
// lower-cased absolute path) is registered once. Nothing is thrown.
int preload_cuda_dlls(WinSystemApi& api, const std::vector<std::filesystem::path>& locations);

// On Windows, the running installation's libraries; elsewhere (or where DLL directories cannot be
// registered) 0 without touching anything.
int preload_cuda_dlls();

}  // namespace delvanook

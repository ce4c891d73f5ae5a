#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/win/win_cuda_preload.h"
#include "recording_win_system_api.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using test::RecordingWinSystemApi;
using Calls = std::vector<std::string>;

class CudaPreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Besides loadable libraries the tree holds things to pass over: a text file, an unknown
    // group, a DLL under lib instead of bin, and a second cudart64_12 that differs only in letter
    // case.
    for (const char* file : {"a/cuda_runtime/bin/cudart64_12.dll", "a/cublas/bin/cublas64_12.dll",
                             "a/cublas/bin/cublasLt64_12.dll", "a/cublas/bin/readme.txt", "a/unknown/bin/x.dll",
                             "a/cudnn/lib/cudnn64_9.dll", "b/cuda_runtime/bin/CUDART64_12.DLL",
                             "b/cufft/bin/cufft64_11.dll", "b/cuda_nvrtc/bin/nvrtc64_120_0.dll"})
      test::write_text(dir_ / file, "MZ");
  }
  // Folders are registered in canonical form, so the expected text is built the same way; the
  // library paths keep the form in which the location was given.
  std::string bin(const char* location, const char* group) const {
    return utf8_of(fs::weakly_canonical(dir_ / location / group / "bin"));
  }

  test::TempDir dir_;
  RecordingWinSystemApi api_;
};

TEST_F(CudaPreloadTest, LoadsEachLibraryOnceFromTheKnownGroupsInOrder) {
  // Three libraries come from a and two from b.
  EXPECT_EQ(preload_cuda_dlls(api_, {dir_ / "a", dir_ / "b"}), 5);
  const std::string a = utf8_of(dir_ / "a"), b = utf8_of(dir_ / "b");
  EXPECT_EQ(api_.calls(), (Calls{
      "add_dll_directory " + bin("a", "cuda_runtime"),
      "load_library " + utf8_of(dir_ / "a" / "cuda_runtime" / "bin" / "cudart64_12.dll"),
      "add_dll_directory " + bin("a", "cublas"),
      "load_library " + utf8_of(dir_ / "a" / "cublas" / "bin" / "cublas64_12.dll"),
      "load_library " + utf8_of(dir_ / "a" / "cublas" / "bin" / "cublasLt64_12.dll"),
      // b's runtime folder is registered, but its cudart64_12 (any case) was loaded from a.
      "add_dll_directory " + bin("b", "cuda_runtime"),
      "add_dll_directory " + bin("b", "cufft"),
      "load_library " + utf8_of(dir_ / "b" / "cufft" / "bin" / "cufft64_11.dll"),
      "add_dll_directory " + bin("b", "cuda_nvrtc"),
      "load_library " + utf8_of(dir_ / "b" / "cuda_nvrtc" / "bin" / "nvrtc64_120_0.dll"),
  }));
}

TEST_F(CudaPreloadTest, AFolderListedTwiceIsProcessedOnce) {
  // Both spellings lead to the same folder, so the calls are those of a alone: 2 registrations and
  // 3 loads.
  EXPECT_EQ(preload_cuda_dlls(api_, {dir_ / "a", dir_ / "a" / ".." / "a"}), 3);
  EXPECT_EQ(api_.calls().size(), 5u);
}

TEST_F(CudaPreloadTest, ADamagedLibraryIsSkipped) {
  api_.broken_libraries = {"cublas64_12.dll"};
  // One of the three libraries in a fails, and the other two still load and count.
  EXPECT_EQ(preload_cuda_dlls(api_, {dir_ / "a"}), 2);
}

TEST_F(CudaPreloadTest, NothingWithoutDllDirectoriesOrLibraries) {
  // Without support for DLL directories the preload makes no calls at all, even though loadable
  // files exist.
  api_.dll_directories = false;
  EXPECT_EQ(preload_cuda_dlls(api_, {dir_ / "a"}), 0);
  EXPECT_TRUE(api_.calls().empty());
  api_.dll_directories = true;
  EXPECT_EQ(preload_cuda_dlls(api_, {dir_ / "missing"}), 0);  // a CPU-only installation
  EXPECT_TRUE(api_.calls().empty());
}

TEST(CudaPreloadLocationsTest, BesideTheExecutableThenTheVariable) {
  RecordingWinSystemApi api;
  api.executable = fs::path("C:") / "DelvaNook" / "DelvaNook.exe";
  EXPECT_EQ(cuda_library_locations(api), (std::vector<fs::path>{fs::path("C:") / "DelvaNook" / "nvidia"}));
  // The variable adds a second location and does not replace the one beside the executable.
  api.env[CUDA_LIBRARY_DIR_VARIABLE] = "D:\\sdk\\nvidia";
  EXPECT_EQ(cuda_library_locations(api),
            (std::vector<fs::path>{fs::path("C:") / "DelvaNook" / "nvidia", fs::path("D:\\sdk\\nvidia")}));
}

#if !defined(_WIN32)
TEST(CudaPreloadElsewhereTest, DoesNothingOutsideWindows) { EXPECT_EQ(preload_cuda_dlls(), 0); }
#endif

}  // namespace
}  // namespace delvanook

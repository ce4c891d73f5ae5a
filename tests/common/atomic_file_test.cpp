/*
 * Runs atomic writes against real files in a temporary directory. Contents go in through
 * atomic_write_file and come back through read_file, while temp_path_for tells the tests where the
 * intermediate file sits, so they can check that it is gone or block it.
 */
#include "common/atomic_file.h"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporary) {
  test::TempDir dir;
  const fs::path target = dir / "nested" / "state.json";
  atomic_write_file(target, "first");
  EXPECT_EQ(read_file(target), "first");
  atomic_write_file(target, "second, longer content");
  EXPECT_EQ(read_file(target), "second, longer content");
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
  EXPECT_EQ(temp_path_for(target).filename(), "state.json.tmp");
}

TEST(AtomicFile, FailureKeepsTheOldFileAndNamesThePath) {
  test::TempDir dir;
  const fs::path target = dir / "config.json";
  atomic_write_file(target, "old");
  // A directory standing where the temporary file goes makes the write fail.
  fs::create_directory(temp_path_for(target));
  try {
    atomic_write_file(target, "new");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    // The message must name the temporary file, because that is the path that could not be
    // written. Matching "config.json" alone would also pass for the target.
    EXPECT_NE(std::string(e.what()).find("config.json.tmp"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(target), "old");
}

TEST(AtomicFile, ReadingAMissingFileFails) {
  test::TempDir dir;
  EXPECT_THROW(read_file(dir / "absent"), std::runtime_error);
}

}  // namespace
}  // namespace delvanook

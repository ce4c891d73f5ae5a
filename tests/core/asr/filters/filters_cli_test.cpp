// delvanook_text_filters as a user runs it: text on standard input, filtered text out.
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "common/text.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

// Every mode hands back valid UTF-8, whatever bytes came in.
TEST(FiltersCli, EveryModeRepairsBrokenText) {
  test::TempDir dir;
  const std::string input = "пишу на питон \xff\xd0 код\xe2\x82";
  test::write_text(dir / "in.txt", input);
  for (const char* mode : {"", "--hallucinations", "--terms", "--normalize"}) {
    SCOPED_TRACE(mode);
    const std::string command = std::string(FILTERS_BINARY) + " " + mode + " < '" + (dir / "in.txt").string() +
                                "' > '" + (dir / "out.txt").string() + "'";
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    const std::string out = test::read_text(dir / "out.txt");
    EXPECT_TRUE(text::is_valid_utf8(out)) << out;
    EXPECT_NE(out.find("код"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace delvanook

/*
 * Checks how a build's identity is put together from baked values, environment and defaults, and
 * that the process-wide accessors agree with the configured constants.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/build_info/build_info.h"

namespace delvanook {
namespace {

struct IdentityCase {
  const char* name;
  BakedIdentity baked;
  std::map<std::string, std::string> env;
  BuildIdentity expected;
};

// The two settings have opposite precedence: a "stable" channel from the environment beats a baked
// "beta", while a baked "cpu" variant beats "cuda" from the environment.
TEST(BuildIdentityTest, ResolvesBakedValuesEnvironmentAndDefaults) {
  const IdentityCase cases[] = {
      {"nothing_baked_or_set", {}, {}, {"2.1.0", "stable", "cpu", false}},
      {"baked_values", {"3.4.5", "beta", "cuda", true}, {}, {"3.4.5", "beta", "cuda", true}},
      {"environment_channel_wins", {"3.4.5", "beta", "", false}, {{"DELVANOOK_CHANNEL", "stable"}},
       {"3.4.5", "stable", "cpu", false}},
      {"environment_variant_when_none_baked", {}, {{"BUILD_VARIANT", "cuda"}}, {"2.1.0", "stable", "cuda", false}},
      {"baked_variant_beats_environment", {"", "", "cpu", false}, {{"BUILD_VARIANT", "cuda"}},
       {"2.1.0", "stable", "cpu", false}},
      {"empty_variables_count_as_unset", {}, {{"DELVANOOK_CHANNEL", ""}, {"BUILD_VARIANT", ""}},
       {"2.1.0", "stable", "cpu", false}},
  };
  for (const auto& c : cases) {
    // Reads only the case's own map, so the real environment cannot affect the result. A variable
    // that is present but empty comes back as an empty string, not nullopt.
    const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(resolve_build_identity(c.baked, env), c.expected) << c.name;
  }
}

TEST(BuildIdentityTest, ProcessIdentityIsTheBakedOneResolvedOnce) {
  const BakedIdentity baked = baked_identity();
  EXPECT_EQ(baked.version, CONFIGURED_VERSION);
  EXPECT_EQ(baked.variant, CONFIGURED_VARIANT);
  // Equal addresses show that both calls return the same object.
  EXPECT_EQ(&build_identity(), &build_identity());
  EXPECT_EQ(app_version(), baked.version.empty() ? std::string(FALLBACK_VERSION) : baked.version);
  EXPECT_FALSE(app_channel().empty());
  EXPECT_FALSE(build_variant().empty());
  EXPECT_EQ(is_packaged_build(), baked.packaged);
}

}  // namespace
}  // namespace delvanook

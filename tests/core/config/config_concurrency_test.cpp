/*
 * Stress tests for saving the config file from several threads at once. In the first, four writers
 * change and save one shared ConfigStore while a reader keeps checking its snapshots and the text
 * on disk. In the second, separate Config records are saved to the same path with no store between
 * them. Both write values that can be recognised afterwards, so a mixture of two saves matches
 * nothing that was written.
 */
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "core/config/config.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

using json = nlohmann::ordered_json;

constexpr int WRITERS = 4;
constexpr int SAVES_PER_WRITER = 25;

// Every written state keeps install_id and min_duration_ms in step, so a torn read or a
// mixed file shows up as a pair that no writer produced.
std::string id_for(int writer, int round) {
  return "w" + std::to_string(writer) + "-" + std::to_string(round);
}
// Rounds stay below 1000, so no two writers share a number: writer 2 in round 7 gives 2007 beside
// the id "w2-7".
int duration_for(int writer, int round) { return writer * 1000 + round; }

TEST(ConfigConcurrencyTest, StoreSavesFromManyThreadsNeverTearTheFile) {
  test::TempDir dir;
  const auto path = dir / "config.json";
  ConfigStore store(Config{}, path);
  // Puts a complete file in place before the reader starts, so a failed parse can only come from
  // the concurrent saves.
  ASSERT_TRUE(store.save());

  std::atomic<bool> done{false};
  std::atomic<int> bad_snapshots{0};
  std::atomic<int> unparsable_files{0};
  std::thread reader([&] {
    while (!done.load()) {
      const Config c = store.snapshot();
      // The id stays empty until a writer's first update, and until then there is no pair to
      // compare.
      if (!c.install_id.empty()) {
        const auto dash = c.install_id.find('-');
        // For "w2-17" the dash is at 2, so substr(1, 1) gives writer 2 and substr(3) gives round
        // 17.
        const int writer = std::stoi(c.install_id.substr(1, dash - 1));
        const int round = std::stoi(c.install_id.substr(dash + 1));
        if (c.min_duration_ms != duration_for(writer, round)) ++bad_snapshots;
      }
      const std::string text = test::read_text(path);
      if (!json::accept(text)) ++unparsable_files;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < SAVES_PER_WRITER; ++r) {
        store.update_and_save([&](Config& c) {
          c.install_id = id_for(w, r);
          c.min_duration_ms = duration_for(w, r);
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so the reader keeps checking until the last save is
  // over.
  done = true;
  reader.join();

  EXPECT_EQ(bad_snapshots.load(), 0);
  EXPECT_EQ(unparsable_files.load(), 0);
  const Config on_disk = Config::load(path);
  // The last save holds the newest state, so the file equals the record in memory.
  EXPECT_EQ(on_disk, store.snapshot());
  const auto dash = on_disk.install_id.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(on_disk.min_duration_ms, duration_for(std::stoi(on_disk.install_id.substr(1, dash - 1)),
                                                  std::stoi(on_disk.install_id.substr(dash + 1))));
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(path)));
}

TEST(ConfigConcurrencyTest, SavesOfSeparateRecordsToOnePathDoNotInterleave) {
  test::TempDir dir;
  const auto path = dir / "config.json";
  std::set<std::string> written;
  std::vector<Config> records;
  for (int w = 0; w < WRITERS; ++w) {
    Config c;
    c.install_id = id_for(w, 0);
    // The lengths are 2000, 2500, 3000 and 3500, each with its own letter, so interleaved text or
    // the leftover tail of a longer record equals none of the expected texts.
    c.file_output_dir = std::string(2000 + w * 500, static_cast<char>('a' + w));
    written.insert(c.to_file_text());
    records.push_back(std::move(c));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < SAVES_PER_WRITER; ++r) {
        if (!records[static_cast<std::size_t>(w)].save(path)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Any of the records may be saved last; the file only has to be one of them in full.
  EXPECT_EQ(written.count(test::read_text(path)), 1u);
}

}  // namespace
}  // namespace delvanook

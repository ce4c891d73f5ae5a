/*
 * Drives the model downloader against local HTTP servers that play both a mirror and a model hub,
 * with the cache in a temporary folder. Most tests follow one path: publish files on a server,
 * download, then check the request counts, the files on disk and whether the model counts as
 * cached. The mirror is tried first and fills mirror_cache; when it fails, the hub fills a folder
 * of blobs, snapshots and refs. Other tests damage, stall or interrupt a transfer and require that
 * no partial file is taken for a complete one. The last ones cover the cache folder lookup and the
 * fetch-models command, which depend on a process-wide registry and reset it.
 */
#include "infra/models/model_downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/event.h"
#include "common/sha256.h"
#include "infra/models/fetch_models.h"
#include "infra/models/safe_names.h"
#include "model_servers.h"
#include "platform/reference/tmp_paths.h"
#include "ports/registry.h"
#include "support/temp_dir.h"

namespace delvanook {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::HttpServerRequest;
using test::HttpServerResponse;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr const char* TURBO_REPO = "mobiuslabsgmbh/faster-whisper-large-v3-turbo";
// The folder that stands for TURBO_REPO on the mirror and under mirror_cache. Tests publish under
// this name and download by the repository id, so the two must agree with the downloader's
// built-in mapping.
constexpr const char* TURBO_FOLDER = "faster-whisper-large-v3-turbo";
constexpr const char* GIGAAM_REPO = "istupakov/gigaam-v3-onnx";

// Gives each file name its own predictable body, so a test can recompute what should be on disk.
// The length is 9 + the name's length + 1000, which makes model.bin 1018 bytes; the size tests
// below rely on that number.
std::string content_of(const std::string& file) {
  return "bytes of " + file + std::string(1000, static_cast<char>('a' + file.size() % 26));
}

// Gives each test an empty cache and a downloader whose mirror and hub addresses both lead to
// local servers. With nothing published, both sources fail, so a test sets up just the files it
// wants found.
class DownloaderTest : public ::testing::Test {
 protected:
  DownloaderTest() : downloader(settings()) {
    downloader.set_mirror_base_url(servers.mirror_base());
    downloader.set_hub_base_url(servers.server.base_url());
  }

  // Runs while the downloader member is being built, so it may use dir but nothing declared after
  // it. The limits are a few seconds so that a stalled transfer ends the test soon.
  DownloaderSettings settings() const {
    DownloaderSettings s;
    s.models_dir = dir.path() / "models";
    s.mirror_timeout_sec = 5;
    s.manifest_timeout_sec = 5;
    s.hub_timeout_sec = 5;
    s.hub_file_timeout_sec = 5;
    return s;
  }

  // A configuration that keeps the test servers and maps only `mirror_map`.
  Config config_with_mirror_map(const StringMap& mirror_map) const {
    // The base URL is filled in so that applying this configuration leaves the downloader on the
    // local mirror, whatever Config holds by default.
    Config c;
    c.mirror_map = StringMap(mirror_map);
    c.mirror_base_url = servers.mirror_base();
    return c;
  }

  fs::path models() const { return dir.path() / "models"; }
  // The mirror cache is flat, one folder per model, unlike the hub layout with its blobs and
  // snapshots.
  fs::path mirror_dir(const std::string& folder) const { return models() / "mirror_cache" / folder; }

  void mirror_all(const std::string& folder, const std::vector<std::string>& files) {
    for (const auto& file : files) servers.mirror_file(folder, file, content_of(file));
  }
  // Publishes the same bodies as mirror_all, so content alone cannot tell which source was used;
  // tests look at the path or the request count for that.
  void hub_repo_with(const std::string& repo, const std::string& commit, const std::vector<std::string>& files) {
    std::vector<std::pair<std::string, std::string>> contents;
    for (const auto& file : files) contents.emplace_back(file, content_of(file));
    servers.hub_repo(repo, commit, contents);
  }

  // The order of these members matters: settings() reads dir while downloader is constructed, and
  // the constructor body then asks servers for its addresses. Destruction runs the other way, so
  // the downloader goes before the servers and the folder it uses.
  test::TempDir dir;
  test::ModelServers servers;
  ModelDownloader downloader;
};

// The two checks differ on a name with a folder in it: "ct2_int8_float16/model.bin" is a fine
// relative path but not a file name. Dots are refused when they make up a whole component, so
// "..hidden" passes while "a/../b" does not. Empty components, backslashes, drive prefixes and
// control characters fail both.
TEST(SafeNames, TableOfNames) {
  struct Case {
    const char* name;
    bool file_name;
    bool relative_path;
  };
  const Case cases[] = {
      {"model.bin", true, true},          {"ct2_int8_float16/model.bin", false, true},
      {"..", false, false},               {".", false, false},
      {"../../x", false, false},          {"a/../b", false, false},
      {"/etc/passwd", false, false},      {"C:evil", false, false},
      {"C:\\x", false, false},            {"a\\b", false, false},
      {"", false, false},                 {"a//b", false, false},
      {"a/", false, false},               {"line\nbreak", false, false},
      {"..hidden", true, true},           {"v3_e2e_rnnt_joint.onnx", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_safe_file_name(c.name), c.file_name) << c.name;
    EXPECT_EQ(is_safe_relative_path(c.name), c.relative_path) << c.name;
  }
  // A repository id has one or two components, so an id without an owner is valid and a third
  // component is not.
  EXPECT_TRUE(is_safe_repo_id("owner/name"));
  EXPECT_TRUE(is_safe_repo_id("gpt2"));
  EXPECT_FALSE(is_safe_repo_id("a/b/c"));
  EXPECT_FALSE(is_safe_repo_id("../x"));
}

// A pattern has to cover the whole name: "config.json" does not match "generation_config.json",
// and "*.txt" does not match "notes.txt.bak".
TEST(SafeNames, GlobMatchesLikeTheHubAllowList) {
  EXPECT_TRUE(glob_match("ct2_int8_float16/*", "ct2_int8_float16/model.bin"));
  EXPECT_TRUE(glob_match("*.txt", "vocab.txt"));
  EXPECT_TRUE(glob_match("*.txt", "sub/notes.txt"));  // '*' crosses folders, as in fnmatch
  EXPECT_FALSE(glob_match("*.txt", "notes.txt.bak"));
  EXPECT_FALSE(glob_match("config.json", "generation_config.json"));
  EXPECT_TRUE(glob_match("?onfig.json", "config.json"));
  EXPECT_FALSE(glob_match("ct2_int8_float16/*", "pytorch_model.bin"));
}

// The order of the rows matters because a large or turbo Whisper folder also looks like a plain
// Whisper one; it must get the large list. Matching ignores case, as "Whisper-Turbo-x" shows. A
// null list marks a folder with no built-in list, for which the mirror's files.json has to name
// the files.
TEST(MirrorFileList, FirstMatchingRowDecides) {
  struct Case {
    const char* folder;
    const std::vector<std::string>* list;
  };
  const Case cases[] = {
      {"faster-whisper-large-v3-turbo", &WHISPER_LARGE_MODEL_FILES},
      {"Whisper-Turbo-x", &WHISPER_LARGE_MODEL_FILES},
      {"faster-whisper-small", &WHISPER_MODEL_FILES},
      {"gigaam-v3-onnx", &GIGAAM_V3_FILES},
      {"GigaAM-v2-onnx", &GIGAAM_V2_FILES},
      {"pyannote-segmentation-3.0", &PYANNOTE_MODEL_FILES},
      {"something-else", nullptr},
  };
  for (const Case& c : cases) {
    auto list = mirror_file_list(c.folder);
    if (c.list) {
      ASSERT_TRUE(list.has_value()) << c.folder;
      EXPECT_EQ(*list, *c.list) << c.folder;
    } else {
      EXPECT_FALSE(list.has_value()) << c.folder;
    }
  }
}

TEST_F(DownloaderTest, RepositoryNamesAndConfigMerging) {
  EXPECT_EQ(downloader.get_whisper_repo("small"), "Systran/faster-whisper-small");
  EXPECT_EQ(downloader.get_whisper_repo("large-v3-turbo"), TURBO_REPO);
  // An unknown GigaAM variant falls back to the v3 repository instead of failing.
  EXPECT_EQ(downloader.get_gigaam_repo("v9-unknown"), GIGAAM_REPO);
  EXPECT_EQ(downloader.get_gigaam_repo("v2-ctc"), "istupakov/gigaam-v2-onnx");

  Config config;
  // Emptied before one entry is added, so that the later hit for "turbo" can come from the
  // downloader's own defaults and not from Config.
  config.whisper_repo_map = {};
  config.whisper_repo_map["small"] = "me/my-small";
  config.mirror_map = {};
  config.mirror_map["me/my-small"] = "my-small";
  config.mirror_base_url = "   ";
  downloader.apply_config(config);
  EXPECT_EQ(downloader.get_whisper_repo("small"), "me/my-small");
  EXPECT_EQ(downloader.get_whisper_repo("turbo"), TURBO_REPO);  // defaults stay
  EXPECT_EQ(downloader.mirror_folder("me/my-small"), "my-small");
  EXPECT_EQ(downloader.mirror_folder(GIGAAM_REPO), "gigaam-v3-onnx");
  EXPECT_EQ(downloader.mirror_base_url(), servers.mirror_base());  // blank keeps the base

  // Blanks and line ends around the URL are trimmed before it is stored.
  config.mirror_base_url = "  https://m.example/models \n";
  downloader.apply_config(config);
  EXPECT_EQ(downloader.mirror_base_url(), "https://m.example/models");

  // The folder name becomes part of a local path, so a mapping that would climb out of the cache
  // is treated as no mapping at all.
  config.mirror_map["bad/repo"] = "../escape";
  downloader.apply_config(config);
  EXPECT_FALSE(downloader.mirror_folder("bad/repo").has_value());
}

// With "auto" the language picks the model: "ru" and "auto" lead to GigaAM, the other languages
// listed to Whisper. "hybrid" and "cascade" need both, GigaAM first, and a backend named outright
// ignores the language. The order of the pairs is part of the result, since it is also the
// download order.
TEST_F(DownloaderTest, BackendAndLanguageDecideWhatIsListed) {
  const std::pair<std::string, std::string> gigaam{GIGAAM_REPO, "GigaAM v3-e2e-rnnt"};
  const std::pair<std::string, std::string> whisper{TURBO_REPO, "Whisper large-v3-turbo"};
  using List = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* backend;
    const char* language;
    List expected;
  };
  const Case cases[] = {
      {"auto", "ru", {gigaam}},          {"auto", "auto", {gigaam}},
      {"auto", "ru+en", {whisper}},      {"auto", "en", {whisper}},
      {"auto", "ru-en", {whisper}},      {"hybrid", "ru", {gigaam, whisper}},
      {"cascade", "en", {gigaam, whisper}}, {"whisper", "ru", {whisper}},
      {"gigaam", "en", {gigaam}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(downloader.get_models_to_download("large-v3-turbo", parse_asr_backend(c.backend).value(),
                                                parse_language_mode(c.language).value()),
              c.expected)
        << c.backend << " " << c.language;
  }
  // A complete mirror folder counts as present.
  for (const auto& file : GIGAAM_V3_FILES) test::write_text(mirror_dir("gigaam-v3-onnx") / file, "x");
  // With GigaAM in place, hybrid is left with Whisper alone. One byte per file is enough here: a
  // folder filled by hand has no expected sizes to be held against.
  EXPECT_EQ(downloader.get_models_to_download("large-v3-turbo", AsrBackend::hybrid, LanguageMode::ru), List{whisper});
}

TEST_F(DownloaderTest, MirrorFetchesOnlyMissingFiles) {
  mirror_all(TURBO_FOLDER, WHISPER_LARGE_MODEL_FILES);
  // Fills the first four of the five listed files, which leaves preprocessor_config.json as the
  // one to fetch.
  for (size_t i = 0; i < 4; ++i) {
    test::write_text(mirror_dir(TURBO_FOLDER) / WHISPER_LARGE_MODEL_FILES[i], "already here");
  }
  EXPECT_FALSE(downloader.is_model_cached(TURBO_REPO));
  ASSERT_TRUE(downloader.download_model(TURBO_REPO));

  const auto requests = servers.server.requests();
  // One request in total means that the files already present were not even probed, no files.json
  // was asked for and the hub was left alone.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, servers.mirror_path(TURBO_FOLDER, "preprocessor_config.json"));
  EXPECT_EQ(requests[0].header("user-agent"), "DelvaNook/1.0");
  EXPECT_EQ(test::read_text(mirror_dir(TURBO_FOLDER) / "preprocessor_config.json"),
            content_of("preprocessor_config.json"));
  // The placeholder text survives, which shows that a present file is not overwritten.
  EXPECT_EQ(test::read_text(mirror_dir(TURBO_FOLDER) / "model.bin"), "already here");
  EXPECT_TRUE(downloader.is_model_cached(TURBO_REPO));
  EXPECT_EQ(downloader.get_whisper_local_path("large-v3-turbo"), mirror_dir(TURBO_FOLDER));
}

TEST_F(DownloaderTest, DamagedMirrorFileCountsAsMissingAndIsFetchedAgain) {
  mirror_all(TURBO_FOLDER, WHISPER_LARGE_MODEL_FILES);
  ASSERT_TRUE(downloader.download_model(TURBO_REPO));
  ASSERT_TRUE(downloader.is_model_cached(TURBO_REPO));
  // Cut from 1018 bytes to 10, the file still exists and is not empty, so a plain existence check
  // would accept it. A file the downloader fetched itself is held to the size it had then.
  fs::resize_file(mirror_dir(TURBO_FOLDER) / "model.bin", 10);

  EXPECT_FALSE(downloader.is_model_cached(TURBO_REPO));
  EXPECT_FALSE(downloader.get_mirror_model_path(TURBO_REPO).has_value());
  EXPECT_FALSE(downloader.get_whisper_local_path("large-v3-turbo").has_value());

  ASSERT_TRUE(downloader.download_model(TURBO_REPO));
  // Two requests for the damaged file against one for config.json: the repair is per file, not per
  // folder.
  EXPECT_EQ(servers.server.count(servers.mirror_path(TURBO_FOLDER, "model.bin")), 2u);
  EXPECT_EQ(servers.server.count(servers.mirror_path(TURBO_FOLDER, "config.json")), 1u);
  EXPECT_TRUE(test::read_text(mirror_dir(TURBO_FOLDER) / "model.bin") == content_of("model.bin"));
  EXPECT_EQ(downloader.get_whisper_local_path("large-v3-turbo"), mirror_dir(TURBO_FOLDER));
}

// A mirror folder is all or nothing as a source. The four files that did arrive stay for a later
// attempt, but the folder is not offered as a model path, and the whole model is then taken from
// the hub.
TEST_F(DownloaderTest, OneFailingMirrorFileFallsThroughToTheHub) {
  mirror_all(TURBO_FOLDER, WHISPER_LARGE_MODEL_FILES);
  servers.server.remove_route(servers.mirror_path(TURBO_FOLDER, "tokenizer.json"));  // 404
  hub_repo_with(TURBO_REPO, "c0ffee", {"config.json", "model.bin", "tokenizer.json"});

  ASSERT_TRUE(downloader.download_model(TURBO_REPO));
  EXPECT_FALSE(fs::exists(mirror_dir(TURBO_FOLDER) / "tokenizer.json"));
  EXPECT_FALSE(fs::exists(mirror_dir(TURBO_FOLDER) / "tokenizer.json.part"));
  // Four entries are the five listed files less tokenizer.json. The exact count also rules out
  // leftovers or bookkeeping files beside the model.
  EXPECT_EQ(std::distance(fs::directory_iterator(mirror_dir(TURBO_FOLDER)), fs::directory_iterator()), 4);
  EXPECT_FALSE(downloader.get_mirror_model_path(TURBO_REPO).has_value());

  // The hub layout turns the slash of the repository id into "--" and names the snapshot after the
  // commit. refs/main holds that commit as bare text, with no line end.
  const fs::path snapshot = models() / "models--mobiuslabsgmbh--faster-whisper-large-v3-turbo" / "snapshots" / "c0ffee";
  EXPECT_EQ(test::read_text(snapshot / "model.bin"), content_of("model.bin"));
  EXPECT_EQ(test::read_text(models() / "models--mobiuslabsgmbh--faster-whisper-large-v3-turbo" / "refs" / "main"),
            "c0ffee");
  EXPECT_TRUE(downloader.is_model_cached(TURBO_REPO));
  EXPECT_EQ(downloader.get_whisper_local_path("large-v3-turbo"), snapshot);
}

// Content lies once under blobs, named by its SHA-256, and the snapshot links to it. The second
// download must therefore find the file by what is on disk and not fetch it again.
TEST_F(DownloaderTest, HubSnapshotUsesBlobsAndLinksAndSkipsCachedFiles) {
  downloader.apply_config(config_with_mirror_map({}));
  hub_repo_with("Systran/faster-whisper-small", "abc123", {"config.json", "model.bin", "vocabulary.txt"});
  ASSERT_TRUE(downloader.download_model("Systran/faster-whisper-small"));
  const fs::path repo = models() / "models--Systran--faster-whisper-small";
  const fs::path linked = repo / "snapshots" / "abc123" / "model.bin";
  EXPECT_TRUE(fs::is_symlink(linked));
  // Both sides are made canonical because the link target is relative and the temporary folder may
  // itself be reached through a link.
  EXPECT_EQ(fs::canonical(linked), fs::canonical(repo / "blobs" / sha256_hex(content_of("model.bin"))));

  ASSERT_TRUE(downloader.download_model("Systran/faster-whisper-small"));
  EXPECT_EQ(servers.hub_fetches("Systran/faster-whisper-small", "abc123", "model.bin"), 1u);
  EXPECT_EQ(downloader.get_whisper_local_path("small"), repo / "snapshots" / "abc123");
}

TEST_F(DownloaderTest, GigaamSnapshotWithoutOnnxCountsAsMissingAndIsFetchedAgain) {
  // The mirror has nothing (404), so the hub serves the repository.
  hub_repo_with(GIGAAM_REPO, "g1", {"config.json", "v3_vocab.txt"});
  // The download succeeds because everything the hub listed has arrived; whether that makes a
  // usable model is a separate question, and without an .onnx file the answer is no.
  ASSERT_TRUE(downloader.download_model(GIGAAM_REPO));
  EXPECT_FALSE(downloader.is_model_cached(GIGAAM_REPO));
  EXPECT_THAT(downloader.get_models_to_download("large-v3-turbo", AsrBackend::gigaam, LanguageMode::ru),
              ElementsAre(Pair(GIGAAM_REPO, "GigaAM v3-e2e-rnnt")));

  // The same commit now lists one more file. The existing g1 snapshot must be completed, not taken
  // as final because its folder exists, and config.json must not be fetched twice.
  hub_repo_with(GIGAAM_REPO, "g1", {"config.json", "v3_vocab.txt", "v3_e2e_rnnt_encoder.onnx"});
  const Status status = downloader.ensure_models_downloaded("large-v3-turbo", AsrBackend::gigaam, LanguageMode::ru);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(downloader.is_model_cached(GIGAAM_REPO));
  EXPECT_EQ(servers.hub_fetches(GIGAAM_REPO, "g1", "config.json"), 1u);
  EXPECT_EQ(downloader.get_gigaam_model_path("v3-e2e-rnnt"),
            models() / "models--istupakov--gigaam-v3-onnx" / "snapshots" / "g1");
}

// Existence is not enough for a model file: emptying v3_ctc.onnx, the file of the requested
// variant, withdraws the path for the whole folder.
TEST_F(DownloaderTest, GigaamMirrorPathNeedsNonEmptyOnnxFiles) {
  for (const auto& file : GIGAAM_V3_FILES) test::write_text(mirror_dir("gigaam-v3-onnx") / file, "data");
  EXPECT_EQ(downloader.get_gigaam_model_path("v3-ctc"), mirror_dir("gigaam-v3-onnx"));
  test::write_text(mirror_dir("gigaam-v3-onnx") / "v3_ctc.onnx", "");
  EXPECT_FALSE(downloader.get_gigaam_model_path("v3-ctc").has_value());
}

// This repository also holds weights in other formats, so the downloader fetches by an allow list.
// notes.txt comes along because a "*.txt" pattern lets it through; the two large weight formats do
// not. The path returned is the subfolder, since that is where model.bin lies.
TEST_F(DownloaderTest, TurboRussianFetchesTheAllowListAndResolvesTheSubfolder) {
  constexpr const char* REPO = "marbelott/whisper-large-v3-turbo-russian";
  // Not on the mirror: every mirror request answers 404.
  hub_repo_with(REPO, "beef", {"ct2_int8_float16/model.bin", "ct2_int8_float16/config.json", "tokenizer.json",
                               "README.md", "notes.txt", "pytorch_model.bin", "model.safetensors"});
  ASSERT_TRUE(downloader.download_model(REPO));
  EXPECT_EQ(servers.hub_fetches(REPO, "beef", "pytorch_model.bin"), 0u);
  EXPECT_EQ(servers.hub_fetches(REPO, "beef", "model.safetensors"), 0u);
  EXPECT_EQ(servers.hub_fetches(REPO, "beef", "notes.txt"), 1u);
  const fs::path snapshot = models() / "models--marbelott--whisper-large-v3-turbo-russian" / "snapshots" / "beef";
  EXPECT_EQ(downloader.get_whisper_local_path("large-v3-turbo-russian"), snapshot / "ct2_int8_float16");
}

TEST_F(DownloaderTest, FilesJsonFolderCountsOnlyWhenComplete) {
  StringMap map;
  map["acme/tiny"] = "acme-tiny";
  downloader.apply_config(config_with_mirror_map(map));
  servers.mirror_files_json("acme-tiny", R"({"files": ["a.onnx", "b.txt"]})");
  servers.mirror_file("acme-tiny", "a.onnx", "AAA");
  // b.txt is missing on the mirror; the hub does not know the repository either.
  EXPECT_FALSE(downloader.download_model("acme/tiny"));
  // The file that did arrive is kept after the failure, so the retry below asks for b.txt and not
  // for a.onnx again.
  EXPECT_TRUE(fs::exists(mirror_dir("acme-tiny") / "a.onnx"));
  EXPECT_FALSE(downloader.is_model_cached("acme/tiny"));

  servers.mirror_file("acme-tiny", "b.txt", "BBB");
  EXPECT_TRUE(downloader.download_model("acme/tiny"));
  EXPECT_EQ(servers.server.count(servers.mirror_path("acme-tiny", "a.onnx")), 1u);
  EXPECT_TRUE(downloader.is_model_cached("acme/tiny"));
  EXPECT_EQ(downloader.get_mirror_model_path("acme/tiny"), mirror_dir("acme-tiny"));
}

// Covers a missing list, an empty one, a wrong type, text that is not JSON and a list with one bad
// element. Neither the mirror nor the hub can supply the model, so each attempt returns false.
TEST_F(DownloaderTest, UnusableFilesJsonFailsTheMirror) {
  StringMap map;
  map["acme/tiny"] = "acme-tiny";
  downloader.apply_config(config_with_mirror_map(map));
  const char* manifests[] = {R"({})", R"({"files": []})", R"({"files": "a"})", "not json",
                             R"({"files": ["ok.bin", 3]})"};
  for (const char* manifest : manifests) {
    servers.mirror_files_json("acme-tiny", manifest);
    EXPECT_FALSE(downloader.download_model("acme/tiny")) << manifest;
  }
  // One request per attempt: a manifest that could not be used is not remembered, so a corrected
  // one would be picked up.
  EXPECT_EQ(servers.server.count(servers.mirror_path("acme-tiny", "files.json")), std::size(manifests));
  // ok.bin stands before the bad element, so this shows that the list is checked as a whole before
  // the first file is requested.
  EXPECT_EQ(servers.server.count(servers.mirror_path("acme-tiny", "ok.bin")), 0u);
}

TEST_F(DownloaderTest, MaliciousFileNamesNeverBecomePaths) {
  StringMap map;
  map["acme/evil"] = "acme-evil";
  downloader.apply_config(config_with_mirror_map(map));
  servers.mirror_files_json("acme-evil", R"({"files": ["good.bin", "../../x"]})");
  servers.mirror_file("acme-evil", "good.bin", "fine");
  // Answers any path under the prefix, so a request for an escaping name would succeed. The test
  // then fails if the downloader tries one, instead of passing because of a 404.
  servers.server.route_prefix("/public/", [](const HttpServerRequest&) {
    HttpServerResponse r;
    r.body = "pwned";
    return r;
  });
  // The hub listing also tries to escape.
  servers.hub_listing("acme/evil", R"({"sha": "e1", "siblings": [{"rfilename": "../../../y", "blobId": "b1"}]})");
  servers.server.route_prefix("/acme/evil/resolve/", [](const HttpServerRequest&) {
    HttpServerResponse r;
    r.body = "pwned";
    return r;
  });
  EXPECT_FALSE(downloader.download_model("acme/evil"));
  EXPECT_EQ(servers.server.count(servers.mirror_path("acme-evil", "files.json")), 1u);
  EXPECT_EQ(servers.server.count("/api/models/acme/evil/revision/main"), 1u);
  // This is where "../../x" would land when joined to mirror_cache/acme-evil.
  EXPECT_FALSE(fs::exists(models() / "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "y"));
  EXPECT_FALSE(fs::exists(models() / "models--acme--evil" / "blobs" / "b1"));
  EXPECT_FALSE(fs::exists(mirror_dir("acme-evil") / "good.bin"));  // the whole list was refused
  // No file was requested from either server, so the names were refused before they got into a URL
  // as well as before they became paths.
  for (const auto& request : servers.server.requests()) {
    EXPECT_EQ(request.path.find("resolve"), std::string::npos) << request.path;
    EXPECT_EQ(request.path.find("good.bin"), std::string::npos) << request.path;
  }

  // The commit and the blob id also become path components in the hub layout, so they get the same
  // check as file names. A blob id of "../b1" would put the file beside the blobs folder, which is
  // the place looked at below.
  servers.hub_listing("acme/evil", R"({"sha": "../e1", "siblings": [{"rfilename": "ok", "blobId": "b1"}]})");
  EXPECT_FALSE(downloader.download_model("acme/evil"));
  servers.hub_listing("acme/evil", R"({"sha": "e1", "siblings": [{"rfilename": "ok", "blobId": "../b1"}]})");
  EXPECT_FALSE(downloader.download_model("acme/evil"));
  EXPECT_FALSE(fs::exists(models() / "models--acme--evil" / "b1"));
}

TEST_F(DownloaderTest, DroppedMirrorFileLeavesNothingAndTheNextAttemptIsExact) {
  mirror_all(TURBO_FOLDER, WHISPER_LARGE_MODEL_FILES);
  std::string big(300000, '\0');
  // The pattern repeats every 253 bytes, so a lost, repeated or shifted part changes the content.
  // A shift by the 100000 bytes of the broken transfer would show, as 100000 is not a multiple of
  // 253.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
  // The handler runs on a server thread while this thread waits in download_model, hence the
  // atomic. Like big, it is captured by reference, so no request may arrive after the test body
  // ends.
  std::atomic<int> calls{0};
  servers.server.route(servers.mirror_path(TURBO_FOLDER, "model.bin"), [&](const HttpServerRequest& request) {
    HttpServerResponse response = HttpServer::file_response(request, big);
    // The first reply breaks off after 100000 of 300000 bytes; later ones are complete.
    if (calls++ == 0) response.drop_after = 100000;
    return response;
  });
  EXPECT_FALSE(downloader.download_model(TURBO_REPO));  // the hub has nothing
  EXPECT_FALSE(fs::exists(mirror_dir(TURBO_FOLDER) / "model.bin"));
  EXPECT_FALSE(fs::exists(mirror_dir(TURBO_FOLDER) / "model.bin.part"));
  EXPECT_FALSE(downloader.is_model_cached(TURBO_REPO));

  ASSERT_TRUE(downloader.download_model(TURBO_REPO));
  EXPECT_EQ(test::read_text(mirror_dir(TURBO_FOLDER) / "model.bin"), big);
  // The files that arrived in the failed attempt are reused; model.bin alone is fetched again.
  EXPECT_EQ(servers.server.count(servers.mirror_path(TURBO_FOLDER, "config.json")), 1u);
}

TEST_F(DownloaderTest, StalledMirrorHitsTheLowSpeedLimitAndFallsBackToTheHub) {
  DownloaderSettings s = settings();
  s.mirror_timeout_sec = 1;
  // Needs its own downloader because the timeout is given at construction. It does not inherit the
  // fixture's addresses, so both have to be set again or it would leave the local servers.
  ModelDownloader quick(s);
  quick.set_mirror_base_url(servers.mirror_base());
  quick.set_hub_base_url(servers.server.base_url());
  mirror_all(TURBO_FOLDER, WHISPER_LARGE_MODEL_FILES);
  servers.server.route(servers.mirror_path(TURBO_FOLDER, "model.bin"), [](const HttpServerRequest&) {
    HttpServerResponse response;
    response.body = std::string(5000, 'm');
    // The connection stays open after 100 of 5000 bytes. There is no error to react to, so the
    // one-second limit is what ends the transfer and lets the hub take over.
    response.stall_after = 100;
    return response;
  });
  hub_repo_with(TURBO_REPO, "h1", {"model.bin"});
  ASSERT_TRUE(quick.download_model(TURBO_REPO));
  EXPECT_FALSE(fs::exists(mirror_dir(TURBO_FOLDER) / "model.bin"));
  EXPECT_EQ(servers.hub_fetches(TURBO_REPO, "h1", "model.bin"), 1u);
}

// A process killed outright runs no cleanup, so the rule has to hold at every moment: bytes go to
// model.bin.part, and model.bin appears under its final name when it is complete.
TEST_F(DownloaderTest, KilledDownloadLeavesNoTruncatedFile) {
  mirror_all(TURBO_FOLDER, WHISPER_LARGE_MODEL_FILES);
  const std::string big(200000, 'k');
  std::atomic<bool> stall{true};
  servers.server.route(servers.mirror_path(TURBO_FOLDER, "model.bin"), [&](const HttpServerRequest& request) {
    HttpServerResponse response = HttpServer::file_response(request, big);
    if (stall) response.stall_after = 50000;
    return response;
  });
  const fs::path part = mirror_dir(TURBO_FOLDER) / "model.bin.part";

  // fork copies the calling thread only, so the server keeps running in this process and the child
  // downloads from it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    downloader.download_model(TURBO_REPO);
    // Leaves without running exit handlers or the fixture's destructors, which would otherwise
    // delete the temporary folder this process still uses.
    _exit(0);
  }
  // Wait until the child has written part of the file, then kill it.
  bool started = false;
  // Up to 3000 waits of 10 ms give the child about 30 seconds to write its first bytes.
  for (int i = 0; i < 3000 && !started; ++i) {
    std::error_code error;
    started = fs::exists(part, error) && fs::file_size(part, error) > 0;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is killed and reaped before the ASSERT on started, so that a timeout leaves no
  // process behind.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(started);
  EXPECT_FALSE(fs::exists(mirror_dir(TURBO_FOLDER) / "model.bin"));
  EXPECT_FALSE(downloader.is_model_cached(TURBO_REPO));

  stall = false;
  // Starts with the killed child's .part file still in place. The result must equal the full body,
  // so those old bytes may not be mixed into it wrongly.
  ASSERT_TRUE(downloader.download_model(TURBO_REPO));
  EXPECT_EQ(test::read_text(mirror_dir(TURBO_FOLDER) / "model.bin"), big);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(DownloaderTest, ProgressCountsFilesAndBytes) {
  mirror_all(TURBO_FOLDER, WHISPER_LARGE_MODEL_FILES);
  // This file is counted as done though it is not fetched: files_done ends at 5, while bytes_done
  // covers the other four.
  test::write_text(mirror_dir(TURBO_FOLDER) / "config.json", "present");
  std::vector<DownloadProgress> events;
  ASSERT_TRUE(downloader.download_model(TURBO_REPO, [&](const DownloadProgress& p) { events.push_back(p); }));
  ASSERT_FALSE(events.empty());
  std::uint64_t fetched = 0;
  // Starts at 1 to leave out config.json, and so relies on config.json being the first name in the
  // list.
  for (size_t i = 1; i < WHISPER_LARGE_MODEL_FILES.size(); ++i) fetched += content_of(WHISPER_LARGE_MODEL_FILES[i]).size();
  EXPECT_EQ(events.back().files_done, 5);
  EXPECT_EQ(events.back().files_total, 5);
  EXPECT_EQ(events.back().bytes_done, fetched);
  EXPECT_EQ(events.back().model, TURBO_REPO);
  // files_done may stay level between events but must not go back, or a progress bar would jump.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].files_done, events[i - 1].files_done);
}

// A stand-in for the progress window: run() waits for finish() like an event loop would.
class RecordingPresenter : public DownloadPresenter {
 public:
  void set_status(const std::string& text) override {
    std::lock_guard lock(mutex);
    statuses.push_back(text);
  }
  void set_progress(const DownloadProgress& p) override {
    std::lock_guard lock(mutex);
    last_progress = p;
  }
  void finish() override { finished.set(); }
  // Blocks the calling thread until finish() is called from the download thread, with 60 seconds
  // as a limit so that a missing finish() cannot hang the run for good.
  void run() override {
    ran_on = std::this_thread::get_id();
    if (!close_early) finished.wait(60.0);
  }

  // Guards statuses and last_progress, which the download thread writes. The tests read them
  // without the lock, which is sound once ensure_models_downloaded has returned and its thread has
  // ended.
  std::mutex mutex;
  std::vector<std::string> statuses;
  DownloadProgress last_progress;
  Event finished;
  // Makes run() return at once, as if the user had closed the window. Set it before the presenter
  // is handed over.
  bool close_early = false;
  std::thread::id ran_on;
};

TEST_F(DownloaderTest, PresenterShowsEachModelAndReturnsTheResult) {
  for (const auto& file : GIGAAM_V3_FILES) servers.mirror_file("gigaam-v3-onnx", file, content_of(file));
  mirror_all(TURBO_FOLDER, WHISPER_LARGE_MODEL_FILES);
  RecordingPresenter presenter;
  const Status status =
      downloader.ensure_models_downloaded("large-v3-turbo", AsrBackend::hybrid, LanguageMode::ru, &presenter);
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(status.message(), "");
  // A window's event loop has to stay on the thread that asked for it, so run() is called on the
  // calling thread and the downloading moves to another.
  EXPECT_EQ(presenter.ran_on, std::this_thread::get_id());
  EXPECT_THAT(presenter.statuses, ElementsAre("Downloading GigaAM v3-e2e-rnnt (1/2)...",
                                              "Downloading Whisper large-v3-turbo (2/2)..."));
  // Progress is per model, not a total: the last event belongs to Whisper and counts its five
  // files.
  EXPECT_EQ(presenter.last_progress.files_done, 5);
  EXPECT_TRUE(presenter.finished.is_set());

  RecordingPresenter again;
  auto second = downloader.ensure_models_downloaded("large-v3-turbo", AsrBackend::hybrid, LanguageMode::ru, &again);
  EXPECT_TRUE(second.ok());
  EXPECT_TRUE(again.statuses.empty());  // nothing missing: no window at all
}

// GigaAM comes first and succeeds, Whisper is on neither server. The status names the model that
// failed, and the one that succeeded stays cached, so a retry has just Whisper to fetch.
TEST_F(DownloaderTest, PresenterReportsTheFirstFailure) {
  for (const auto& file : GIGAAM_V3_FILES) servers.mirror_file("gigaam-v3-onnx", file, content_of(file));
  RecordingPresenter presenter;
  const Status status =
      downloader.ensure_models_downloaded("large-v3-turbo", AsrBackend::hybrid, LanguageMode::ru, &presenter);
  EXPECT_EQ(status, Status::error(ErrorKind::network, "Failed to download Whisper large-v3-turbo"));
  EXPECT_TRUE(downloader.is_model_cached(GIGAAM_REPO));
}

TEST_F(DownloaderTest, WindowClosedEarlyStopsTheDownloadThread) {
  servers.server.route(servers.mirror_path("gigaam-v3-onnx", "config.json"), [](const HttpServerRequest&) {
    HttpServerResponse response;
    response.body = std::string(1000, 'c');
    // Keeps the transfer open, so the download is still running when the presenter returns.
    response.stall_after = 10;
    return response;
  });
  RecordingPresenter presenter;
  presenter.close_early = true;
  const Status status =
      downloader.ensure_models_downloaded("large-v3-turbo", AsrBackend::gigaam, LanguageMode::ru, &presenter);
  EXPECT_FALSE(status.ok());
  // The kind must be cancelled, not network, so that a caller can tell a closed window from a
  // failed connection.
  EXPECT_EQ(status.kind(), ErrorKind::cancelled);
  EXPECT_FALSE(fs::exists(mirror_dir("gigaam-v3-onnx") / "config.json"));
}

TEST_F(DownloaderTest, WithoutPresenterDownloadsInOrderOnTheCallingThread) {
  // No presenter and nothing published: the failure comes back as the same status that the
  // presenter variant gives.
  EXPECT_EQ(downloader.ensure_models_downloaded("large-v3-turbo", AsrBackend::whisper, LanguageMode::en),
            Status::error(ErrorKind::network, "Failed to download Whisper large-v3-turbo"));

  Status whisper = downloader.ensure_whisper_model_available("small");
  EXPECT_EQ(whisper,
            Status::error(ErrorKind::network, "Failed to download Whisper small. Check internet connection."));
  hub_repo_with("Systran/faster-whisper-small", "s1", {"model.bin"});
  whisper = downloader.ensure_whisper_model_available("small");
  EXPECT_TRUE(whisper.ok()) << whisper.message();
  // The model is now on disk, so this call succeeds without a request; the count below stays at
  // one.
  EXPECT_EQ(downloader.ensure_whisper_model_available("small"), Status::success());
  EXPECT_EQ(servers.hub_fetches("Systran/faster-whisper-small", "s1", "model.bin"), 1u);
}

// Single files go to a cache of their own under "hub", apart from the whole-model snapshots in the
// models folder. The file keeps its folders inside the snapshot, and other files of the repository
// are not fetched.
TEST_F(DownloaderTest, SingleFileHubDownloadUsesTheHubFolderAndWorksOffline) {
  servers.hub_repo("snakers4/silero-vad", "v5", {{"src/silero_vad/data/silero_vad.onnx", "ONNX"}, {"README.md", "r"}});
  auto path = downloader.hub_file_download("snakers4/silero-vad", "src/silero_vad/data/silero_vad.onnx");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, models() / "hub" / "models--snakers4--silero-vad" / "snapshots" / "v5" / "src" / "silero_vad" /
                       "data" / "silero_vad.onnx");
  EXPECT_EQ(test::read_text(*path), "ONNX");
  EXPECT_EQ(servers.hub_fetches("snakers4/silero-vad", "v5", "README.md"), 0u);

  // From here the answers come from disk. A file fetched before gives the same path, while one
  // that was not fetched, or whose name leaves the folder, gives nullopt.
  servers.server.stop();
  EXPECT_EQ(downloader.hub_file_download("snakers4/silero-vad", "src/silero_vad/data/silero_vad.onnx"), path);
  EXPECT_FALSE(downloader.hub_file_download("snakers4/silero-vad", "other.onnx").has_value());
  EXPECT_FALSE(downloader.hub_file_download("snakers4/silero-vad", "../escape.onnx").has_value());
}

// Leftovers are cleared in both places a repository can have blobs, the models folder and its
// "hub" subfolder, even though this download writes to the first one only.
TEST_F(DownloaderTest, IncompleteBlobsAreRemovedBeforeAHubDownload) {
  const fs::path blobs = models() / "models--Systran--faster-whisper-small" / "blobs";
  const fs::path hub_blobs = models() / "hub" / "models--Systran--faster-whisper-small" / "blobs";
  test::write_text(blobs / "old.incomplete", "partial");
  test::write_text(hub_blobs / "other.incomplete", "partial");
  hub_repo_with("Systran/faster-whisper-small", "s1", {"model.bin"});
  ASSERT_TRUE(downloader.download_model("Systran/faster-whisper-small"));
  EXPECT_FALSE(fs::exists(blobs / "old.incomplete"));
  EXPECT_FALSE(fs::exists(hub_blobs / "other.incomplete"));
}

// Faults of the content a hub serves: each must fail the download and leave no blob,
// snapshot file or ref behind.
TEST_F(DownloaderTest, HubFilesThatDoNotMatchTheListingAreRefused) {
  constexpr const char* REPO = "Systran/faster-whisper-small";
  const std::string good = content_of("model.bin");
  struct Case {
    const char* name;
    // What the server sends for model.bin (with its own, matching Content-Length).
    std::string served;
    // The listing's SHA-256 of model.bin.
    std::string listed_sha256;
    // Texts the failure names.
    std::vector<std::string> message;
  };
  const Case cases[] = {
      {"short body", good.substr(0, 600), sha256_hex(good), {"model.bin", "expected 1018 bytes", "got 600"}},
      {"long body", good + "tail", sha256_hex(good), {"model.bin", "expected 1018 bytes", "got 1022"}},
      {"wrong content", std::string(good.size(), 'x'), sha256_hex(good),
       {"model.bin", "SHA-256", sha256_hex(good), sha256_hex(std::string(good.size(), 'x'))}},
  };
  // Pins the length the table counts on: 600 bytes is short, and 1018 + 4 for "tail" gives 1022.
  ASSERT_EQ(good.size(), 1018u);
  downloader.apply_config(config_with_mirror_map({}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case, so that a file left by one case cannot make the next one pass.
    test::TempDir cache;
    hub_repo_with(REPO, "c1", {"config.json", "model.bin"});
    // Must follow hub_repo_with: the listing is made from the right content first, then the body
    // alone is replaced, which makes the two disagree.
    servers.hub_serve(REPO, "c1", "model.bin", c.served);
    // Uses the client directly because download_model returns just a bool, and the message is what
    // is checked here.
    HubClient client({.base_url = servers.server.base_url(), .timeout_sec = 5});
    try {
      client.snapshot_download(REPO, cache.path());
      ADD_FAILURE() << "the download was accepted";
    } catch (const HubError& e) {
      for (const auto& text : c.message) EXPECT_THAT(e.what(), ::testing::HasSubstr(text));
    }
    const fs::path repo = cache.path() / "models--Systran--faster-whisper-small";
    EXPECT_FALSE(fs::exists(repo / "blobs" / sha256_hex(good)));
    EXPECT_FALSE(fs::exists(repo / "blobs" / (sha256_hex(good) + ".incomplete")));
    EXPECT_FALSE(fs::exists(repo / "snapshots" / "c1" / "model.bin"));
    // The ref is written last, once all files are in. A ref after a failed file would make the
    // snapshot look finished.
    EXPECT_FALSE(fs::exists(repo / "refs" / "main"));
    EXPECT_TRUE(hub_complete_snapshots(cache.path(), REPO).empty());

    // Through the downloader and the fetch-models command, the model stays missing.
    EXPECT_FALSE(downloader.download_model(REPO));
    EXPECT_FALSE(downloader.is_model_cached(REPO));
    Config config = config_with_mirror_map({});
    config.asr_backend = "whisper";
    config.model = "small";
    std::ostringstream out;
    EXPECT_EQ(run_fetch_models(downloader, config, out, {.hub_base_url = servers.server.base_url()}), 1);
    EXPECT_THAT(out.str(), ::testing::Not(::testing::HasSubstr("All models are in place.")));
    EXPECT_THAT(out.str(), ::testing::HasSubstr("Missing models: Whisper small"));
    EXPECT_FALSE(downloader.get_whisper_local_path("small").has_value());
  }
}

// A cache left broken (here a truncated model.bin) counts as missing without asking the hub,
// and the next download fetches the broken file again. The cache is either one this
// version wrote and that was damaged afterwards, or one laid out by hand as earlier versions
// left it.
TEST_F(DownloaderTest, BrokenCacheEntriesCountAsMissingAndAreFetchedAgain) {
  constexpr const char* REPO = "Systran/faster-whisper-small";
  const std::string model = content_of("model.bin");
  const fs::path repo = models() / "models--Systran--faster-whisper-small";
  const fs::path blob = repo / "blobs" / sha256_hex(model);
  downloader.apply_config(config_with_mirror_map({}));
  for (const bool written_here : {true, false}) {
    SCOPED_TRACE(written_here ? "damaged after a verified download" : "left broken by an earlier version");
    // Both passes use the same folder, so the repaired cache of the first must go before the
    // second lays out its own.
    fs::remove_all(repo);
    test::ModelServers fresh;
    downloader.set_hub_base_url(fresh.server.base_url());
    if (written_here) {
      std::vector<std::pair<std::string, std::string>> files = {{"config.json", content_of("config.json")},
                                                                {"model.bin", model}};
      fresh.hub_repo(REPO, "c1", files);
      ASSERT_TRUE(downloader.download_model(REPO));
      ASSERT_TRUE(downloader.is_model_cached(REPO));
      // The snapshot entry is a link to this blob, so cutting it from 1018 to 600 bytes damages
      // the model while the link itself stays intact.
      fs::resize_file(blob, 600);
    } else {
      // This blob is not named by a hash, so nothing in the cache vouches for its content. The
      // blob of model.bin does carry the hash of the full content, but holds 600 bytes of it.
      test::write_text(repo / "blobs" / "cfg", content_of("config.json"));
      test::write_text(blob, model.substr(0, 600));
      fs::create_directories(repo / "snapshots" / "c1");
      // The target is relative to the folder of the link, snapshots/c1, so two steps up lead to
      // the repository folder.
      fs::create_symlink("../../blobs/cfg", repo / "snapshots" / "c1" / "config.json");
      fs::create_symlink("../../blobs/" + sha256_hex(model), repo / "snapshots" / "c1" / "model.bin");
      test::write_text(repo / "refs" / "main", "c1");
    }
    // Offline: the broken cache is not taken for a complete one.
    fresh.server.stop();
    EXPECT_FALSE(downloader.is_model_cached(REPO));
    EXPECT_FALSE(downloader.get_whisper_local_path("small").has_value());

    // Online again: the fetch-models command fetches model.bin again and only then reports success.
    test::ModelServers again;
    // The earlier server is stopped, so the downloader needs the new address. A new server also
    // starts its counts at zero, which makes the single fetch below exact.
    downloader.set_hub_base_url(again.server.base_url());
    again.hub_repo(REPO, "c1", {{"config.json", content_of("config.json")}, {"model.bin", model}});
    Config config = config_with_mirror_map({});
    config.asr_backend = "whisper";
    config.model = "small";
    std::ostringstream out;
    EXPECT_EQ(run_fetch_models(downloader, config, out, {.hub_base_url = again.server.base_url()}), 0);
    EXPECT_THAT(out.str(), ::testing::HasSubstr("All models are in place."));
    EXPECT_EQ(again.hub_fetches(REPO, "c1", "model.bin"), 1u);
    // Read through the snapshot, so it proves that the link leads to repaired content and not just
    // that a new blob exists.
    EXPECT_TRUE(test::read_text(repo / "snapshots" / "c1" / "model.bin") == model);
    EXPECT_TRUE(downloader.is_model_cached(REPO));
    EXPECT_EQ(downloader.get_whisper_local_path("small"), repo / "snapshots" / "c1");
  }
}

// The stale lock folders are removed on the first lookup of the process, so no earlier call of
// get_models_cache_dir may have happened in it. Files beside them are kept.
TEST(ModelsCacheDir, PathsPortAndStaleLockCleanup) {
  test::TempDir root;
  register_paths(std::make_shared<reference::TmpPaths>(root.path()));
  const fs::path expected = root.path() / "cache" / "models";
  test::write_text(expected / ".locks" / "models--a--b" / "x.lock", "");
  test::write_text(expected / "hub" / ".locks" / "y.lock", "");
  test::write_text(expected / "keep.txt", "keep");
  EXPECT_EQ(get_models_cache_dir(), expected);
  EXPECT_FALSE(fs::exists(expected / ".locks"));
  EXPECT_FALSE(fs::exists(expected / "hub" / ".locks"));
  EXPECT_TRUE(fs::exists(expected / "keep.txt"));
  // Only the first use in the process cleans.
  test::write_text(expected / ".locks" / "fresh.lock", "");
  EXPECT_EQ(get_models_cache_dir(), expected);
  // A lock made after the first lookup may belong to a running download, so it has to survive.
  EXPECT_TRUE(fs::exists(expected / ".locks" / "fresh.lock"));
  // The registry outlives the test and would go on pointing to a folder that is about to be
  // deleted.
  detail::reset_registry_for_tests();
}

// With no paths registered, the folder is derived from HOME and created on the way. The reset
// comes first because a port left by another test would win over HOME.
TEST(ModelsCacheDir, HomeFallbackWithoutPathsPort) {
  detail::reset_registry_for_tests();
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().c_str());
  EXPECT_EQ(get_models_cache_dir(), home.path() / ".cache" / "delvanook" / "models");
  EXPECT_TRUE(fs::is_directory(home.path() / ".cache" / "delvanook" / "models"));
}

TEST(FetchModels, DownloadsWhatTheBackendNeedsAndReportsTheStatus) {
  test::TempDir root;
  register_paths(std::make_shared<reference::TmpPaths>(root.path()));
  test::ModelServers servers;
  Config config;
  config.asr_backend = "whisper";
  config.model = "large-v3-turbo";
  config.mirror_base_url = servers.mirror_base();
  for (const auto& file : WHISPER_LARGE_MODEL_FILES) servers.mirror_file(TURBO_FOLDER, file, content_of(file));

  // Built without settings, so its models folder comes from the registered paths; that is why
  // register_paths has to come first.
  ModelDownloader downloader;
  std::ostringstream out;
  EXPECT_EQ(run_fetch_models(downloader, config, out, {.hub_base_url = servers.server.base_url()}), 0);
  EXPECT_THAT(out.str(), ::testing::HasSubstr("[1/1] Downloading Whisper large-v3-turbo"));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("All models are in place."));
  EXPECT_TRUE(fs::is_regular_file(root.path() / "cache" / "models" / "mirror_cache" / TURBO_FOLDER / "model.bin"));

  std::ostringstream again;
  // Nothing is missing now, so the command reports success without needing a hub address.
  EXPECT_EQ(run_fetch_models(downloader, config, again), 0);
  EXPECT_THAT(again.str(), ::testing::HasSubstr("already in place"));

  // Whisper is still in place from the first run, so the message lists GigaAM alone and the exit
  // status turns to 1.
  config.asr_backend = "hybrid";  // GigaAM is on neither server
  std::ostringstream failing;
  EXPECT_EQ(run_fetch_models(downloader, config, failing), 1);
  EXPECT_THAT(failing.str(), ::testing::HasSubstr("Missing models: GigaAM v3-e2e-rnnt"));

  // A backend this version does not know names no models, even with GigaAM missing.
  config.asr_backend = "vosk";
  std::ostringstream unknown;
  EXPECT_EQ(run_fetch_models(downloader, config, unknown), 0);
  EXPECT_THAT(unknown.str(), ::testing::HasSubstr("All models for backend 'vosk' are already in place."));
  detail::reset_registry_for_tests();
}

}  // namespace
}  // namespace delvanook

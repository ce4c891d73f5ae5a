/*
 * An update passes through two processes here. In the running program, stage unpacks or copies the
 * download into a fresh directory and checks it, and swap_and_restart launches the helper with
 * both bundle paths and its own process id, then exits. In the helper, run_mac_swap_helper waits
 * for that id to disappear, builds a sibling of the installed bundle, exchanges the two and
 * reopens the program. External tools do the copying and unpacking, and each result is checked
 * before the next step relies on it.
 */
#include "platform/mac/mac_update_applier.h"

#include <stdexcept>

#include "common/atomic_file.h"
#include "common/logging.h"
#include "common/text.h"
#include "platform/mac/mac_system_adapters.h"

namespace delvanook {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("adapters.mac"); }

// An absent exit code compares unequal to 0 and so counts as failure.
bool succeeded(const ProcessOutput& out) { return !out.timed_out && out.exit_code == 0; }

// Picks the most telling cause: the timeout, then trimmed stderr, then the exit status, with -1
// standing for an absent one.
std::string failure_text(const ProcessOutput& out) {
  if (out.timed_out) return "timed out";
  const auto err = text::trim(out.err);
  if (!err.empty()) return std::string(err);
  return "exit status " + std::to_string(out.exit_code.value_or(-1));
}

// The <string> that follows <key>name</key> in an XML property list.
std::optional<std::string> plist_string(const std::string& xml, const std::string& name) {
  const std::string key = "<key>" + name + "</key>";
  const auto at = xml.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + key.size();
  while (i < xml.size() && std::isspace(static_cast<unsigned char>(xml[i]))) ++i;
  constexpr std::string_view open = "<string>";
  // i is at most xml.size(), where compare sees an empty remainder and reports a mismatch instead
  // of throwing. A key followed by another element type, such as <integer>, also ends here.
  if (xml.compare(i, open.size(), open) != 0) return std::nullopt;
  const auto start = i + open.size();
  const auto end = xml.find("</string>", start);
  if (end == std::string::npos) return std::nullopt;
  const std::string value(text::trim(std::string_view(xml).substr(start, end - start)));
  if (value.empty()) return std::nullopt;
  return value;
}

// The mount point in hdiutil attach's output: on the last non-empty line, the last
// tab-separated field that starts with "/" (a volume name may contain spaces).
std::optional<fs::path> parse_mount_point(const std::string& output) {
  const auto lines = text::split_lines(output);
  // Walks backwards past blank lines; the first line with content decides, and earlier lines are
  // not consulted.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (text::trim(*line).empty()) continue;
    // Fields are tab-separated; a field that starts with "/" may contain spaces.
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    // Stops at the last tab, so the tail is pushed separately: "a\tb" gives "a" here and "b"
    // below.
    for (std::size_t tab; (tab = line->find('\t', start)) != std::string_view::npos; start = tab + 1)
      fields.push_back(line->substr(start, tab - start));
    fields.push_back(line->substr(start));
    // Right to left, because a device path in the first field starts with "/" as well:
    // "/dev/disk4s1\tApple_HFS\t/tmp/My App" gives "/tmp/My App".
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
      const std::string value(text::trim(*field));
      if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_bundle_version(const fs::path& bundle, MacSystemApi& api) {
  const fs::path plist = bundle / "Contents" / "Info.plist";
  std::error_code ec;
  if (!fs::is_regular_file(plist, ec)) return std::nullopt;
  std::string xml = read_file(plist);
  // Searching with rfind from position 0 tests only the start of the file. "-o -" sends the
  // converted list to stdout, leaving the bundle's own file untouched.
  if (xml.rfind("bplist", 0) == 0) {
    try {
      const ProcessOutput out = api.run({"plutil", "-convert", "xml1", "-o", "-", plist.string()}, 10s);
      if (!succeeded(out)) return std::nullopt;
      xml = out.out;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (auto v = plist_string(xml, "CFBundleShortVersionString")) return v;
  return plist_string(xml, "CFBundleVersion");
}

MacUpdateApplier::MacUpdateApplier(std::shared_ptr<MacSystemApi> api, std::vector<std::string> helper_command)
    : api_(std::move(api)), helper_command_(std::move(helper_command)) {}

fs::path MacUpdateApplier::staging_root() const {
  return api_->home_dir() / "Library" / "Application Support" / "DelvaNook" / "staging";
}

// Gives each run a directory named from the time and process id, such as "stage-1700000000-4321",
// and lets stage_into choose the unpacking route. The check for Contents/MacOS applies to
// whichever route was taken. A bundle without a readable version string is still accepted and
// reported as "unknown".
StagedUpdate MacUpdateApplier::stage(const fs::path& downloaded_in) {
  fs::path downloaded = downloaded_in;
  // A trailing slash leaves the filename empty: "/tmp/X.app/" becomes "/tmp/X.app", so the
  // extension and filename used later are present.
  if (downloaded.has_filename() == false && downloaded.has_parent_path()) downloaded = downloaded.parent_path();
  if (!fs::exists(downloaded)) throw std::runtime_error("downloaded artifact not found: " + downloaded.string());
  const fs::path dir = staging_root() / ("stage-" + std::to_string(api_->unix_time()) + "-" +
                                         std::to_string(api_->process_id()));
  fs::create_directories(dir);
  fs::path bundle;
  try {
    bundle = stage_into(downloaded, dir);
    if (!fs::is_directory(bundle / "Contents" / "MacOS"))
      throw std::runtime_error("staged app missing Contents/MacOS — likely a corrupt bundle: " + bundle.string());
  } catch (...) {
    // The error_code overload keeps a failed cleanup from replacing the exception being rethrown.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    throw;
  }
  const std::string version = read_bundle_version(bundle, *api_).value_or("unknown");
  log()->info("MacUpdateApplier: staged {} into {} (version={})", downloaded.filename().string(), bundle.string(),
              version);
  return StagedUpdate{.new_version = version, .staged_path = bundle};
}

// Chooses by lower-cased extension together with the file type, so a directory named "x.dmg" is
// not taken for an image. Returns the path of the bundle inside dir, or throws.
fs::path MacUpdateApplier::stage_into(const fs::path& downloaded, const fs::path& dir) {
  const std::string extension = text::to_lower_ascii(downloaded.extension().string());
  if (extension == ".dmg" && !fs::is_directory(downloaded)) return stage_disk_image(downloaded, dir);
  if (extension == ".zip" && !fs::is_directory(downloaded)) {
    // -o overwrites without asking; a prompt from unzip would have nobody to answer it.
    const ProcessOutput out = api_->run({"unzip", "-q", "-o", downloaded.string(), "-d", dir.string()}, 300s);
    if (!succeeded(out)) throw std::runtime_error("cannot extract " + downloaded.string() + ": " + failure_text(out));
    if (fs::is_directory(dir / MAC_BUNDLE_NAME)) return dir / MAC_BUNDLE_NAME;
    // Accepts an archive that wraps the bundle in one folder; deeper nesting is not searched.
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_directory() && fs::is_directory(entry.path() / MAC_BUNDLE_NAME)) return entry.path() / MAC_BUNDLE_NAME;
    }
    throw std::runtime_error(std::string(MAC_BUNDLE_NAME) + " not found in zip " + downloaded.string());
  }
  if (extension == ".app" && fs::is_directory(downloaded)) {
    const fs::path target = dir / downloaded.filename();
    const ProcessOutput out = api_->run({"cp", "-R", downloaded.string(), target.string()}, 300s);
    if (!succeeded(out)) throw std::runtime_error("cannot copy " + downloaded.string() + ": " + failure_text(out));
    return target;
  }
  throw std::runtime_error("unsupported artifact: " + downloaded.string() + " (expected .dmg, .zip or unpacked .app)");
}

// Mounts the image, copies the bundle out and detaches again, whether or not the copy succeeds.
// The copy has to finish before the detach, since the source path exists only while the image is
// mounted.
fs::path MacUpdateApplier::stage_disk_image(const fs::path& image, const fs::path& dir) {
  ProcessOutput attach;
  try {
    // -mountrandom picks a fresh mount point under /tmp, so a volume of the same name that is
    // already mounted does not get in the way.
    attach = api_->run({"hdiutil", "attach", "-nobrowse", "-mountrandom", "/tmp", image.string()}, 30s);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("hdiutil attach failed: ") + e.what());
  }
  if (!succeeded(attach)) throw std::runtime_error("hdiutil attach failed: " + failure_text(attach));
  const auto mount = parse_mount_point(attach.out);
  if (!mount) throw std::runtime_error("could not parse hdiutil mount point from: " + attach.out);
  // An exception from the detach is logged and goes no further, so the catch block below can
  // rethrow the original error and a finished copy is still returned.
  const auto detach = [&] {
    try {
      api_->run({"hdiutil", "detach", "-force", mount->string()}, 15s);
    } catch (const std::exception& e) {
      log()->warn("MacUpdateApplier: hdiutil detach failed: {}", e.what());
    }
  };
  try {
    const fs::path source = *mount / MAC_BUNDLE_NAME;
    if (!fs::is_directory(source))
      throw std::runtime_error(std::string(MAC_BUNDLE_NAME) + " not found inside DMG at " + mount->string());
    const fs::path target = dir / MAC_BUNDLE_NAME;
    // With an existing target directory, cp -R would place the bundle inside it instead of at it.
    fs::remove_all(target);
    const ProcessOutput copy = api_->run({"cp", "-R", source.string(), target.string()}, 300s);
    if (!succeeded(copy)) throw std::runtime_error("cannot copy the bundle out of the DMG: " + failure_text(copy));
    detach();
    return target;
  } catch (...) {
    detach();
    throw;
  }
}

// Climbs from the executable: "/Applications/X.app/Contents/MacOS/x" reaches "X.app" after three
// steps.
std::optional<fs::path> MacUpdateApplier::installed_bundle() const {
  for (fs::path p = api_->executable_path(); !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") return p;
    // The parent of "/" is "/" itself, so without this break the loop would not end.
    if (p == p.root_path()) break;
  }
  return std::nullopt;
}

void MacUpdateApplier::swap_and_restart(const StagedUpdate& staged) {
  const auto installed = installed_bundle();
  if (!installed)
    throw std::runtime_error("DelvaNook is not running from an application bundle (" + api_->executable_path().string() +
                             "); install the new version by hand");
  // The order of these three words is the one parse_mac_swap_arguments reads: staged, installed,
  // process id.
  std::vector<std::string> argv = helper_command_;
  argv.push_back(staged.staged_path.string());
  argv.push_back(installed->string());
  argv.push_back(std::to_string(api_->process_id()));
  // Detached, the helper has its own session and can outlive this process. A failed launch throws
  // before the exit, so the program keeps running with its bundle unchanged.
  if (!api_->launch(argv, true)) throw std::runtime_error("the update helper could not be started");
  log()->info("MacUpdateApplier: swap helper started for {} -> {}", staged.staged_path.string(), installed->string());
  api_->sleep_for(500ms);
  api_->exit_process(0);
}

std::optional<MacSwapRequest> parse_mac_swap_arguments(const std::vector<std::string>& words,
                                                       const fs::path& installed_version_file) {
  if (words.size() != 3) return std::nullopt;
  const fs::path staged = words[0], installed = words[1];
  // A path with a trailing slash has no extension and is refused too; mac_incoming_bundle relies
  // on that, as its suffix would otherwise name an entry inside the bundle.
  if (staged.extension() != ".app" || installed.extension() != ".app" || !staged.is_absolute() ||
      !installed.is_absolute())
    return std::nullopt;
  int pid = 0;
  const std::string& text = words[2];
  // Nine digits at most, 999999999, fit a 32-bit int, so stoi cannot overflow; signs and spaces
  // are refused as non-digits. Zero passes here and is caught below.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  pid = std::stoi(text);
  if (pid <= 0) return std::nullopt;
  return MacSwapRequest{staged, installed, pid, installed_version_file};
}

fs::path mac_incoming_bundle(const fs::path& installed) {
  fs::path sibling = installed;
  // += extends the text without adding a path component: "/Applications/X.app" becomes
  // "/Applications/X.app.incoming". Staying in the same directory normally keeps both on one
  // volume, which the exchange and the rename require.
  sibling += ".incoming";
  return sibling;
}

int run_mac_swap_helper(const MacSwapRequest& request, MacSystemApi& api,
                        const std::function<void(const std::string&)>& log_line) {
  const auto say = [&](const std::string& line) { log_line("[mac-updater] " + line); };
  // 50 waits of 200 ms make the 10 s limit; the loop ends early once the process is gone.
  for (int i = 0; i < 50 && api.process_exists(request.old_pid); ++i) api.sleep_for(200ms);
  if (api.process_exists(request.old_pid)) {
    say("process " + std::to_string(request.old_pid) + " still running after 10 s; killing it");
    api.kill_process(request.old_pid);
  }

  // The new bundle is assembled beside the installed one and swapped in with one rename, so a
  // kill at any moment leaves a whole bundle (old or new) where the program is started from.
  const fs::path incoming = mac_incoming_bundle(request.installed_bundle);
  // What an interrupted run left there may be a partial copy, or the old bundle itself; a copy
  // tool that compares sizes and times would keep such files, so start from nothing.
  std::error_code ec;
  fs::remove_all(incoming, ec);
  ProcessOutput sync;
  try {
    // The slash after the source makes rsync copy the bundle's contents; without it the bundle
    // would land one level too deep, inside the incoming directory.
    sync = api.run({"rsync", "-a", "--delete", request.staged_bundle.string() + "/", incoming.string() + "/"}, 30min);
  } catch (const std::exception& e) {
    say(std::string("rsync could not run: ") + e.what());
    return 1;
  }
  if (!succeeded(sync)) {
    // A failure must not be returned as 0: a timeout with no exit code, or with code 0, becomes 1,
    // while rsync's own 23 stays 23.
    const int code = sync.exit_code.value_or(1) == 0 ? 1 : sync.exit_code.value_or(1);
    say("rsync failed (" + failure_text(sync) + ")");
    return code;
  }
  // Last check before the installed bundle is touched; the returns up to here leave it as it was.
  if (!fs::is_directory(incoming / "Contents" / "MacOS", ec)) {
    say("copied bundle is incomplete: " + incoming.string());
    return 1;
  }
  try {
    // The exchange needs both entries to exist, so a plain rename covers an installed bundle that
    // is gone.
    if (fs::exists(request.installed_bundle)) api.exchange_paths(incoming, request.installed_bundle);
    else fs::rename(incoming, request.installed_bundle);
  } catch (const std::exception& e) {
    say(std::string("swap failed: ") + e.what());
    return 1;
  }
  // After an exchange this path holds the old bundle, so the removal must not move ahead of the
  // swap. After a rename there is nothing left to remove.
  fs::remove_all(incoming, ec);
  say("installed " + request.installed_bundle.string());

  // Read from the installed path, so the record describes what is now in place.
  const std::string version = read_bundle_version(request.installed_bundle, api).value_or("unknown");
  try {
    fs::create_directories(request.installed_version_file.parent_path());
    atomic_write_file(request.installed_version_file, version);
  } catch (const std::exception& e) {
    // Only reported: the swap is already done, and the program should still be reopened.
    say(std::string("could not record the installed version: ") + e.what());
  }
  if (!api.launch({"open", request.installed_bundle.string()}, true)) say("could not reopen the program");
  // Deleted last; the failure returns above keep the staged bundle.
  fs::remove_all(request.staged_bundle, ec);
  return 0;
}

}  // namespace delvanook

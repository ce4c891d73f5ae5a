/*
 * Fetches a release manifest, downloads or stages the update it offers on background threads, and
 * hands a staged version to the restart helper. Check and download requests pass through
 * checker_step, which admits one task at a time and returns the actions its caller must carry out.
 * Workers report through on_event; a download tries the delta first and then the full package.
 * mutex_ guards the status and channel, workers_mutex_ the thread list, heartbeat_mutex_ the
 * timer, and stop_ tells downloads to end. Applying runs on the caller's thread, and the process
 * must exit once it returns true.
 */
#include "infra/update/update_checker.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/logging.h"
#include "infra/update/filemap.h"
#include "infra/update/launcher_contract.h"
#include "infra/update/side_by_side.h"
#include "infra/update/trusted_keys.h"

namespace delvanook {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("updater"); }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, as an empty string matches everywhere and the loop
// would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

UpdateEvent make_event(UpdateEventType type, const std::optional<UpdateInfo>& info = std::nullopt) {
  UpdateEvent event;
  event.type = type;
  event.info = info;
  return event;
}

}  // namespace

const char* update_event_type_name(UpdateEventType type) {
  switch (type) {
    case UpdateEventType::CHECKING:
      return "checking";
    case UpdateEventType::NO_UPDATE:
      return "no_update";
    case UpdateEventType::UPDATE_AVAILABLE:
      return "update_available";
    case UpdateEventType::DOWNLOADING:
      return "downloading";
    case UpdateEventType::DOWNLOAD_PROGRESS:
      return "download_progress";
    case UpdateEventType::DOWNLOAD_READY:
      return "download_ready";
    case UpdateEventType::ERROR:
      break;
  }
  return "error";
}

// Pure function of status and input, without locks or side effects. For example, CHECK_REQUESTED
// while DOWNLOADING keeps the status and yields EMIT_REFUSAL, whereas in an idle, running checker
// it yields CHECKING and START_CHECK_WORKER.
CheckerStep checker_step(CheckerStatus status, CheckerInput input) {
  using A = CheckerAction;
  const bool busy = status.activity != CheckerActivity::IDLE;
  switch (input) {
    case CheckerInput::CHECK_REQUESTED:
      if (busy) return {status, {A::EMIT_REFUSAL}, "check already in progress"};
      if (status.stopped) return {status, {A::EMIT_REFUSAL}, "updater is shut down"};
      return {{CheckerActivity::CHECKING, false}, {A::START_CHECK_WORKER}, ""};
    case CheckerInput::DOWNLOAD_REQUESTED:
      if (busy) return {status, {A::EMIT_REFUSAL}, "another update task is in progress"};
      if (status.stopped) return {status, {A::EMIT_REFUSAL}, "download cancelled"};
      return {{CheckerActivity::DOWNLOADING, false}, {A::START_DOWNLOAD_WORKER}, ""};
    case CheckerInput::CHECK_FINISHED:
      // A finish that doesn't match the running activity changes nothing, so it can't release a
      // task of the other kind.
      if (status.activity != CheckerActivity::CHECKING) return {status, {}, ""};
      // The stopped flag is carried over, so a shutdown that arrives during a check still refuses
      // requests after the check ends.
      return {{CheckerActivity::IDLE, status.stopped}, {}, ""};
    case CheckerInput::DOWNLOAD_FINISHED:
      if (status.activity != CheckerActivity::DOWNLOADING) return {status, {}, ""};
      return {{CheckerActivity::IDLE, status.stopped}, {}, ""};
    case CheckerInput::SHUTDOWN:
      // The activity stays as it is, because a running worker still has to report its own finish.
      // Repeating the input is harmless to the status.
      return {{status.activity, true}, {A::SET_STOP, A::CANCEL_HEARTBEAT}, ""};
  }
  return {status, {}, ""};
}

// Takes whatever version the manifest names as long as it differs from the current one, so moving
// to another channel may also install a lower version.
std::optional<UpdateInfo> channel_switch_update(const Manifest& manifest, const std::string& current_version,
                                                const std::string& current_variant, const std::string& current_channel) {
  if (manifest.channel != current_channel || manifest.variant != current_variant) {
    logger()->info("channel switch: manifest is {}/{}, installation wants {}/{}", manifest.channel, manifest.variant,
                   current_channel, current_variant);
    return std::nullopt;
  }
  if (manifest.version == current_version) return std::nullopt;
  UpdateInfo info{manifest, current_version, std::nullopt};
  // A delta is offered only if the manifest has one starting from exactly the running version;
  // otherwise info.delta stays empty and the full package is used.
  if (auto it = manifest.delta_from.find(current_version); it != manifest.delta_from.end()) info.delta = it->second;
  return info;
}

UpdateChecker::UpdateChecker(UpdateCheckerOptions options)
    : options_(std::move(options)), download_dir_(options_.appdata_dir / "update-cache"), channel_(options_.current_channel) {
  std::error_code error;
  // The error_code overload keeps a directory failure from throwing out of the constructor; it is
  // only logged.
  fs::create_directories(download_dir_, error);
  if (error) logger()->warn("cannot create {}: {}", download_dir_.string(), error.message());
}

// Worker bodies use this object, so they must end before its members go. Don't destroy the checker
// from an event handler on a worker: join_workers leaves that thread in the list, and destroying a
// joinable std::thread terminates the program.
UpdateChecker::~UpdateChecker() {
  shutdown();
  join_workers();
}

// Decision and new status are made under one lock, so two simultaneous requests can't both find
// the checker idle. The caller performs the actions after the lock is released, which lets event
// handlers call back into the checker.
CheckerStep UpdateChecker::advance(CheckerInput input) {
  std::lock_guard lock(mutex_);
  CheckerStep next = checker_step(status_, input);
  status_ = next.next;
  return next;
}

// Runs the handler on the emitting thread, with no checker lock held by the callers here.
// Exceptions stop at this point, so a failing handler can't cut a check or download short.
void UpdateChecker::emit(const UpdateEvent& event) const {
  if (!options_.on_event) return;
  try {
    options_.on_event(event);
  } catch (const std::exception& e) {
    logger()->error("on_event handler raised: {}", e.what());
  } catch (...) {
    logger()->error("on_event handler raised");
  }
}

void UpdateChecker::emit_error(const std::string& message, const std::optional<UpdateInfo>& info) const {
  UpdateEvent event;
  event.type = UpdateEventType::ERROR;
  event.message = message;
  event.info = info;
  emit(event);
}

// Can throw when the system refuses a new thread; check_now and download_async catch that and
// release the activity they had claimed.
void UpdateChecker::start_worker(std::function<void()> body) {
  std::lock_guard lock(workers_mutex_);
  // Reap finished workers; the calling thread is never marked done while it runs.
  for (auto it = workers_.begin(); it != workers_.end();) {
    // The flag is the last thing a worker sets, so this join waits only for the thread's final
    // exit and not for any work.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared between the list entry and the thread, so neither depends on the other's lifetime.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([body = std::move(body), done] {
                              // An exception leaving a thread function would terminate the
                              // program, so the body's exceptions are logged here.
                              try {
                                body();
                              } catch (const std::exception& e) {
                                logger()->error("update worker failed: {}", e.what());
                              } catch (...) {
                                logger()->error("update worker failed");
                              }
                              done->store(true);
                            }),
                            done});
}

void UpdateChecker::join_workers() {
  std::list<Worker> joinable;
  {
    std::lock_guard lock(workers_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // shutdown() may be called by a handler running on a worker, and a thread can't join itself.
      // Its entry stays in the list for a later reap or join.
      if (it->thread.get_id() == std::this_thread::get_id()) {
        ++it;
        continue;
      }
      // Taken before the splice, since afterwards `it` belongs to the other list and advancing it
      // would leave workers_.
      auto next = std::next(it);
      joinable.splice(joinable.end(), workers_, it);
      it = next;
    }
  }
  // Joined without workers_mutex_, because a worker's handler may itself call start_worker and
  // would otherwise wait for the lock while this thread waits for it.
  for (Worker& w : joinable) w.thread.join();
}

void UpdateChecker::start_heartbeat() {
  std::optional<fs::path> root;
  // The heartbeat gets an install root only for a side-by-side installation; in other layouts, or
  // when the root can't be resolved, it gets none.
  if (auto resolved = install_root(); resolved.ok() && detect_install_layout(*resolved).kind == LayoutKind::SIDE_BY_SIDE)
    root = *resolved;
  auto timer = schedule_heartbeat(options_.appdata_dir, options_.current_version, options_.heartbeat_delay_sec, root);
  std::lock_guard lock(heartbeat_mutex_);
  heartbeat_ = std::move(timer);
}

// Sets stop_ before joining so that a running download can give up early. The manifest fetch isn't
// given stop_, so this call may wait for one to finish. A second call finds no timer and is
// harmless.
void UpdateChecker::shutdown() {
  const CheckerStep step = advance(CheckerInput::SHUTDOWN);
  for (CheckerAction action : step.actions) {
    if (action == CheckerAction::SET_STOP) stop_.set();
    if (action == CheckerAction::CANCEL_HEARTBEAT) {
      std::unique_ptr<OneShotTimer> timer;
      {
        std::lock_guard lock(heartbeat_mutex_);
        // Moved out under the lock and cancelled outside it, so heartbeat_mutex_ isn't held during
        // the cancel.
        timer = std::move(heartbeat_);
      }
      if (timer) timer->cancel();
    }
  }
  join_workers();
}

UpdateState UpdateChecker::get_state() const { return UpdateState::load(state_path(options_.appdata_dir)); }

CheckerStatus UpdateChecker::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Applies from the next check on; a check that has already read its channel finishes with the old
// one.
void UpdateChecker::set_channel(const std::string& channel) {
  std::lock_guard lock(mutex_);
  channel_ = channel;
}

std::string UpdateChecker::channel() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

Result<fs::path> UpdateChecker::install_root() const {
  if (options_.install_root) return *options_.install_root;
  return resolve_install_root();
}

// Keys from the options replace the built-in ones entirely rather than adding to them. The span
// may point into options_, so it must not outlive the checker.
std::span<const Ed25519PublicKey> UpdateChecker::keys() const {
  if (!options_.trusted_keys.empty()) return options_.trusted_keys;
  return trusted_keys();
}

void UpdateChecker::check_now(bool channel_switch) {
  const CheckerStep step = advance(CheckerInput::CHECK_REQUESTED);
  for (CheckerAction action : step.actions) {
    if (action == CheckerAction::EMIT_REFUSAL) emit_error(step.message);
    if (action == CheckerAction::START_CHECK_WORKER) {
      try {
        start_worker([this, channel_switch] { run_check(channel_switch); });
      } catch (const std::exception& e) {
        // No worker exists to report the finish, so the claim is given back here; otherwise later
        // requests would be refused as busy.
        advance(CheckerInput::CHECK_FINISHED);
        emit_error(fmt::format("check error: {}", e.what()));
      }
    }
  }
}

// Gathers the result in `outcome` and emits it only after the activity is released. Expected
// failures become ERROR events, while exceptions release the activity and go on to start_worker,
// which logs them.
void UpdateChecker::run_check(bool channel_switch) {
  UpdateEvent outcome;
  try {
    emit(make_event(UpdateEventType::CHECKING));
    const std::string channel = this->channel();
    // Tested before any network access, so a build without a key makes no request.
    if (is_unconfigured(keys())) {
      logger()->warn("update keys are unconfigured — refusing to check");
      outcome.type = UpdateEventType::ERROR;
      outcome.message = "signing key not configured; updates disabled in this build";
    } else {
      const std::string url = replace_all(replace_all(options_.manifest_url_template, "{channel}", channel), "{variant}",
                                          options_.current_variant);
      auto manifest = fetch_manifest(url, options_.fetch_timeout_sec, keys());
      if (!manifest.ok()) {
        outcome.type = UpdateEventType::ERROR;
        outcome.message = fmt::format("manifest fetch failed: {}", manifest.message());
      } else {
        // A channel switch accepts any differing version; an ordinary check leaves the choice to
        // pick_update, which also receives the install id.
        std::optional<UpdateInfo> info =
            channel_switch ? channel_switch_update(*manifest, options_.current_version, options_.current_variant, channel)
                           : pick_update(*manifest, options_.current_version, options_.current_variant, channel,
                                         options_.install_id);
        if (info) {
          const UpdateState state = UpdateState::load(state_path(options_.appdata_dir));
          // Applies to both kinds of check, so a version recorded as bad isn't offered through a
          // channel switch either; the outcome is then NO_UPDATE.
          if (std::find(state.bad_versions.begin(), state.bad_versions.end(), info->manifest.version) !=
              state.bad_versions.end()) {
            logger()->info("version {} was rolled back on this installation; not offering it again",
                           info->manifest.version);
            info.reset();
          }
        }
        outcome.type = info ? UpdateEventType::UPDATE_AVAILABLE : UpdateEventType::NO_UPDATE;
        outcome.info = std::move(info);
      }
    }
  } catch (...) {
    advance(CheckerInput::CHECK_FINISHED);
    throw;
  }
  // Released first, so that the UPDATE_AVAILABLE handler may start the download at once.
  advance(CheckerInput::CHECK_FINISHED);
  emit(outcome);
}

void UpdateChecker::download_async(const UpdateInfo& info) {
  const CheckerStep step = advance(CheckerInput::DOWNLOAD_REQUESTED);
  for (CheckerAction action : step.actions) {
    if (action == CheckerAction::EMIT_REFUSAL) emit_error(step.message, info);
    if (action == CheckerAction::START_DOWNLOAD_WORKER) {
      try {
        // `info` is captured by value because the caller's object may be gone before the worker
        // reads it.
        start_worker([this, info] { run_download(info); });
      } catch (const std::exception& e) {
        advance(CheckerInput::DOWNLOAD_FINISHED);
        emit_error(fmt::format("download failed: {}", e.what()), info);
      }
    }
  }
}

void UpdateChecker::run_download(const UpdateInfo& info) {
  try {
    emit(make_event(UpdateEventType::DOWNLOADING, info));
    const auto progress = [this, &info](std::uint64_t done, std::uint64_t total) {
      UpdateEvent event = make_event(UpdateEventType::DOWNLOAD_PROGRESS, info);
      event.bytes_done = done;
      event.bytes_total = total;
      emit(event);
    };
    // A delta that succeeds has already staged the version, so DOWNLOAD_READY carries no
    // downloaded_path and apply_downloaded is called without a package. A cancelled delta also
    // returns false, and the full download then receives the same stop flag.
    if (info.delta && try_delta(info, progress)) {
      emit(make_event(UpdateEventType::DOWNLOAD_READY, info));
    } else {
      const Manifest& m = info.manifest;
      // version_from_package_name can read this form back: "DelvaNook-2.1.0-cpu.zip" gives
      // "2.1.0". The state file beside it is "DelvaNook-2.1.0-cpu.zip.state.json".
      const fs::path dest = download_dir_ / fmt::format("DelvaNook-{}-{}.zip", m.version, m.variant);
      const fs::path state_file = dest.parent_path() / (dest.filename().string() + ".state.json");
      auto result = download(m.full, dest, state_file, progress, &stop_, options_.download);
      if (result.ok()) {
        UpdateEvent ready = make_event(UpdateEventType::DOWNLOAD_READY, info);
        ready.downloaded_path = *result;
        emit(ready);
      } else if (result.kind() == ErrorKind::cancelled) {
        emit_error("download cancelled", info);
      } else {
        emit_error(fmt::format("download failed: {}", result.message()), info);
      }
    }
  } catch (...) {
    advance(CheckerInput::DOWNLOAD_FINISHED);
    throw;
  }
  // Released last, so that no handler starts another task from inside DOWNLOAD_READY.
  advance(CheckerInput::DOWNLOAD_FINISHED);
}

// Returning false means "use the full package", so failures are logged and no ERROR event is sent.
// On true, the new version's directory is complete.
bool UpdateChecker::try_delta(const UpdateInfo& info, const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  auto root = install_root();
  if (!root.ok()) {
    logger()->info("delta path skipped: cannot resolve install root ({})", root.message());
    return false;
  }
  if (detect_install_layout(*root).kind != LayoutKind::SIDE_BY_SIDE) {
    logger()->info("delta path skipped: install layout not side-by-side");
    return false;
  }
  const DeltaInfo& delta = *info.delta;
  auto filemap = fetch_filemap(delta.filemap_url, delta.filemap_sha256, delta.filemap_size, options_.fetch_timeout_sec);
  if (!filemap.ok()) {
    logger()->warn("delta filemap fetch/verify failed: {} — falling back to full", filemap.message());
    return false;
  }
  StagingOptions staging;
  staging.blob = options_.blob;
  auto staged = stage_via_delta(*filemap, delta.files_pool_url, *root, info.manifest.version, progress, &stop_, staging);
  if (!staged.ok()) {
    logger()->warn("delta staging failed: {} — falling back to full", staged.message());
    return false;
  }
  return true;
}

// Blocks the calling thread while unpacking. Each failure emits one ERROR event before nullopt is
// returned, so the caller needs no report of its own.
std::optional<fs::path> UpdateChecker::stage_downloaded(const UpdateInfo& info, const fs::path& zip_path) {
  auto root = install_root();
  if (!root.ok() || detect_install_layout(*root).kind != LayoutKind::SIDE_BY_SIDE) {
    emit_error(fmt::format("Side-by-side layout not detected at {}. Auto-apply requires the v2-aware installer; please "
                           "reinstall DelvaNook from the v2 ZIP.",
                           root.ok() ? root->string() : std::string("(unresolved)")),
               info);
    return std::nullopt;
  }
  try {
    auto staged = stage_zip(zip_path, *root, info.manifest.version);
    if (staged.ok()) return *staged;
    emit_error(fmt::format("stage failed: {}", staged.message()), info);
  } catch (const std::exception& e) {
    logger()->error("unexpected staging error: {}", e.what());
    emit_error(fmt::format("stage error: {}", e.what()), info);
  }
  return std::nullopt;
}

// Without zip_path the version must already be staged, as after a delta. Each false return follows
// an ERROR event; true means the helper is running.
bool UpdateChecker::apply_downloaded(const UpdateInfo& info, const std::optional<fs::path>& zip_path) {
  if (zip_path && !stage_downloaded(info, *zip_path)) return false;
  // Resolved again because staging may have taken a while, and because the delta route hasn't
  // checked the layout in this call.
  auto root = install_root();
  if (!root.ok() || detect_install_layout(*root).kind != LayoutKind::SIDE_BY_SIDE) {
    emit_error(fmt::format("layout no longer side-by-side at {}", root.ok() ? root->string() : std::string("(unresolved)")),
               info);
    return false;
  }
  if (!SideBySideLayout{*root}.is_staged(info.manifest.version)) {
    emit_error(fmt::format("spawn helper: target version not staged: {}",
                           SideBySideLayout{*root}.real_executable(info.manifest.version).string()),
               info);
    return false;
  }
  // Called before the helper starts, so the attempt is noted however quickly the helper acts.
  mark_apply_started(options_.appdata_dir, info.manifest.version, options_.current_version);
  try {
    // The helper switches versions only after this process is gone, so its own id is the default;
    // helper_wait_pid names another process to wait for.
    const std::int64_t pid = options_.helper_wait_pid.value_or(static_cast<std::int64_t>(::getpid()));
    if (Status s = spawn_helper(*root, info.manifest.version, pid); !s.ok()) {
      emit_error(fmt::format("spawn helper: {}", s.message()), info);
      return false;
    }
  } catch (const std::exception& e) {
    logger()->error("unexpected spawn error: {}", e.what());
    emit_error(fmt::format("spawn error: {}", e.what()), info);
    return false;
  }
  logger()->info("Helper spawned; this process should exit now");
  return true;
}

// Only evaluates and logs the decision; reverting to target_version is left to the caller.
RollbackDecision perform_startup_rollback_check(const fs::path& appdata_dir, const std::string& current_version) {
  RollbackDecision decision = check_for_rollback(appdata_dir, current_version);
  if (decision.should_rollback) {
    logger()->warn("ROLLBACK CONDITION DETECTED: would revert to {} (reason: {})", decision.target_version,
                   decision.reason);
  } else {
    logger()->debug("{}", decision.reason.empty() ? std::string("no rollback needed") : decision.reason);
  }
  return decision;
}

}  // namespace delvanook

/*
 * Shows a tray icon whose menu, tooltip and picture follow the application's state, and turns menu
 * choices into callbacks. The data sits in one Impl object that belongs to the main thread; the
 * public setters bring their work there through on_main, while the getters read it directly. Menu
 * choices and setting updates first change the stored values and then rebuild the whole menu from
 * them. run() creates the icon, calls the setup callback, starts the device monitor and blocks in
 * the Qt event loop until stop() queues the quit.
 */
#include "ui/system_tray.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include "common/logging.h"
#include "core/i18n/i18n.h"
#include "ui/tray_icons.h"
#include "ui/tray_texts.h"

namespace delvanook {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Without an application object the answer is false, so on_main queues the work instead of running
// it on whatever thread is calling.
bool on_gui_thread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// Runs a controller callback from a menu action: nothing it throws may reach Qt.
template <typename Fn>
void guarded(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    get_logger("tray")->warn("{} failed: {}", what, e.what());
  } catch (...) {
    get_logger("tray")->warn("{} failed", what);
  }
}

// The key is looked up with t() for the visible text, and the value is what gets compared, stored
// and passed to the callback.
struct Choice {
  const char* key;
  const char* value;
};

// Note the two values that differ by one sign: "ru+en" belongs to lang_ruen and "ru-en" to
// lang_translate.
constexpr Choice LANGUAGE_CHOICES[] = {
    {"lang_auto", "auto"}, {"lang_ru", "ru"}, {"lang_en", "en"}, {"lang_ruen", "ru+en"}, {"lang_translate", "ru-en"}};
constexpr Choice BACKEND_CHOICES[] = {{"asr_auto", "auto"},
                                      {"asr_hybrid", "hybrid"},
                                      {"asr_cascade", "cascade"},
                                      {"asr_whisper", "whisper"},
                                      {"asr_gigaam", "gigaam"}};

using Signature = std::vector<TrayInputDevice>;

}  // namespace

struct SystemTray::Impl {
  TrayCallbacks callbacks;
  TrayServices services;
  std::shared_ptr<spdlog::logger> log = get_logger("tray");

  // Everything below is touched on the main thread only.
  TrayValues values;
  TrayState state = TrayState::LOADING;
  std::string error;
  // Share of a running file transcription shown with the processing state.
  std::optional<int> progress;
  // Indexed by the numeric value of TrayState, so the five states must have the values 0 to 4.
  // They are drawn once in the constructor and reused at each change of state.
  QImage static_icons[5];
  // When it is destroyed, Qt drops the calls still queued for it and cuts its connections, so no
  // late lambda runs on a deleted Impl.
  QObject context;  // receiver of calls queued from other threads
  QSystemTrayIcon* icon = nullptr;
  QMenu* menu = nullptr;
  QAction* status_action = nullptr;
  QTimer pulse_timer;
  std::chrono::steady_clock::time_point pulse_start;
  // The device list as last seen, against which a hotplug event is compared.
  Signature signature;
  // Set when devices change during an animated state; apply_state makes up for it later.
  bool deferred_hotplug = false;
  bool running = false;
  int rebuilds = 0;
  std::atomic<int> notifications = 0;
  // Atomic because stop() may come from any thread; the first caller to set it does the work.
  std::atomic<bool> stopped = false;

  Impl(TrayCallbacks cb, TrayValues initial, TrayServices sv)
      : callbacks(std::move(cb)), services(std::move(sv)), values(std::move(initial)) {
    for (TrayState s : {TrayState::LOADING, TrayState::IDLE, TrayState::RECORDING, TrayState::PROCESSING,
                        TrayState::ERROR})
      static_icons[static_cast<int>(s)] = draw_tray_icon(s);
    // Integer division gives whole milliseconds: a rate of 15 frames a second, for example, makes
    // 66 ms.
    pulse_timer.setInterval(1000 / TRAY_ANIMATION_FPS);
    QObject::connect(&pulse_timer, &QTimer::timeout, &context, [this] { pulse_tick(); });
  }

  // QSystemTrayIcon does not take ownership of its context menu, so both are deleted here. The
  // timer is stopped first so that no tick meets a deleted icon.
  ~Impl() {
    pulse_timer.stop();
    delete menu;
    delete icon;
  }

  // Runs `fn` on the main thread: at once when already there, else queued.
  template <typename Fn>
  void on_main(Fn&& fn) {
    // On the main thread the caller sees the effect when this returns. From another thread it
    // returns before fn has run, so fn must own copies of whatever it needs.
    if (on_gui_thread()) {
      fn();
      return;
    }
    QMetaObject::invokeMethod(&context, std::forward<Fn>(fn), Qt::QueuedConnection);
  }

  std::string hotkey_name() const { return hotkey_display_name(values.hotkey, services.macos); }
  std::string status() const { return tray_status_text(state, error, hotkey_name(), progress); }
  std::string tooltip() const { return tray_tooltip_text(state, error, hotkey_name(), progress); }

  // A second call does nothing, so it may run before run() does. The icon is created but not yet
  // visible, and it must exist before rebuild_menu, which does nothing without it.
  void create_icon() {
    if (icon) return;
    icon = new QSystemTrayIcon();
    icon->setObjectName("delva_nook");
    icon->setIcon(QIcon(QPixmap::fromImage(static_icons[static_cast<int>(state)])));
    icon->setToolTip(qs(tooltip()));
    rebuild_menu();
  }

  // Adds a submenu where one entry at a time can be ticked. If current matches none of the values,
  // nothing is ticked. The group is a child of the submenu and goes away with it.
  void add_radio_menu(QMenu* parent, const std::string& title, const Choice* choices, std::size_t n,
                      const std::string& current, void (Impl::*select)(const std::string&)) {
    QMenu* sub = parent->addMenu(qs(title));
    auto* group = new QActionGroup(sub);
    for (std::size_t i = 0; i < n; ++i) {
      QAction* action = sub->addAction(qs(t(choices[i].key)));
      action->setCheckable(true);
      action->setChecked(current == choices[i].value);
      group->addAction(action);
      const std::string value = choices[i].value;
      // triggered comes from activating an entry and not from setChecked, so ticking the current
      // one above does not call select. The value is copied into the lambda, which outlives the
      // loop.
      QObject::connect(action, &QAction::triggered, &context, [this, select, value] { (this->*select)(value); });
    }
  }

  // Asks for the devices at each rebuild. If that throws, the submenu holds a single disabled
  // error entry; without a listing service it holds only the default one.
  void add_device_menu(QMenu* parent) {
    QMenu* sub = parent->addMenu(qs(t("menu_audio_device")));
    std::vector<TrayInputDevice> devices;
    try {
      if (services.list_input_devices) devices = services.list_input_devices();
    } catch (const std::exception& e) {
      log->error("Error listing devices: {}", e.what());
      sub->addAction(qs(t("audio_error")))->setEnabled(false);
      return;
    }
    auto* group = new QActionGroup(sub);
    auto add = [&](const std::string& label, std::optional<int> index) {
      QAction* action = sub->addAction(qs(label));
      action->setCheckable(true);
      // Comparing optionals covers the default entry as well: an empty audio_device equals
      // std::nullopt and ticks it. A selected device that is missing from the list leaves all
      // entries unticked.
      action->setChecked(values.audio_device == index);
      group->addAction(action);
      QObject::connect(action, &QAction::triggered, &context, [this, index] { select_device(index); });
    };
    add(t("audio_default"), std::nullopt);
    for (const auto& device : devices) add(device_menu_label(device.name), device.index);
  }

  void add_check(QMenu* parent, const std::string& key, bool checked, void (Impl::*toggle)()) {
    QAction* action = parent->addAction(qs(t(key)));
    action->setCheckable(true);
    action->setChecked(checked);
    // The handler ignores the tick Qt has just changed. The toggle method flips the stored value,
    // and the rebuilt menu takes its tick from there.
    QObject::connect(action, &QAction::triggered, &context, [this, toggle] { (this->*toggle)(); });
  }

  void add_command(QMenu* parent, const std::string& key, std::function<void()> TrayCallbacks::*callback,
                   const char* what) {
    QAction* action = parent->addAction(qs(t(key)));
    QObject::connect(action, &QAction::triggered, &context, [this, callback, what] {
      // The pointer to member is resolved at the click, and a callback that was not set is
      // skipped.
      if (this->callbacks.*callback) guarded(what, this->callbacks.*callback);
    });
  }

  QMenu* build_menu() {
    auto* m = new QMenu();
    // Points into the newest menu and is replaced at each rebuild, so it must not be kept
    // elsewhere. The entry is disabled because it only displays the state.
    status_action = m->addAction(qs(t("status_prefix", {{"state", status()}})));
    status_action->setEnabled(false);
    // Brings the status line up to date just before the menu opens.
    QObject::connect(m, &QMenu::aboutToShow, &context, [this] { refresh_status_line(); });
    m->addSeparator();
    add_radio_menu(m, t("menu_language"), LANGUAGE_CHOICES, std::size(LANGUAGE_CHOICES), values.language,
                   &Impl::select_language);
    add_device_menu(m);
    add_radio_menu(m, t("menu_asr_backend"), BACKEND_CHOICES, std::size(BACKEND_CHOICES), values.asr_backend,
                   &Impl::select_backend);
    add_check(m, "menu_wakeword", values.wakeword, &Impl::toggle_wakeword);
    add_check(m, "menu_meeting", values.meeting_active, &Impl::toggle_meeting);
    add_command(m, "menu_voice_list", &TrayCallbacks::on_voice_list, "on_voice_list");
    add_command(m, "menu_transcribe_file", &TrayCallbacks::on_transcribe_file, "on_transcribe_file");
    add_command(m, "menu_bug_report", &TrayCallbacks::on_bug_report, "on_bug_report");
    m->addSeparator();
    QAction* settings = m->addAction(qs(t("menu_settings")));
    QObject::connect(settings, &QAction::triggered, &context, [this] {
      if (!callbacks.on_settings_open) return;
      try {
        callbacks.on_settings_open();
      } catch (const std::exception& e) {
        log->error("Settings open failed: {}", e.what());
      }
    });
    m->addSeparator();
    QAction* exit = m->addAction(qs(t("menu_exit")));
    // The callback runs before the loop is told to quit, and guarded() makes sure that stop()
    // follows even if it throws.
    QObject::connect(exit, &QAction::triggered, &context, [this] {
      if (callbacks.on_exit) guarded("on_exit", callbacks.on_exit);
      stop();
    });
    return m;
  }

  void refresh_status_line() {
    if (status_action) status_action->setText(qs(t("status_prefix", {{"state", status()}})));
  }

  // Builds and attaches the new menu before the old one is given up, so the icon keeps a menu
  // throughout. If building throws, the old one stays attached and the rebuild is not counted.
  void rebuild_menu() {
    if (!icon) return;
    try {
      QMenu* fresh = build_menu();
      icon->setContextMenu(fresh);
      // The old menu may be the sender of the action being handled right now.
      if (menu) menu->deleteLater();
      menu = fresh;
      ++rebuilds;
    } catch (const std::exception& e) {
      log->warn("menu rebuild failed: {}", e.what());
    }
  }

  // The value is stored first, so the rebuilt menu ticks the new choice even if the callback
  // throws. The rebuild comes after the callback and thus picks up whatever it changed in the
  // texts or values. The other select and toggle methods follow the same order.
  void select_language(const std::string& mode) {
    values.language = mode;
    if (callbacks.on_language_change) guarded("on_language_change", [&] { callbacks.on_language_change(mode); });
    rebuild_menu();
  }

  void select_backend(const std::string& backend) {
    values.asr_backend = backend;
    if (callbacks.on_asr_backend_change)
      guarded("on_asr_backend_change", [&] { callbacks.on_asr_backend_change(backend); });
    rebuild_menu();
  }

  // std::nullopt stands for the default entry of the device menu.
  void select_device(std::optional<int> index) {
    values.audio_device = index;
    if (callbacks.on_audio_device_change)
      guarded("on_audio_device_change", [&] { callbacks.on_audio_device_change(index); });
    rebuild_menu();
  }

  void toggle_wakeword() {
    values.wakeword = !values.wakeword;
    if (callbacks.on_wakeword_toggle)
      guarded("on_wakeword_toggle", [&] { callbacks.on_wakeword_toggle(values.wakeword); });
    rebuild_menu();
  }

  // The tick changes as soon as the user clicks, and the callback receives the new value.
  // update_meeting_state can set it again later to what really happened.
  void toggle_meeting() {
    values.meeting_active = !values.meeting_active;
    if (callbacks.on_meeting_toggle)
      guarded("on_meeting_toggle", [&] { callbacks.on_meeting_toggle(values.meeting_active); });
    rebuild_menu();
  }

  // Reports an error only on entering the ERROR state with a text: going from IDLE to ERROR with
  // "x" reports it, a following ERROR with "y" only changes the text. This is tested before state
  // is overwritten below.
  void apply_state(TrayState new_state, const std::string& message) {
    if (new_state == TrayState::ERROR && !message.empty() && state != TrayState::ERROR &&
        services.report_error) {
      try {
        services.report_error(message);
      } catch (const std::exception& e) {
        log->warn("tray->crash_reporter dispatch failed: {}", e.what());
      }
    }
    const TrayState previous = state;
    state = new_state;
    error = message;
    // Each call drops the percentage, even if the state stays the same, so progress has to be set
    // after the state it belongs to.
    progress.reset();
    if (icon) {
      icon->setIcon(QIcon(QPixmap::fromImage(static_icons[static_cast<int>(state)])));
      icon->setToolTip(qs(tooltip()));
      refresh_status_line();
      // A static icon was set just above in either case; for an animated state the timer then
      // draws over it. Setting the same animated state again restarts the pulse from its
      // beginning.
      if (tray_state_animated(state))
        start_pulse();
      else
        pulse_timer.stop();
      log->info("tray.set_state {} -> {}", tray_state_value(previous), tray_state_value(state));
    }
    // Catches up on a device change once an animated state goes straight to IDLE. state is already
    // IDLE here, so the call is not deferred again, and the flag is cleared first so that one
    // event is replayed once.
    if (tray_state_animated(previous) && state == TrayState::IDLE && deferred_hotplug) {
      deferred_hotplug = false;
      on_audio_hotplug();
    }
  }

  // The percentage is stored in any state, but it refreshes the display only while processing.
  void apply_progress(std::optional<int> percent) {
    progress = percent;
    if (icon && state == TrayState::PROCESSING) {
      icon->setToolTip(qs(tooltip()));
      refresh_status_line();
    }
  }

  void start_pulse() {
    pulse_timer.stop();
    log->debug("pulse: animator starting (state={})", tray_state_value(state));
    pulse_start = std::chrono::steady_clock::now();
    pulse_timer.start();
  }

  // The tick checks the state itself and ends the timer when there is nothing to animate.
  void pulse_tick() {
    if (!icon || !tray_state_animated(state)) {
      pulse_timer.stop();
      return;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - pulse_start).count();
    // The phase runs from 0 up to just below 1 and comes from the clock, not from a count of
    // ticks, so late ticks do not slow the pulse. With a period of 2 s, 5 s after the start leaves
    // a remainder of 1 s and a phase of 0.5.
    const double phase = std::fmod(elapsed, TRAY_ANIMATION_PERIOD_SEC) / TRAY_ANIMATION_PERIOD_SEC;
    try {
      icon->setIcon(QIcon(QPixmap::fromImage(draw_tray_frame(state, phase))));
    } catch (const std::exception& e) {
      log->warn("pulse: drawing failed, animation stopped: {}", e.what());
      // Stopping here avoids the same warning at every frame; the last picture drawn stays.
      pulse_timer.stop();
    }
  }

  // Does nothing if notifications are turned off or no icon exists yet. The counter tells how many
  // messages were handed to Qt, not how many the desktop displayed.
  void show_notification(const std::string& title, const std::string& message) {
    if (!values.notifications || !icon) return;
    try {
      icon->showMessage(qs(title), qs(message));
      ++notifications;
    } catch (const std::exception& e) {
      log->warn("Notification failed: {}", e.what());
    }
  }

  // A read that fails counts as an empty list, so the caller needs no error path of its own.
  Signature read_signature() {
    try {
      return services.list_input_devices ? services.list_input_devices() : Signature{};
    } catch (const std::exception&) {
      return {};
    }
  }

  // While the state is animated, the device refresh is put off, and several events in that time
  // collapse into one flag. Otherwise the refresh has to come before the list is read, so that the
  // list shows the new devices. A failed refresh is logged and the comparison is still made.
  void on_audio_hotplug() {
    if (tray_state_animated(state)) {
      deferred_hotplug = true;
      log->debug("audio hotplug fired during recording; deferring");
      return;
    }
    if (services.refresh_devices) {
      try {
        services.refresh_devices();
      } catch (const std::exception& e) {
        log->warn("PA refresh on hotplug failed: {}", e.what());
      }
    }
    Signature fresh = read_signature();
    // An event that leaves the list the same ends here, without a rebuild or a callback.
    if (fresh == signature) return;
    log->info("Audio device list changed ({} -> {}) — refreshing menu", signature.size(), fresh.size());
    // Stored before the callback runs, so a further event arriving from within it is compared with
    // the new list.
    signature = std::move(fresh);
    rebuild_menu();
    if (callbacks.on_audio_devices_changed) guarded("on_audio_devices_changed", callbacks.on_audio_devices_changed);
  }

  // Works from any thread, and repeated calls return at once. The monitor is stopped on the
  // calling thread, while the timer and the icon are handled on the main one. From another thread
  // the hiding is queued ahead of the quit, so it still runs before the loop ends.
  void stop() {
    if (stopped.exchange(true)) return;
    log->info("Stopping tray...");
    on_main([this] { running = false; });
    if (services.hotplug_monitor) {
      try {
        services.hotplug_monitor->stop();
      } catch (const std::exception& e) {
        log->warn("hotplug monitor stop failed: {}", e.what());
      }
    }
    on_main([this] {
      pulse_timer.stop();
      if (icon) icon->hide();
    });
    // Queued so that a stop from inside a menu action or before the loop starts still ends it.
    if (auto* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    log->info("Tray stopped");
  }

  // Copies the menu in display order, separators included, and descends into submenus before the
  // finished entry is moved into the list.
  static void collect(const QMenu* m, std::vector<TrayMenuEntry>& out) {
    for (QAction* action : m->actions()) {
      TrayMenuEntry entry;
      entry.separator = action->isSeparator();
      entry.text = action->text().toStdString();
      entry.enabled = action->isEnabled();
      entry.checkable = action->isCheckable();
      entry.checked = action->isChecked();
      if (action->menu()) collect(action->menu(), entry.children);
      out.push_back(std::move(entry));
    }
  }

  // Follows the path one level per call, matching the displayed, translated texts exactly. For
  // {"A", "B"} depth 0 finds "A" and enters its submenu, where depth 1 returns "B". The first
  // match with a submenu decides, so a later entry of the same name is not tried. The path must
  // not be empty, since path[depth] is read without a check.
  static QAction* find(const QMenu* m, const std::vector<std::string>& path, std::size_t depth) {
    for (QAction* action : m->actions()) {
      if (action->isSeparator() || action->text().toStdString() != path[depth]) continue;
      if (depth + 1 == path.size()) return action;
      if (action->menu()) return find(action->menu(), path, depth + 1);
    }
    return nullptr;
  }
};

SystemTray::SystemTray(TrayCallbacks callbacks, TrayValues initial, TrayServices services)
    : impl_(std::make_unique<Impl>(std::move(callbacks), std::move(initial), std::move(services))) {}

// The monitor's callback holds a reference to Impl, so it has to be stopped before Impl goes away.
// If stop() has run, that is already done. Everything is caught because a destructor must not
// throw.
SystemTray::~SystemTray() {
  if (impl_->services.hotplug_monitor && !impl_->stopped) {
    try {
      impl_->services.hotplug_monitor->stop();
    } catch (...) {
    }
  }
}

void SystemTray::create_icon() { impl_->create_icon(); }

// Blocks the main thread until the event loop ends. If stop() came first, it returns without
// creating an icon.
void SystemTray::run(SetupCallback setup) {
  Impl& d = *impl_;
  if (d.stopped) {
    d.log->info("tray stopped before it ran");
    return;
  }
  d.create_icon();
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    d.log->warn("System tray not available; running without a tray icon (files and the hotkey still work)");
  d.icon->show();
  d.log->info("tray icon shown (system tray available: {})",
              QSystemTrayIcon::isSystemTrayAvailable() ? "yes" : "no");
  d.running = true;
  // Runs before the event loop, so work that other threads queue meanwhile waits until exec(). A
  // setup that throws is logged and the tray still runs.
  if (setup) {
    try {
      setup();
    } catch (const std::exception& e) {
      d.log->error("tray setup callback failed: {}", e.what());
    }
  }
  // The baseline is read after setup, so devices that appeared during it do not count as a change.
  // A hotplug deferred until now is covered by this fresh list, hence the reset.
  d.signature = d.read_signature();
  d.deferred_hotplug = false;
  // setup may already have called stop(), in which case the monitor must not be started again.
  if (d.services.hotplug_monitor && !d.stopped) {
    try {
      // The monitor may call from a thread of its own, so the event is passed on to the main
      // thread.
      d.services.hotplug_monitor->start([&d] { d.on_main([&d] { d.on_audio_hotplug(); }); });
    } catch (const std::exception& e) {
      d.log->warn("Audio hotplug monitor failed to start; menu will only refresh on user actions: {}", e.what());
    }
  }
  QApplication::exec();
  // Covers a loop that ended without stop(); after a normal stop this call does nothing.
  stop();
}

void SystemTray::stop() { impl_->stop(); }

void SystemTray::set_state(TrayState state, const std::string& error_message) {
  // The message is captured by value, as the caller's string may be gone when a queued call runs.
  // The same holds for the setters below.
  impl_->on_main([d = impl_.get(), state, error_message] { d->apply_state(state, error_message); });
}

void SystemTray::set_progress(std::optional<int> percent) {
  impl_->on_main([d = impl_.get(), percent] { d->apply_progress(percent); });
}

void SystemTray::notify(const std::string& title, const std::string& message) {
  impl_->on_main([d = impl_.get(), title, message] { d->show_notification(title, message); });
}

void SystemTray::update_meeting_state(bool active) {
  impl_->on_main([d = impl_.get(), active] {
    d->values.meeting_active = active;
    d->rebuild_menu();
  });
}

// Fields that are not set keep their current value. All changes are applied first and followed by
// a single rebuild, which also renews the hotkey in the status line.
void SystemTray::update_settings(const TraySettingsUpdate& update) {
  impl_->on_main([d = impl_.get(), update] {
    if (update.language) d->values.language = *update.language;
    if (update.audio_device) d->values.audio_device = *update.audio_device;
    if (update.asr_backend) d->values.asr_backend = *update.asr_backend;
    if (update.wakeword) d->values.wakeword = *update.wakeword;
    if (update.hotkey) d->values.hotkey = *update.hotkey;
    if (update.notifications) d->values.notifications = *update.notifications;
    d->rebuild_menu();
  });
}

// Unlike the setters this does not switch threads, so it has to be called on the main thread.
void SystemTray::on_audio_hotplug() { impl_->on_audio_hotplug(); }

// The getters read the fields without a lock or a thread switch. After a setter called from
// another thread they may still give the old value, as its work is only queued.
TrayState SystemTray::state() const { return impl_->state; }
std::string SystemTray::error_message() const { return impl_->error; }
// Gives the text the icon really carries once it exists, and before that the text it would get.
std::string SystemTray::tooltip() const { return impl_->icon ? impl_->icon->toolTip().toStdString() : impl_->tooltip(); }
std::string SystemTray::status_text() const { return impl_->status(); }
TrayValues SystemTray::values() const { return impl_->values; }
int SystemTray::notifications_shown() const { return impl_->notifications; }
bool SystemTray::animating() const { return impl_->pulse_timer.isActive(); }
int SystemTray::menu_rebuilds() const { return impl_->rebuilds; }

std::vector<TrayMenuEntry> SystemTray::menu_entries() const {
  std::vector<TrayMenuEntry> out;
  if (impl_->menu) Impl::collect(impl_->menu, out);
  return out;
}

// Takes the same path as a click, with callbacks and rebuild. An unknown or disabled entry gives
// false. The action may be due for deletion after trigger(), so it is not used again.
bool SystemTray::trigger_menu_item(const std::vector<std::string>& path) {
  if (!impl_->menu || path.empty()) return false;
  QAction* action = Impl::find(impl_->menu, path, 0);
  if (!action || !action->isEnabled()) return false;
  action->trigger();
  return true;
}

}  // namespace delvanook

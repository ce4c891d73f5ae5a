// The X11 text inserter's system calls. Three connections, each used by one thread at a
// time: the selection owner's (its own thread), the clipboard reader's and the keyboard's
// (each under its own lock).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/logging.h"
#include "common/text.h"
#include "platform/linux/x11_input_api.h"

namespace delvanook {

namespace {

using steady = std::chrono::steady_clock;

// How long another program gets to answer a clipboard request, in seconds.
constexpr double CONVERSION_TIMEOUT = 1.0;

// X protocol errors (a requestor window that vanished, a focus window destroyed while it is
// inspected) are normal here; Xlib's default handler would end the process.
int log_x_error(Display* display, XErrorEvent* error) {
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  get_logger("inserter")->debug("X error ignored: {} (request {})", text, static_cast<int>(error->request_code));
  return 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(log_x_error); });
}

Display* open_display(const std::optional<std::string>& name) {
  Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
  if (!display) {
    throw std::runtime_error("cannot connect to the X display " + (name ? *name : std::string("named by DISPLAY")));
  }
  return display;
}

// Waits for an event of `type` on `window`, reading the connection as events arrive.
bool wait_for_event(Display* display, Window window, int type, XEvent* out, steady::time_point deadline) {
  // A queued event wins even when the deadline has passed, since the queue is looked at before the
  // clock. Events of other types stay queued. With 800 ms left the poll lasts at most 50 ms, with
  // 20 ms left at most 20.
  for (;;) {
    if (XCheckTypedWindowEvent(display, window, type, out)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
  }
}

// UTF-8 to Latin-1 for the STRING target; characters outside it become '?'.
std::string to_latin1(const std::string& utf8) {
  std::string out;
  // é (U+00E9, two bytes in UTF-8) becomes the single byte E9; € (U+20AC) becomes '?'.
  for (const char32_t c : text::decode(utf8)) out += c < 0x100 ? static_cast<char>(c) : '?';
  return out;
}

std::string from_latin1(const std::string& latin1) {
  std::u32string chars(latin1.begin(), latin1.end());
  // Where char is signed, byte E9 widens to FFFFFFE9; the mask brings it back to U+00E9, the same
  // number Latin-1 gives é.
  for (auto& c : chars) c &= 0xFF;
  return text::encode(chars);
}

struct Atoms {
  Atom clipboard, targets, utf8, text, plain_utf8, plain, incr, property;
  explicit Atoms(Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        text(XInternAtom(d, "TEXT", False)),
        plain_utf8(XInternAtom(d, "text/plain;charset=utf-8", False)),
        plain(XInternAtom(d, "text/plain", False)),
        incr(XInternAtom(d, "INCR", False)),
        property(XInternAtom(d, "DELVANOOK_SELECTION", False)) {}
};

// The window is never mapped; it only serves as an address for selection traffic. Property notices
// must be selected, or take_property() would never see the pieces of an INCR transfer.
Window make_hidden_window(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  return w;
}

// A write passes from the caller to the owner thread through wanted_ and requested_, and the
// result comes back through answered_ and owner_error_. Reads and key calls run on the caller's
// thread. Where two locks are held, reader_mutex_ comes before owner_mutex_; the owner thread
// takes only owner_mutex_, so it can go on answering while a read waits.
class XlibInputApi final : public X11InputApi {
 public:
  explicit XlibInputApi(const std::optional<std::string>& display_name) {
    install_error_handler();
    try {
      keys_ = open_display(display_name);
      int event = 0, error = 0, major = 0, minor = 0;
      if (!XTestQueryExtension(keys_, &event, &error, &major, &minor)) {
        throw std::runtime_error("the X server has no XTest extension");
      }
      reader_ = open_display(display_name);
      reader_window_ = make_hidden_window(reader_);
      owner_ = open_display(display_name);
      owner_window_ = make_hidden_window(owner_);
      reader_atoms_.emplace(reader_);
      owner_atoms_.emplace(owner_);
      // Without the big-requests extension the first call gives 0 and the ordinary limit counts:
      // 65535 units give 65535 * 4 - 1024 = 261116 bytes. A large limit such as 4194303 units is
      // cut to the 4 MiB cap.
      long request = XExtendedMaxRequestSize(owner_);
      if (request == 0) request = XMaxRequestSize(owner_);
      // A request is counted in 4-byte units; leave room for the request's own header.
      max_bytes_ = std::min<std::size_t>(X11_CLIPBOARD_MAX_BYTES, static_cast<std::size_t>(request) * 4 - 1024);
      XSync(owner_, False);
      int fds[2];
      // Non-blocking at both ends: serve() reads until the pipe is empty and would hang on the
      // last read otherwise, and wake() must not stall on a full pipe.
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
      wake_read_ = fds[0];
      wake_write_ = fds[1];
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so whatever was opened
      // so far is closed here.
      close_all();
      throw;
    }
    owner_thread_ = std::thread([this] { serve(); });
  }

  ~XlibInputApi() override {
    {
      std::lock_guard lock(owner_mutex_);
      // The flag goes up before the wake-up, so the thread finds it set at the top of its loop.
      // The join comes before close_all(), because the thread uses owner_ and the pipe to its end.
      stopping_ = true;
    }
    wake();
    owner_thread_.join();
    close_all();
  }

  ClipboardContent read_clipboard() override {
    std::lock_guard lock(reader_mutex_);
    const Atoms& a = *reader_atoms_;
    const Window owner = XGetSelectionOwner(reader_, a.clipboard);
    if (owner == None) return {ClipboardKind::EMPTY, ""};
    if (owner == owner_window_) {
      // Our own text needs no trip through the X server. served_ may still be empty just after
      // serve() took the selection; this lock is gone by the time convert() runs, so the owner
      // thread can then answer that request.
      std::lock_guard own(owner_mutex_);
      if (served_) return {ClipboardKind::TEXT, *served_};
    }
    const auto targets = convert(a.targets);
    std::vector<Atom> offered;
    if (targets) {
      // Format 32 data arrives as an array of long, the size of an Atom: with 8-byte longs, 40
      // bytes are five targets.
      const auto* atoms = reinterpret_cast<const Atom*>(targets->data.data());
      offered.assign(atoms, atoms + targets->data.size() / sizeof(Atom));
    } else {
      offered = {a.utf8};  // an owner that does not list its targets may still give text
    }
    Atom best = None;
    // Our order decides, not the owner's: a list of STRING, then UTF8_STRING gives UTF8_STRING.
    // STRING comes last, as it holds Latin-1 only.
    for (const Atom candidate : {a.utf8, a.plain_utf8, XA_STRING}) {
      if (std::find(offered.begin(), offered.end(), candidate) != offered.end()) {
        best = candidate;
        break;
      }
    }
    bool files_or_image = false;
    for (const Atom atom : offered) {
      char* name = XGetAtomName(reader_, atom);
      if (!name) continue;
      const std::string n(name);
      XFree(name);
      if (n.rfind("image/", 0) == 0 || n == "text/uri-list" || n == "x-special/gnome-copied-files") {
        files_or_image = true;
      }
    }
    // Files and images often come with a text form (their paths); putting only that back
    // would lose them, so they count as content without text.
    if (files_or_image) return {ClipboardKind::NON_TEXT, ""};
    if (best == None) return {offered.empty() ? ClipboardKind::EMPTY : ClipboardKind::NON_TEXT, ""};
    const auto value = convert(best);
    if (!value) {
      // UTF8_STRING was only a guess when no target list came, so its refusal counts as content
      // without text. After an offer it is a failure, and the caller hears of it.
      if (!targets) return {ClipboardKind::NON_TEXT, ""};
      throw std::runtime_error("the clipboard owner did not give its text");
    }
    std::string bytes(value->data.begin(), value->data.end());
    // The type the owner put on the property decides the decoding, not the target asked for.
    if (value->type == XA_STRING) bytes = from_latin1(bytes);
    return {ClipboardKind::TEXT, bytes};
  }

  void write_clipboard_text(const std::string& text) override {
    if (text.size() > max_bytes_) {
      throw std::runtime_error("text of " + std::to_string(text.size()) + " bytes is too large for the clipboard");
    }
    std::unique_lock lock(owner_mutex_);
    // Each write waits for its own number: with requested_ at 4 this one is 5 and returns once
    // answered_ is 5 or more. If another write raises it to 6 before serve() looks, one pass with
    // the newer text answers both.
    const std::uint64_t id = ++requested_;
    wanted_ = text;
    lock.unlock();
    wake();
    lock.lock();
    if (!owner_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return answered_ >= id || stopping_; }) ||
        answered_ < id) {
      throw std::runtime_error("the clipboard owner did not answer");
    }
    if (!owner_error_.empty()) throw std::runtime_error(owner_error_);
  }

  void send_key(X11Key key, bool down) override {
    std::lock_guard lock(keys_mutex_);
    const KeyCode code = XKeysymToKeycode(keys_, keysym_of(key));
    if (code == 0) throw std::runtime_error("the keyboard map has no key for keysym " + std::to_string(keysym_of(key)));
    // The last argument is a delay in milliseconds; CurrentTime is 0, so the event goes out at
    // once.
    if (!XTestFakeKeyEvent(keys_, code, down ? True : False, CurrentTime)) {
      throw std::runtime_error("XTest refused a key event");
    }
    XSync(keys_, False);
  }

  std::vector<X11Key> held_modifiers() override {
    std::lock_guard lock(keys_mutex_);
    char map[32] = {};
    XQueryKeymap(keys_, map);
    std::vector<X11Key> held;
    for (const X11Key key : {X11Key::SHIFT_L, X11Key::SHIFT_R, X11Key::CONTROL_L, X11Key::CONTROL_R, X11Key::ALT_L,
                             X11Key::ALT_R, X11Key::SUPER_L, X11Key::SUPER_R}) {
      const KeyCode code = XKeysymToKeycode(keys_, keysym_of(key));
      // The map has one bit per key code, 32 * 8 = 256 in all: code 50 is bit 2 of byte 6. Code 0
      // means the layout lacks the key, which counts as not held.
      if (code != 0 && (map[code / 8] & (1 << (code % 8)))) held.push_back(key);
    }
    return held;
  }

  std::optional<X11WindowClass> focused_window_class() override {
    std::lock_guard lock(keys_mutex_);
    Window window = None;
    int revert = 0;
    XGetInputFocus(keys_, &window, &revert);
    const Window root = DefaultRootWindow(keys_);
    // The focus may sit on a child of the application's top-level window, which carries
    // WM_CLASS; a window manager's frame above it does not.
    while (window != None && window != PointerRoot && window != root) {
      XClassHint hint{};
      if (XGetClassHint(keys_, window, &hint)) {
        X11WindowClass out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
      }
      Window parent = None;
      Window root_return = None;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(keys_, window, &root_return, &parent, &children, &count)) break;
      if (children) XFree(children);
      window = parent;
    }
    return std::nullopt;
  }

 private:
  struct Property {
    Atom type = None;
    std::vector<unsigned char> data;
  };

  static KeySym keysym_of(X11Key key) {
    switch (key) {
      case X11Key::SHIFT_L: return XK_Shift_L;
      case X11Key::SHIFT_R: return XK_Shift_R;
      case X11Key::CONTROL_L: return XK_Control_L;
      case X11Key::CONTROL_R: return XK_Control_R;
      case X11Key::ALT_L: return XK_Alt_L;
      case X11Key::ALT_R: return XK_Alt_R;
      case X11Key::SUPER_L: return XK_Super_L;
      case X11Key::SUPER_R: return XK_Super_R;
      case X11Key::V: return XK_v;
    }
    return NoSymbol;
  }

  // Reads and deletes the reader's property; an INCR answer is collected piece by piece.
  std::optional<Property> take_property(steady::time_point deadline) {
    const Atoms& a = *reader_atoms_;
    Property out;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The owner's writing of the answer was announced before its SelectionNotify; that
    // notice must not pass for the first piece of an INCR transfer.
    XEvent stale;
    while (XCheckTypedWindowEvent(reader_, reader_window_, PropertyNotify, &stale)) {
    }
    // The length is in 4-byte units: 0x1FFFFFFF of them are 2147483644 bytes, so the whole value
    // comes in one read. True deletes the property after it, which an INCR owner takes as the
    // signal to go on.
    if (XGetWindowProperty(reader_, reader_window_, a.property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success) {
      return std::nullopt;
    }
    const auto append = [&] {
      // Xlib hands out format 32 as long, so three items take 24 bytes where long has 8, not 12.
      // Clearing data after XFree leaves no pointer to freed memory for the next read.
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      if (data && items) out.data.insert(out.data.end(), data, data + items * unit);
      if (data) XFree(data);
      data = nullptr;
    };
    if (type != a.incr) {
      out.type = type;
      append();
      return out;
    }
    // The INCR property itself holds a size hint, not text: append() is used to free it, and the
    // bytes are thrown away.
    append();
    out.data.clear();
    // Deleting the property (done above) asks for the first piece; each piece arrives as a
    // new value of the property, and an empty piece ends the transfer.
    for (;;) {
      XEvent event;
      if (!wait_for_event(reader_, reader_window_, PropertyNotify, &event, deadline)) {
        throw std::runtime_error("the clipboard owner stopped sending its text");
      }
      // Our own deletions raise PropertyNotify too, with state PropertyDelete; reading then could
      // find no value and look like the end of the transfer.
      if (event.xproperty.atom != a.property || event.xproperty.state != PropertyNewValue) continue;
      if (XGetWindowProperty(reader_, reader_window_, a.property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type,
                             &format, &items, &after, &data) != Success) {
        return std::nullopt;
      }
      out.type = type;
      if (items == 0) {
        if (data) XFree(data);
        return out;
      }
      append();
    }
  }

  // Asks the clipboard's owner for `target`; absent when it refuses or does not answer.
  std::optional<Property> convert(Atom target) {
    const Atoms& a = *reader_atoms_;
    XSync(reader_, True);  // forget events of an earlier conversion
    // A leftover value from an abandoned conversion must not be read as this one's answer.
    XDeleteProperty(reader_, reader_window_, a.property);
    XConvertSelection(reader_, a.clipboard, target, a.property, reader_window_, CurrentTime);
    XFlush(reader_);
    const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                              std::chrono::duration<double>(CONVERSION_TIMEOUT));
    XEvent event;
    for (;;) {
      if (!wait_for_event(reader_, reader_window_, SelectionNotify, &event, deadline)) return std::nullopt;
      if (event.xselection.selection == a.clipboard) break;
    }
    if (event.xselection.property == None) return std::nullopt;
    // Large transfers get the whole timeout again for their pieces.
    return take_property(steady::now() + std::chrono::seconds(5));
  }

  void wake() {
    const char byte = 1;
    // Repeats only when a signal interrupted the write. A full pipe ends the loop as well, which
    // loses nothing: the bytes still in it wake the thread.
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // The selection owner's thread.
  void serve() {
    auto log = get_logger("inserter");
    const Atoms& a = *owner_atoms_;
    for (;;) {
      {
        std::unique_lock lock(owner_mutex_);
        if (stopping_) break;
        if (answered_ < requested_) {
          // Number and text are taken together under the lock, which is then released for the
          // calls to the server. A write that arrives meanwhile gets a higher number and stays
          // unanswered until the next round.
          const std::uint64_t id = requested_;
          std::string text = wanted_;
          lock.unlock();
          XSetSelectionOwner(owner_, a.clipboard, owner_window_, CurrentTime);
          const bool owned = XGetSelectionOwner(owner_, a.clipboard) == owner_window_;
          lock.lock();
          owner_error_ = owned ? "" : "could not take the clipboard";
          if (owned) served_ = std::move(text);
          answered_ = id;
          owner_cv_.notify_all();
        }
      }
      // Replies read above may have brought events into Xlib's own queue, where poll() cannot see
      // them. The queue must be empty before the thread sleeps, or a request could lie there
      // unanswered.
      while (XPending(owner_) > 0) {
        XEvent event;
        XNextEvent(owner_, &event);
        if (event.type == SelectionRequest) {
          answer(event.xselectionrequest);
        } else if (event.type == SelectionClear && event.xselectionclear.selection == a.clipboard) {
          std::lock_guard lock(owner_mutex_);
          served_.reset();
        }
      }
      pollfd fds[2] = {{ConnectionNumber(owner_), POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        log->error("clipboard owner: poll failed: {}", std::strerror(errno));
        break;
      }
      char buffer[64];
      // Emptying the pipe comes before the test of requested_ and stopping_ at the top: a byte is
      // written after its change, so a change whose byte is swallowed here is still seen.
      while (::read(wake_read_, buffer, sizeof buffer) > 0) {
      }
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        log->error("clipboard owner: the X connection was closed");
        break;
      }
    }
    // Also reached after an error, so that stopping_ releases waiting writes at once and lets
    // later ones fail without the five seconds.
    std::lock_guard lock(owner_mutex_);
    stopping_ = true;
    owner_cv_.notify_all();
  }

  void answer(const XSelectionRequestEvent& request) {
    const Atoms& a = *owner_atoms_;
    // Clients older than ICCCM 2 leave the property None and mean the target's name.
    const Atom property = request.property == None ? request.target : request.property;
    std::optional<std::string> text;
    {
      std::lock_guard lock(owner_mutex_);
      text = served_;
    }
    bool given = false;
    if (text && request.selection == a.clipboard) {
      if (request.target == a.targets) {
        // Format 32 wants an array of long, which matches Atom in size; the count passed is in
        // items, six here, not bytes.
        const Atom list[] = {a.targets, a.utf8, a.plain_utf8, a.plain, a.text, XA_STRING};
        XChangeProperty(owner_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), std::size(list));
        given = true;
      } else if (request.target == a.utf8 || request.target == a.plain_utf8 || request.target == a.plain ||
                 request.target == a.text) {
        XChangeProperty(owner_, request.requestor, property, a.utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text->data()), static_cast<int>(text->size()));
        given = true;
      } else if (request.target == XA_STRING) {
        const std::string latin1 = to_latin1(*text);
        XChangeProperty(owner_, request.requestor, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
        given = true;
      }
    }
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = request.display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    // A refusal is answered too, with None as the property; without any reply the requestor would
    // wait for its own timeout.
    reply.xselection.property = given ? property : None;
    reply.xselection.time = request.time;
    XSendEvent(owner_, request.requestor, False, NoEventMask, &reply);
    XFlush(owner_);
  }

  // Serves both a half-built object and the destructor, so each handle is tested first. The owner
  // thread must not be running.
  void close_all() {
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
    wake_read_ = wake_write_ = -1;
    for (Display** d : {&keys_, &reader_, &owner_}) {
      if (*d) XCloseDisplay(*d);
      *d = nullptr;
    }
  }

  std::mutex keys_mutex_;  // guards keys_
  Display* keys_ = nullptr;

  std::mutex reader_mutex_;  // guards reader_
  Display* reader_ = nullptr;
  Window reader_window_ = None;
  std::optional<Atoms> reader_atoms_;

  Display* owner_ = nullptr;  // used only by the owner thread once it runs
  Window owner_window_ = None;
  std::optional<Atoms> owner_atoms_;
  std::size_t max_bytes_ = X11_CLIPBOARD_MAX_BYTES;
  int wake_read_ = -1;
  int wake_write_ = -1;

  std::mutex owner_mutex_;  // guards the fields below
  std::condition_variable owner_cv_;
  std::optional<std::string> served_;  // the text while the clipboard is ours
  std::string wanted_;
  std::uint64_t requested_ = 0;
  std::uint64_t answered_ = 0;
  // Result of the latest answered write; empty means success.
  std::string owner_error_;
  bool stopping_ = false;
  std::thread owner_thread_;  // last: starts once everything above exists
};

}  // namespace

std::shared_ptr<X11InputApi> make_xlib_input_api(std::optional<std::string> display_name) {
  return std::make_shared<XlibInputApi>(display_name);
}

}  // namespace delvanook

/*
 * Implements the clipboard and keyboard calls of the text inserter on top of user32. Text crosses
 * the interface as UTF-8 and is converted to and from the UTF-16 that Windows uses. Clipboard
 * access goes through a scope object that closes the clipboard on every exit, exceptions included.
 */
#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/win/win_input_api.h"

namespace delvanook {

namespace {

std::wstring to_wide(const std::string& utf8) {
  // The conversion call rejects a length of zero, so empty text is answered before it.
  if (utf8.empty()) return {};
  // The first call only measures; the second fills a buffer of exactly that size.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) throw std::runtime_error("MultiByteToWideChar failed");
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string to_utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) throw std::runtime_error("WideCharToMultiByte failed");
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                      nullptr, nullptr);
  return utf8;
}

// Another program may hold the clipboard for a moment, so opening is retried briefly.
class OpenedClipboard {
 public:
  // Makes up to ten attempts with 10 ms pauses, so a blocked clipboard costs about 100 ms before
  // the exception. When the constructor throws, the destructor does not run, so a clipboard that
  // was not opened is not closed.
  OpenedClipboard() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (OpenClipboard(nullptr)) return;
      Sleep(10);
    }
    throw std::runtime_error("OpenClipboard failed: " + std::to_string(GetLastError()));
  }
  ~OpenedClipboard() { CloseClipboard(); }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;
};

class SystemWinInputApi final : public WinInputApi {
 public:
  ClipboardContent read_clipboard() override {
    OpenedClipboard clipboard;
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) {
      return {CountClipboardFormats() == 0 ? ClipboardKind::EMPTY : ClipboardKind::NON_TEXT, {}};
    }
    // The handle stays the property of the clipboard: it must not be freed, and its text is copied
    // while the clipboard is still open.
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data) throw std::runtime_error("GetClipboardData failed");
    const auto* chars = static_cast<const wchar_t*>(GlobalLock(data));
    if (!chars) throw std::runtime_error("GlobalLock failed");
    std::wstring wide(chars);
    GlobalUnlock(data);
    return {ClipboardKind::TEXT, to_utf8(wide)};
  }

  void write_clipboard_text(const std::string& text) override {
    const std::wstring wide = to_wide(text);
    // The format is null-terminated, so the terminator is counted and copied too; empty text still
    // takes one unit.
    const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!memory) throw std::runtime_error("GlobalAlloc failed");
    void* target = GlobalLock(memory);
    if (!target) {
      GlobalFree(memory);
      throw std::runtime_error("GlobalLock failed");
    }
    std::memcpy(target, wide.c_str(), bytes);
    GlobalUnlock(memory);
    OpenedClipboard clipboard;
    // Drops the formats left by the previous content, so no old data remains beside the new text.
    EmptyClipboard();
    if (!SetClipboardData(CF_UNICODETEXT, memory)) {
      GlobalFree(memory);  // ownership passes to the system only on success
      throw std::runtime_error("SetClipboardData failed: " + std::to_string(GetLastError()));
    }
  }

  void send_key_event(std::uint8_t vk, std::uint32_t flags) override {
    keybd_event(vk, 0, flags, 0);
  }

  // Characters from 0x10000 up are sent as two UTF-16 units: U+1D11E gives D834 and DD1E, hence
  // four events, a press and a release for each unit. The virtual key stays zero because Unicode
  // input carries the unit in wScan.
  void send_unicode_char(char32_t ch) override {
    wchar_t units[2];
    int count = 1;
    if (ch >= 0x10000) {
      const char32_t v = ch - 0x10000;
      units[0] = static_cast<wchar_t>(0xD800 + (v >> 10));
      units[1] = static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
      count = 2;
    } else {
      units[0] = static_cast<wchar_t>(ch);
    }
    INPUT inputs[4] = {};
    int n = 0;
    for (int i = 0; i < count; ++i) {
      for (DWORD flags : {DWORD{KEYEVENTF_UNICODE}, DWORD{KEYEVENTF_UNICODE | KEYEVENTF_KEYUP}}) {
        inputs[n].type = INPUT_KEYBOARD;
        inputs[n].ki.wScan = units[i];
        inputs[n].ki.dwFlags = flags;
        ++n;
      }
    }
    // One call keeps the events together, without other input in between; a count lower than
    // requested is treated as failure.
    if (SendInput(static_cast<UINT>(n), inputs, sizeof(INPUT)) != static_cast<UINT>(n)) {
      throw std::runtime_error("SendInput failed: " + std::to_string(GetLastError()));
    }
  }
};

}  // namespace

std::unique_ptr<WinInputApi> make_system_win_input_api() {
  return std::make_unique<SystemWinInputApi>();
}

}  // namespace delvanook

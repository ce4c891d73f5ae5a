#pragma once

#include <string>

namespace delvanook {

// What the clipboard held when it was read.
enum class ClipboardKind {
  TEXT,      // plain text (possibly alongside other formats)
  EMPTY,     // nothing at all
  NON_TEXT,  // only content without a text form (an image, files)
};

// A reading of the clipboard. A plain value type.
struct ClipboardContent {
  // What kind of content the clipboard held.
  ClipboardKind kind = ClipboardKind::EMPTY;
  // The text (UTF-8) when kind is TEXT, else empty.
  std::string text;

  bool operator==(const ClipboardContent&) const = default;
};

// The system clipboard as the paste inserters use it: plain text in and out.
// Implementations throw std::runtime_error when the system call fails.
// Thread-safety: implementations accept calls from any thread.
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  virtual ClipboardContent read_clipboard() = 0;
  // Replaces the whole clipboard with `text` (UTF-8).
  virtual void write_clipboard_text(const std::string& text) = 0;
};

}  // namespace delvanook

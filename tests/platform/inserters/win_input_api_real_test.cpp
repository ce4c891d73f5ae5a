// The Windows inserter's real clipboard and key calls, run under Windows or Wine.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

#include "platform/paste/deferred_runner.h"
#include "platform/win/win_input_api.h"
#include "platform/win/win_text_inserter.h"

namespace delvanook {
namespace {

// Puts a registered private format, with no text form, on the clipboard.
void put_non_text() {
  const UINT format = RegisterClipboardFormatW(L"DelvaNook.Test.Binary");
  ASSERT_NE(format, 0u);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, 4);
  ASSERT_NE(memory, nullptr);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  ASSERT_NE(SetClipboardData(format, memory), nullptr);
  CloseClipboard();
}

void empty_clipboard() {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
}

TEST(WinInputApiRealTest, ClipboardTextRoundTripAndKinds) {
  const auto api = make_system_win_input_api();
  api->write_clipboard_text("Привет, мир 😀");
  const ClipboardContent text = api->read_clipboard();
  EXPECT_EQ(text.kind, ClipboardKind::TEXT);
  EXPECT_EQ(text.text, "Привет, мир 😀");

  put_non_text();
  EXPECT_EQ(api->read_clipboard().kind, ClipboardKind::NON_TEXT);
  empty_clipboard();
  EXPECT_EQ(api->read_clipboard().kind, ClipboardKind::EMPTY);
}

TEST(WinInputApiRealTest, InsertPastesAndPutsThePreviousTextBack) {
  std::shared_ptr<WinInputApi> api = make_system_win_input_api();
  api->write_clipboard_text("before");
  auto runner = std::make_unique<ManualDeferredRunner>();
  ManualDeferredRunner* restore = runner.get();
  WinTextInserter inserter(api, true, system_clock(), std::move(runner));
  ASSERT_TRUE(inserter.insert("распознанный текст"));
  EXPECT_EQ(api->read_clipboard().text, "распознанный текст");
  ASSERT_TRUE(restore->fire());
  EXPECT_EQ(api->read_clipboard().text, "before");
}

TEST(WinInputApiRealTest, NonTextClipboardIsLeftWithThePastedText) {
  std::shared_ptr<WinInputApi> api = make_system_win_input_api();
  put_non_text();
  auto runner = std::make_unique<ManualDeferredRunner>();
  ManualDeferredRunner* restore = runner.get();
  WinTextInserter inserter(api, true, system_clock(), std::move(runner));
  ASSERT_TRUE(inserter.insert("текст"));
  // An image or files cannot be put back; the pasted text stays so a manual paste works.
  EXPECT_FALSE(restore->pending());
  EXPECT_EQ(api->read_clipboard().text, "текст");
}

TEST(WinInputApiRealTest, TypingSendsUnicodeCharacters) {
  const auto api = make_system_win_input_api();
  EXPECT_NO_THROW(api->send_unicode_char(U'Ж'));
  EXPECT_NO_THROW(api->send_unicode_char(U'😀'));  // a surrogate pair
}

}  // namespace
}  // namespace delvanook

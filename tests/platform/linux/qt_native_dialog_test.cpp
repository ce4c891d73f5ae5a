// The Qt dialog adapter: a question asked from the GUI thread or from a worker is shown on the
// GUI thread, and each way of closing the box gives its answer.
#include <atomic>
#include <functional>
#include <thread>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "platform/linux/qt_native_dialog.h"

namespace delvanook::linux_pack {
namespace {

using Action = std::function<void(QMessageBox*)>;

// Polls the GUI thread for the visible question box and acts on it once; records the thread
// the box lives on and its title.
class Responder {
 public:
  explicit Responder(Action act) {
    QObject::connect(&timer_, &QTimer::timeout, [this, act] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        timer_.stop();
        box_thread = box->thread();
        title = box->windowTitle().toStdString();
        act(box);
        return;
      }
    });
    timer_.start(10);
  }

  QThread* box_thread = nullptr;
  std::string title;

 private:
  QTimer timer_;
};

void press_escape(QMessageBox* box) {
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(box, &esc);
}

struct AnswerCase {
  const char* name;
  Action act;
  std::optional<bool> expected;
};

std::vector<AnswerCase> answer_cases() {
  return {
      {"yes", [](QMessageBox* b) { b->button(QMessageBox::Yes)->click(); }, true},
      {"no", [](QMessageBox* b) { b->button(QMessageBox::No)->click(); }, false},
      {"escape", press_escape, std::nullopt},
      {"close button", [](QMessageBox* b) { b->close(); }, std::nullopt},
  };
}

QtNativeDialog make_dialog() {
  return QtNativeDialog([](const std::vector<std::string>&) { return false; },
                        [](const std::string&) { return std::string(); });
}

TEST(QtNativeDialog, QuestionFromGuiThreadIsAnswered) {
  for (const auto& c : answer_cases()) {
    auto dialog = make_dialog();
    Responder responder(c.act);
    EXPECT_EQ(dialog.ask_yes_no("Title " + std::string(c.name), "Message?"), c.expected) << c.name;
    EXPECT_EQ(responder.box_thread, qApp->thread()) << c.name;
    EXPECT_EQ(responder.title, "Title " + std::string(c.name));
  }
}

TEST(QtNativeDialog, QuestionFromWorkerThreadIsShownOnGuiThread) {
  for (const auto& c : answer_cases()) {
    auto dialog = make_dialog();
    Responder responder(c.act);
    std::optional<bool> answer = !c.expected.value_or(false);  // something the answer must replace
    std::atomic<bool> done{false};
    std::thread worker([&] {
      answer = dialog.ask_yes_no("Worker question", "Message?");
      done = true;
    });
    // The GUI thread runs its loop until the worker has its answer.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (done) loop.quit();
    });
    poll.start(10);
    loop.exec();
    worker.join();
    EXPECT_EQ(answer, c.expected) << c.name;
    EXPECT_EQ(responder.box_thread, qApp->thread()) << c.name;
  }
}

}  // namespace
}  // namespace delvanook::linux_pack

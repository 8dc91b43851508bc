// A long command on the GUI thread: the event loop runs between its steps, its progress window
// appears through the dialog seam after a second and its Cancel stops the command, the input to
// its window is held back (a close waits for the command's end), no second command starts, and
// what is put off until it ends runs then.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "QtTestApplication.h"
#include "gui/LongCommand.h"
#include "gui/MessagePump.h"
#include "gui/ScriptedDialogs.h"
#include "vcl/SysUtils.h"
#include "win/Messages.h"

namespace {

using namespace std::chrono_literals;

// Steps a command as a reading command does: a little work, a step, until Done or the limit
// (which only ends a wait that would never end).
bool StepUntil(TLongCommand &command, const std::function<bool()> &done,
               std::chrono::seconds limit = 30s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
        command.Step();
    }
    return true;
}

// A window with an edit, shown, that counts the keys it is given.
class CommandWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        window_ = std::make_unique<QWidget>();
        edit_ = new QLineEdit(window_.get());
        other_ = std::make_unique<QLineEdit>();
        window_->show();
        other_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    }

    std::unique_ptr<QWidget> window_;
    QLineEdit *edit_ = nullptr;
    std::unique_ptr<QLineEdit> other_;
};

TEST_F(CommandWindow, StepsLetTheEventLoopRun)
{
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);
    TLongCommand command(window_.get(), QStringLiteral("Reading"));
    EXPECT_TRUE(StepUntil(command, [&] { return ticks >= 3; }));
    EXPECT_FALSE(command.Stopped());
}

TEST_F(CommandWindow, TheProgressWindowAppearsAfterASecondAndItsCancelStopsTheCommand)
{
    ScriptedDialogs dialogs;
    QString title;
    dialogs.OnProgress = [&](QDialog &progress) {
        title = progress.windowTitle();
        EXPECT_TRUE(progress.isVisible());
        auto *cancel = progress.findChild<QPushButton *>(QStringLiteral("BitBtnCancel"));
        ASSERT_NE(cancel, nullptr);
        cancel->click();
    };
    const auto started = std::chrono::steady_clock::now();
    TLongCommand command(window_.get(), QStringLiteral("Counting"));
    command.SetText(QStringLiteral("Counting records ..."));
    ASSERT_TRUE(StepUntil(command, [&] { return command.Stopped(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    ASSERT_EQ(dialogs.ProgressWindows().size(), 1u);
    EXPECT_EQ(dialogs.ProgressWindows()[0].kind, DialogKind::Progress);
    EXPECT_EQ(dialogs.ProgressWindows()[0].text, QStringLiteral("Counting records ..."));
    EXPECT_EQ(title, QStringLiteral("Counting"));
    // Modal dialogs take no answer from the progress window's.
    EXPECT_TRUE(dialogs.Shown().empty());
    EXPECT_FALSE(command.Step());
    EXPECT_THROW(command.CheckStep(), EAbort);
    // Once: the clean-up that follows steps through the same code.
    EXPECT_NO_THROW(command.CheckStep());
}

TEST_F(CommandWindow, ACommandThatEndsWithinASecondShowsNoProgressWindow)
{
    ScriptedDialogs dialogs;
    {
        TLongCommand command(window_.get(), QStringLiteral("Quick"));
        for (int i = 0; i < 20; ++i)
            command.Step();
    }
    EXPECT_TRUE(dialogs.ProgressWindows().empty());
}

TEST_F(CommandWindow, TheWindowsInputWaitsWhileOtherWindowsTakeTheirs)
{
    edit_->setFocus();
    {
        TLongCommand command(window_.get(), QStringLiteral("Reading"));
        QTest::keyClicks(edit_, QStringLiteral("ab"));
        QTest::keyClicks(other_.get(), QStringLiteral("cd"));
        QTest::mouseClick(edit_, Qt::LeftButton);
        command.Step();
        EXPECT_EQ(edit_->text(), QString());
        EXPECT_EQ(other_->text(), QStringLiteral("cd"));
    }
    QTest::keyClicks(edit_, QStringLiteral("ef"));
    EXPECT_EQ(edit_->text(), QStringLiteral("ef"));
}

TEST_F(CommandWindow, ClosingTheWindowStopsTheCommandAndClosesItAfterwards)
{
    {
        TLongCommand command(window_.get(), QStringLiteral("Reading"));
        EXPECT_FALSE(window_->close());
        EXPECT_TRUE(window_->isVisible());
        EXPECT_TRUE(command.Stopped());
        EXPECT_FALSE(command.Step());
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window_->isVisible(); }));
}

TEST_F(CommandWindow, NoSecondCommandStartsInsideTheFirst)
{
    TLongCommand command(window_.get(), QStringLiteral("First"));
    EXPECT_EQ(TLongCommand::Current(), &command);
    EXPECT_THROW(TLongCommand(other_.get(), QStringLiteral("Second")), EAbort);
    EXPECT_EQ(TLongCommand::Current(), &command);
}

TEST_F(CommandWindow, WhatIsPutOffRunsOnceTheCommandHasEnded)
{
    int ran = 0;
    TLongCommand::AfterCurrent([&] { ++ran; });
    EXPECT_EQ(ran, 1); // no command: at once
    {
        TLongCommand command(window_.get(), QStringLiteral("Reading"));
        TLongCommand::AfterCurrent([&] { ran += 10; });
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(30ms);
            command.Step();
        }
        EXPECT_EQ(ran, 1);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return ran == 11; }));
    EXPECT_EQ(TLongCommand::Current(), nullptr);
}

TEST_F(CommandWindow, TheThreadsWindowMessagesWaitForTheCommandsEnd)
{
    ASSERT_NE(InstallMessagePump(), nullptr);
    int handled = 0;
    HWND hidden = AllocateHWnd([&](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_USER + 7)
            ++handled;
        return DefWindowProc(hwnd, message, wParam, lParam);
    });
    ASSERT_NE(hidden, 0u);
    {
        TLongCommand command(window_.get(), QStringLiteral("Reading"));
        PostMessage(hidden, WM_USER + 7, 0, 0);
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(30ms);
            command.Step();
        }
        EXPECT_EQ(handled, 0);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return handled == 1; }));
    DeallocateHWnd(hidden);
}

} // namespace

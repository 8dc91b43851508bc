// The GUI thread's window messages served by Qt's event loop: messages posted and sent from other
// threads to a hidden window, window timers, modal loops, failures and the quit message.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include "QtTestApplication.h"
#include "gui/Dialogs.h"
#include "gui/MessagePump.h"
#include "gui/ScriptedDialogs.h"
#include "vcl/SysUtils.h"
#include "win/Messages.h"

namespace {

using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

constexpr UINT kPing = WM_USER + 1;
constexpr UINT kFail = WM_USER + 2;
constexpr int kLimitMs = 5000;

// A hidden window of the GUI thread whose procedure records what it handled and on which
// thread, and ends the running QEventLoop once Done holds.
class HiddenWindow : public ::testing::Test {
protected:
    struct Handled {
        UINT message;
        WPARAM wParam;
        bool onGuiThread;
    };

    void SetUp() override
    {
        ASSERT_NE(InstallMessagePump(), nullptr);
        guiThread_ = std::this_thread::get_id();
        window_ = AllocateHWnd([this](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
            return Procedure(hwnd, message, wParam, lParam);
        });
        ASSERT_NE(window_, 0u);
    }
    void TearDown() override
    {
        DeallocateHWnd(window_);
        if (sender_.joinable())
            sender_.join();
    }

    LRESULT Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message != kPing && message != WM_TIMER && message != kFail)
            return DefWindowProc(hwnd, message, wParam, lParam);
        handled_.push_back({message, wParam, std::this_thread::get_id() == guiThread_});
        if (message == kFail)
            throw Exception("The procedure failed");
        if (done_ && done_() && loop_ != nullptr)
            loop_->quit();
        return static_cast<LRESULT>(wParam) * 2;
    }

    // Runs Qt's loop (nothing else serves the queue) until Done holds; False on time-out.
    bool RunQtLoopUntil(std::function<bool()> done)
    {
        if (done())
            return true;
        done_ = std::move(done);
        QEventLoop loop;
        loop_ = &loop;
        QTimer::singleShot(kLimitMs, &loop, [&loop] { loop.exit(1); });
        const int code = loop.exec();
        loop_ = nullptr;
        return code == 0;
    }

    std::thread::id guiThread_;
    HWND window_ = 0;
    std::thread sender_;
    std::vector<Handled> handled_;
    std::function<bool()> done_;
    QEventLoop *loop_ = nullptr;
};

TEST_F(HiddenWindow, MessagesPostedFromAnotherThreadArriveInOrderOnTheGuiThread)
{
    // More than one wake-up's worth, so the pump has to come back for the rest.
    constexpr WPARAM kCount = 300;
    sender_ = std::thread([window = window_] {
        for (WPARAM i = 0; i < kCount; ++i)
            PostMessage(window, kPing, i, 0);
    });
    ASSERT_TRUE(RunQtLoopUntil([this] { return handled_.size() == kCount; }))
        << handled_.size() << " of " << kCount << " handled";
    for (WPARAM i = 0; i < kCount; ++i) {
        EXPECT_EQ(handled_[i].message, kPing);
        EXPECT_EQ(handled_[i].wParam, i);
        EXPECT_TRUE(handled_[i].onGuiThread);
    }
}

TEST_F(HiddenWindow, MessageSentFromAnotherThreadRunsOnTheGuiThreadAndReturnsItsResult)
{
    std::atomic<bool> sent{false};
    std::atomic<bool> ok{false};
    std::atomic<LRESULT> result{0};
    sender_ = std::thread([&, window = window_] {
        LRESULT r = 0;
        ok = SendMessageTimeout(window, kPing, 21, 0, SMTO_NORMAL, kLimitMs, &r);
        result = r;
        sent = true;
        // The loop may be waiting with nothing left to do: wake it.
        PostMessage(window, kPing, 0, 0);
    });
    ASSERT_TRUE(RunQtLoopUntil([&] { return sent.load(); }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(result, 42);
    ASSERT_THAT(handled_, SizeIs(2));
    EXPECT_EQ(handled_[0].wParam, 21u);
    EXPECT_TRUE(handled_[0].onGuiThread);
}

TEST_F(HiddenWindow, WindowTimerFiresRepeatedlyUntilKilled)
{
    constexpr std::uintptr_t kTimerId = 7;
    ASSERT_EQ(SetTimer(window_, kTimerId, 20), kTimerId);
    ASSERT_TRUE(RunQtLoopUntil([this] { return handled_.size() >= 3; }));
    EXPECT_TRUE(KillTimer(window_, kTimerId));
    for (const Handled &h : handled_) {
        EXPECT_EQ(h.message, WM_TIMER);
        EXPECT_EQ(h.wParam, kTimerId);
        EXPECT_TRUE(h.onGuiThread);
    }
    // Killed: nothing more arrives while Qt's loop runs on.
    const std::size_t count = handled_.size();
    QEventLoop idle;
    QTimer::singleShot(100, &idle, &QEventLoop::quit);
    idle.exec();
    EXPECT_EQ(handled_.size(), count);
}

TEST_F(HiddenWindow, ModalDialogLoopServesTheQueue)
{
    // A modal form runs its own loop; messages from other threads still arrive while it is up,
    // and the procedure closes the form once both have.
    QDialog dialog;
    done_ = [&] {
        if (handled_.size() == 2)
            dialog.done(mrOk);
        return false;
    };
    QTimer::singleShot(0, &dialog, [this] {
        sender_ = std::thread([window = window_] {
            PostMessage(window, kPing, 1, 0);
            LRESULT r = 0;
            SendMessageTimeout(window, kPing, 2, 0, SMTO_NORMAL, kLimitMs, &r);
        });
    });
    QTimer::singleShot(kLimitMs, &dialog, [&dialog] { dialog.done(mrAbort); });
    EXPECT_EQ(dialog.exec(), mrOk);
    // A sent message may overtake a posted one: order is not asked for.
    std::vector<WPARAM> seen;
    for (const Handled &h : handled_)
        seen.push_back(h.wParam);
    EXPECT_THAT(seen, UnorderedElementsAre(1u, 2u));
}

TEST_F(HiddenWindow, FailingProcedureEndsAtTheErrorBoxAndTheQueueGoesOn)
{
    ScriptedDialogs script;
    script.ThenResult(mrOk).ThenResult(mrOk);
    std::atomic<bool> sendOk{false};
    PostMessage(window_, kFail, 1, 0);
    sender_ = std::thread([&, window = window_] {
        LRESULT r = -1;
        // The sender learns that its message ran, although the procedure failed.
        sendOk = SendMessageTimeout(window, kFail, 2, 0, SMTO_NORMAL, kLimitMs, &r) && r == 0;
        PostMessage(window, kPing, 3, 0);
    });
    ASSERT_TRUE(
        RunQtLoopUntil([this] { return !handled_.empty() && handled_.back().wParam == 3; }));
    sender_.join();
    EXPECT_TRUE(sendOk);
    ASSERT_THAT(handled_, SizeIs(3));
    ASSERT_THAT(script.Shown(), SizeIs(2));
    for (const DialogShown &shown : script.Shown()) {
        EXPECT_EQ(shown.kind, DialogKind::ErrorBox);
        EXPECT_EQ(shown.text, QStringLiteral("The procedure failed"));
    }
}

TEST(MessagePump, QuitMessageEndsTheApplicationLoopWithItsCode)
{
    ASSERT_NE(InstallMessagePump(), nullptr);
    QObject guard;
    QTimer::singleShot(kLimitMs, &guard, [] { QCoreApplication::exit(-1); });
    PostQuitMessage(3);
    EXPECT_EQ(QCoreApplication::exec(), 3);
}

TEST(MessagePump, OneInstallPerApplicationAndNoneOffTheGuiThread)
{
    TMessagePump *pump = InstallMessagePump();
    ASSERT_NE(pump, nullptr);
    EXPECT_EQ(InstallMessagePump(), pump);
    TMessagePump *fromWorker = pump;
    std::thread([&] { fromWorker = InstallMessagePump(); }).join();
    EXPECT_EQ(fromWorker, nullptr);
}

} // namespace

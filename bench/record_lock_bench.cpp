// A key typed into a record of the million-record table's window (its City cell, in the grid of
// the real window on Qt's offscreen platform) while another user, a second login of this
// process, edits that very record without posting it (held:1), beside the same key typed into
// the record when nobody holds it (held:0), interleaved. Each iteration's time is the key's, from
// the key press to its answer: the box "Record locked by another user." (held:1), or the edit
// begun (held:0). The counter longest_gap_ms is the longest time the window's event loop went
// without running (a timer of 5 ms ticks around the key), which is how long the window could
// not repaint. Needs the fixed ports: run the program inside tests/netns-run
// (scripts/measure-record-lock does).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include "QVATable.h"
#include "gui/DBGrids.h"
#include "gui/Dialogs.h"
#include "skdb.h"
#include "skdbdset.h"
#include "window_bench.h"

namespace {

using window_bench::Bench;
using Clock = std::chrono::steady_clock;

// A second user of the server: its own login, with the table "Large" open on its first record.
class OtherUser {
public:
    OtherUser()
    {
        engine_.reset(new TskCommsEngine(nullptr));
        engine_->SetCommsEngineName("Other");
        engine_->SetProtocol(ptTCPIP);
        engine_->SetServerName(window_bench::kServerEntry);
        engine_->SetUserName("other");
        session_.reset(new TskSession(nullptr));
        session_->SetCommsEngineName("Other");
        session_->SetSessionName("Other_S");
        session_->OnLogin = [](TskSession *, std::string &, std::string &password, bool &ok) {
            password = "other";
            ok = true;
        };
        database_.reset(new TskDatabase(nullptr));
        database_->SetSessionName("Other_S");
        database_->SetDatabaseName("Other_D");
        database_->SetAliasName("Window");
        table_.reset(new TskTable(nullptr));
        table_->SetSessionName("Other_S");
        table_->SetDatabaseName("Other_D");
        table_->SetTableName("Large");
        table_->Open();
    }
    ~OtherUser()
    {
        table_.reset();
        database_.reset();
        session_.reset();
        engine_.reset();
    }

    // Types into the first record's City without posting: the record stays locked.
    void Edit()
    {
        table_->First();
        table_->Edit();
        table_->FieldByName("CITY")->SetAsString("Theirs");
    }
    void Cancel() { table_->Cancel(); }

private:
    TComponentPtr<TskCommsEngine> engine_;
    TComponentPtr<TskSession> session_;
    TComponentPtr<TskDatabase> database_;
    TComponentPtr<TskTable> table_;
};

// Answers every box at once, and notes when the first came.
class NotingAnswerer : public TDialogAnswerer {
public:
    NotingAnswerer() : previous_(SetDialogAnswerer(this)) {}
    ~NotingAnswerer() override { SetDialogAnswerer(previous_); }

    DialogAnswer Answer(const DialogShown &shown) override
    {
        if (!answered) {
            answered = true;
            at = Clock::now();
            text = shown.text.toStdString();
        }
        return DialogAnswer::Result(mrOk);
    }

    bool answered = false;
    Clock::time_point at;
    std::string text;

private:
    TDialogAnswerer *previous_;
};

// The longest time between two ticks of a 5 ms timer while it runs.
class LoopGaps {
public:
    LoopGaps()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (last_ >= 0)
                longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        clock_.start();
        timer_.start(5);
    }
    // Runs the event loop for Ms milliseconds.
    static void Run(int ms)
    {
        QElapsedTimer run;
        run.start();
        while (run.elapsed() < ms)
            QApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    double LongestMs() const { return static_cast<double>(longest_) / 1e6; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    qint64 longest_ = 0;
};

void BM_RecordLock_Key(benchmark::State &state)
{
    const bool held = state.range(0) != 0;
    TFrmQVATable *window = Bench().Open("Large");
    TDBGrid *grid = window->DBGridTable();
    TskTable *table = window->Table();
    table->First();
    grid->setFocus();
    grid->SetSelectedField(table->FieldByName("CITY"));
    auto other = std::make_unique<OtherUser>();
    if (held)
        other->Edit();
    double longest = 0;
    for (auto _ : state) {
        NotingAnswerer answerer;
        LoopGaps gaps;
        LoopGaps::Run(30);
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        const Clock::time_point pressed = Clock::now();
        QApplication::sendEvent(grid, &key);
        // The answer may come after the key's own handling: the loop runs until it has.
        Clock::time_point begun = Clock::now();
        while (!answerer.answered && table->State() != dsEdit &&
               Clock::now() - pressed < std::chrono::seconds(30)) {
            QApplication::processEvents(QEventLoop::AllEvents, 1);
            begun = Clock::now();
        }
        LoopGaps::Run(30);
        const bool editing = table->State() == dsEdit;
        if (held != answerer.answered || held == editing) {
            state.SkipWithError(held ? "the key was not refused" : "the key did not begin an edit");
            break;
        }
        if (held && answerer.text.find("Record locked by another user") == std::string::npos) {
            state.SkipWithError(("another box: " + answerer.text).c_str());
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>((held ? answerer.at : begun) - pressed).count());
        longest = std::max(longest, gaps.LongestMs());
        if (editing) {
            if (QLineEdit *editor = grid->Editor()) {
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(editor, &escape);
            }
            if (table->State() == dsEdit)
                table->Cancel();
        }
        grid->setFocus();
        grid->SetSelectedField(table->FieldByName("CITY"));
        LoopGaps::Run(10);
    }
    state.counters["longest_gap_ms"] = longest;
    if (held)
        other->Cancel();
    other.reset();
    window_bench::WindowBench::Close(window);
}
BENCHMARK(BM_RecordLock_Key)
    ->ArgName("held")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

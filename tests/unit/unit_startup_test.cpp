// Start-up and shut-down of the Skerry client's units: order, repeat calls, failure part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "skclbase.h"
#include "skdbbase.h"
#include "skllexcp.h"
#include "skllwsck.h"
#include "sksrbase.h"
#include "sksrmgr.h"
#include "skunits.h"
#include "win/Resources.h"

namespace {

// One call of the unit trace: the step's name and whether it was a start (true) or a finish
// (false); the defaulted equality lets whole event lists be compared.
struct Event {
    std::string step;
    bool starting;
    bool operator==(const Event &) const = default;
};

// The fixture records every step the units report through the trace and can make one chosen
// starting step throw, so start-up order, shut-down order and recovery after a failure can all be
// read back from events_.
class UnitStartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called before the trace is installed, so any units an earlier test left running are
        // finished without being recorded.
        skFinish();
        skSetUnitTrace([this](const std::string &step, bool starting) {
            events_.push_back({step, starting});
            // Only a starting step can throw; finishing steps are recorded and never fail, so the
            // shut-down that follows a failure always runs to its end.
            if (starting && step == failAt_)
                throw Exception("step failed: " + step);
        });
    }
    void TearDown() override
    {
        // The trace is removed first, so the closing skFinish neither records events nor throws.
        skSetUnitTrace(nullptr);
        skFinish();
    }

    // Keeps the recording order, so reversing the finished list can be compared directly with the
    // started one.
    std::vector<std::string> names(bool starting) const
    {
        std::vector<std::string> out;
        for (const Event &e : events_)
            if (e.starting == starting)
                out.push_back(e.step);
        return out;
    }

    // Reads the eight global table pointers at the moment of the call; after skInit every one must
    // be set, and after skFinish or a failed start every one must be null again.
    std::vector<TskStringResource *> tables() const
    {
        return {SKSRMGR_STRINGS,          SK_GENERAL_STRINGS,      SK_BDE_ERROR_STRINGS,
                SK_WINSOCK_ERROR_STRINGS, SK_SERVER_STRINGS,       SK_SERVER_CMP_STRINGS,
                SK_CLIENT_STRINGS,        SK_DATASET_ERROR_STRINGS};
    }

    std::vector<Event> events_;
    // Name of the starting step the trace makes throw; each test sets it before calling skInit.
    std::string failAt_;
};

// The string tables' steps in the order the units start; other units' steps come between them.
const std::vector<std::string> kTableOrder = {
    "sksrmgr: SKSRMGR_STRINGS",       "skllexcp: SK_GENERAL_STRINGS",
    "skllexcp: SK_BDE_ERROR_STRINGS", "skllwsck: SK_WINSOCK_ERROR_STRINGS",
    "sksrbase: SK_SERVER_STRINGS",    "skllcomp: SK_SERVER_CMP_STRINGS",
    "skclbase: SK_CLIENT_STRINGS",    "skdbbase: SK_DATASET_ERROR_STRINGS",
};

TEST_F(UnitStartupTest, StartsInOrderAndFinishesInReverse)
{
    skInit();
    std::vector<std::string> started = names(true);
    // The recorded starts must match skUnitStepNames() exactly, in count as well as in order.
    EXPECT_EQ(started, skUnitStepNames());
    // Filtering the started steps against kTableOrder keeps their relative order, so the check
    // holds even though other units' steps come between the tables.
    std::vector<std::string> tablesStarted;
    for (const std::string &name : started)
        if (std::find(kTableOrder.begin(), kTableOrder.end(), name) != kTableOrder.end())
            tablesStarted.push_back(name);
    EXPECT_EQ(tablesStarted, kTableOrder);
    EXPECT_TRUE(skInitialized());
    for (TskStringResource *table : tables())
        EXPECT_NE(table, nullptr);

    // Cleared so that names(false) afterwards holds only the shut-down steps.
    events_.clear();
    skFinish();
    std::vector<std::string> finished = names(false);
    // Reversed, the finishes must match the starts one for one: the last unit started is the first
    // one finished.
    std::reverse(finished.begin(), finished.end());
    EXPECT_EQ(finished, started);
    // Shut-down itself runs no starting step.
    EXPECT_TRUE(names(true).empty());
    EXPECT_FALSE(skInitialized());
    for (TskStringResource *table : tables())
        EXPECT_EQ(table, nullptr);
}

TEST_F(UnitStartupTest, RepeatedCallsAreHarmless)
{
    // With nothing started, skFinish reports no step at all.
    skFinish(); // nothing started
    EXPECT_TRUE(events_.empty());
    skInit();
    // The pointer is kept so the check after the second skInit shows the table was not loaded
    // again.
    TskStringResource *general = SK_GENERAL_STRINGS;
    events_.clear();
    // A second skInit while already started runs no step.
    skInit();
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(SK_GENERAL_STRINGS, general); // read, never replaced
    skFinish();
    events_.clear();
    // A second skFinish after shut-down runs no step either.
    skFinish();
    EXPECT_TRUE(events_.empty());
}

TEST_F(UnitStartupTest, AFailingStepFinishesTheStepsBeforeItAndRaises)
{
    // The fourth table step throws, so several units have already started when start-up fails.
    failAt_ = "skllwsck: SK_WINSOCK_ERROR_STRINGS";
    try {
        // skInit must let the trace's Exception through with its message unchanged.
        skInit();
        FAIL() << "skInit did not raise";
    } catch (const Exception &e) {
        EXPECT_EQ(e.Message(), "step failed: skllwsck: SK_WINSOCK_ERROR_STRINGS");
    }
    std::vector<std::string> started = names(true);
    ASSERT_FALSE(started.empty());
    // The trace records before it throws, so the failed step is the last start that was recorded.
    EXPECT_EQ(started.back(), failAt_);
    started.pop_back(); // it failed, so it is not finished
    std::vector<std::string> finished = names(false);
    std::reverse(finished.begin(), finished.end());
    // Every step that started before the failure is finished, in reverse order, and nothing else
    // is.
    EXPECT_EQ(finished, started);
    EXPECT_FALSE(skInitialized());
    for (TskStringResource *table : tables())
        EXPECT_EQ(table, nullptr);

    // With the failure cleared, a fresh start-up works, so nothing from the failed attempt is left
    // behind.
    failAt_.clear();
    skInit();
    EXPECT_TRUE(skInitialized());
}

TEST_F(UnitStartupTest, AMissingTableStopsStartUpWithItsName)
{
    // Called once before the loop, so that FindResource and Remove below act on the tables that
    // skInit reads.
    skRegisterStringTableResources();
    struct Case {
        const char *table;
        const char *message;
    } cases[] = {
        {"SK_CLIENT_STRINGS", "String resource not found: SK_CLIENT_STRINGS"},
        // The reader's own table cannot supply the text of its own absence.
        {"SKSRMGR_STRINGS", "String resource not found: SKSRMGR_STRINGS"},
    };
    for (const Case &c : cases) {
        // The table's bytes are saved before it is removed, so AddCopy can put it back at the end
        // of each case and the next case and the final skInit find a full set.
        std::unique_ptr<TResourceData> saved =
            LoadResource(HInstance(), FindResource(HInstance(), c.table));
        ASSERT_NE(saved, nullptr);
        std::vector<std::uint8_t> bytes(saved->Lock(), saved->Lock() + saved->Size());
        // With this table gone, skInit must raise EskStringResourceError naming it.
        HInstance()->Remove(c.table);
        try {
            skInit();
            ADD_FAILURE() << c.table;
        } catch (const EskStringResourceError &e) {
            EXPECT_EQ(e.Message(), c.message);
        }
        EXPECT_FALSE(skInitialized());
        // The manager's own table is null after either failure, whether it was the missing one or
        // had been loaded before the failing step.
        EXPECT_EQ(SKSRMGR_STRINGS, nullptr);
        HInstance()->AddCopy(c.table, bytes);
    }
    // All tables are restored, so this start-up succeeds.
    skInit();
    EXPECT_TRUE(skInitialized());
}

TEST_F(UnitStartupTest, ShutDownReleasesWindowsSocketsAndTheNextUseLoadsThemAgain)
{
    skInit();
    // Clears the remembered load and installs no replacement start-up, so the next WinsockLoad
    // really starts Windows Sockets.
    WinsockResetForTesting(nullptr);
    ASSERT_TRUE(WinsockLoad());
    ASSERT_EQ(WinsockLoadedLevel(), 2);
    // Shut-down must undo the load that WinsockLoad made inside this session.
    skFinish();
    EXPECT_EQ(WinsockLoadedLevel(), 0);
    // The load's start-up call was matched by its clean-up: none is left to clean up.
    EXPECT_EQ(winsock::WSACleanup(), winsock::SOCKET_ERROR);
    // The failed clean-up call reports that Windows Sockets is not started.
    EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSANOTINITIALISED);

    // After a restart the same load works again at level 2.
    skInit();
    EXPECT_TRUE(WinsockLoad());
    EXPECT_EQ(WinsockLoadedLevel(), 2);
}

} // namespace

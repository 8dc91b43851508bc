// Connections share the SQLite handles of a database file: many open databases cost a handle
// only while a request runs, a transaction keeps its own and never lets another client see or
// commit what it wrote, and the limits refuse plainly.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dispatch_test_support.h"

namespace sk2test {
namespace {

using namespace std::chrono_literals;

class HandleSharingTest : public DispatchFixture {
protected:
    quvaro_test::TestServerOptions ServerOptions() override
    {
        quvaro_test::TestServerOptions o = DispatchFixture::ServerOptions();
        o.engine.handles.maxHandles = 4;
        o.engine.handles.maxPinnedPerOwner = 2;
        o.engine.log = [](const std::string &) {};
        return o;
    }
    void SetUp() override
    {
        DispatchFixture::SetUp();
        DirectPort setup(*dispatcher_, 1);
        Calls calls(setup);
        ASSERT_EQ(calls.Build(calls.SessionAndDatabase(), "People", *people_), 0);
    }

    // A connection with the People table open on a database of its own.
    struct Client {
        std::unique_ptr<DirectPort> port;
        std::unique_ptr<Calls> calls;
        std::uint32_t db = 0;
        OpenedTable people;
    };
    Client Connect(std::uint32_t id, std::uint8_t openMode = 1)
    {
        Client c;
        c.port = std::make_unique<DirectPort>(*dispatcher_, id);
        c.calls = std::make_unique<Calls>(*c.port);
        std::uint32_t session = c.calls->SessionAdd();
        EXPECT_EQ(c.calls->Raw(sknmSessionSetCurrent, BodyOf(TskSessionRequest{session})).error, 0);
        EXPECT_EQ(c.calls->OpenDatabase("Main", c.db, openMode), 0);
        EXPECT_EQ(c.calls->Open(c.db, "People", c.people, 0, "", openMode), 0);
        return c;
    }
};

TEST_F(HandleSharingTest, ManyOpenDatabasesShareAFewHandles)
{
    std::vector<Client> clients;
    for (std::uint32_t id = 10; id < 30; ++id) {
        clients.push_back(Connect(id));
        ASSERT_EQ(clients.back().calls->Insert(
                      clients.back().people, Person(*people_, 0, "c" + std::to_string(id), "X", 1)),
                  0);
        // Between requests nobody holds a handle: only the file's few free ones stay open.
        EXPECT_LE(engine_->Handles().OpenHandles(), 4u);
    }
    for (Client &c : clients)
        EXPECT_EQ(c.calls->Count(c.people), 20u);
}

TEST_F(HandleSharingTest, ATransactionKeepsItsHandleAndItsWritesToItself)
{
    Client a = Connect(10), b = Connect(11), c = Connect(12);
    ASSERT_EQ(a.calls->Transaction(a.db, true), 0);
    ASSERT_EQ(a.calls->Insert(a.people, Person(*people_, 0, "uncommitted", "X", 1)), 0);
    // Requests of others run on other handles meanwhile and do not see A's row ...
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(b.calls->Count(b.people), 0u);
    // ... nor can they write before A is done, or end A's transaction for it.
    EXPECT_EQ(
        c.calls
            ->Raw(sknmRecordInsert,
                  BodyOf(TskRecordInsertRequest{c.people.cursor, c.people.BookmarkSize(), 0,
                                                TskByteView(Person(*people_, 0, "other", "X", 1))}),
                  600)
            .error,
        kRecordLocked);
    EXPECT_EQ(b.calls->Transaction(b.db, false, true), kNotApplicable);
    EXPECT_EQ(a.calls->Count(a.people), 1u);
    ASSERT_EQ(a.calls->Transaction(a.db, false, false), 0);
    EXPECT_EQ(b.calls->Count(b.people), 0u);
    EXPECT_EQ(c.calls->Insert(c.people, Person(*people_, 0, "other", "X", 1)), 0);
    EXPECT_EQ(a.calls->Count(a.people), 1u);
}

TEST_F(HandleSharingTest, TransactionsBeyondTheirShareAreRefused)
{
    // Four handles: transactions may keep three, one connection two of them.
    Client a = Connect(10, 0), b = Connect(11, 0), c = Connect(12, 0), d = Connect(13, 0);
    std::uint32_t second = 0, third = 0;
    ASSERT_EQ(a.calls->OpenDatabase("Main", second, 0), 0);
    ASSERT_EQ(a.calls->OpenDatabase("Main", third, 0), 0);
    ASSERT_EQ(a.calls->Transaction(a.db, true), 0);
    ASSERT_EQ(a.calls->Transaction(second, true), 0);
    EXPECT_EQ(a.calls->Transaction(third, true), kTooManyTransactions);
    ASSERT_EQ(b.calls->Transaction(b.db, true), 0);
    EXPECT_EQ(c.calls->Transaction(c.db, true), kTooManyTransactions);
    // The handle left still serves everyone's other requests.
    EXPECT_EQ(d.calls->Count(d.people), 0u);
    EXPECT_EQ(c.calls->Count(c.people), 0u);
    // A transaction that ends makes room.
    ASSERT_EQ(b.calls->Transaction(b.db, false, true), 0);
    EXPECT_EQ(c.calls->Transaction(c.db, true), 0);
}

TEST(SqlHandlesTest, ARequestWaitsForAFreeHandleUntilItsDeadline)
{
    ScratchDir dir;
    const std::string file = dir.Path() + "/x.db";
    SqlHandles handles(HandleLimits{2, 4, 8}, [](const std::string &) {});
    std::unique_ptr<SqlConnection> one, two, three;
    ASSERT_EQ(handles.Open(file, true, Deadline::Now(), one), kOk);
    ASSERT_EQ(handles.Acquire(file, Deadline::Now(), two), kOk);
    EXPECT_EQ(handles.Acquire(file, Deadline::In(30ms), three), kNoFileHandles);
    handles.Release(std::move(two));
    EXPECT_EQ(handles.Acquire(file, Deadline::Now(), three), kOk);
    EXPECT_EQ(handles.OpenHandles(), 2u);
    // A free handle of another file is closed to make room for this one.
    handles.Release(std::move(three));
    std::unique_ptr<SqlConnection> other;
    EXPECT_EQ(handles.Open(dir.Path() + "/y.db", true, Deadline::Now(), other), kOk);
    EXPECT_EQ(handles.OpenHandles(), 2u);
    handles.Release(std::move(other));
    handles.Close(dir.Path() + "/y.db");
    handles.Release(std::move(one));
    handles.Close(file);
    EXPECT_EQ(handles.OpenHandles(), 0u);
}

// Clients working at once keep the handles they use at once: given back, they stay open for the
// next requests instead of being closed and opened again on every request.
TEST(SqlHandlesTest, AFileKeepsAsManyFreeHandlesAsItHadInUseAtOnce)
{
    ScratchDir dir;
    const std::string file = dir.Path() + "/x.db";
    SqlHandles handles(HandleLimits{64, 4, 8}, [](const std::string &) {});
    std::vector<std::unique_ptr<SqlConnection>> held(12);
    ASSERT_EQ(handles.Open(file, true, Deadline::Now(), held[0]), kOk);
    for (std::size_t n = 1; n < held.size(); ++n)
        ASSERT_EQ(handles.Acquire(file, Deadline::Now(), held[n]), kOk);
    for (auto &h : held)
        handles.Release(std::move(h));
    EXPECT_EQ(handles.FreeHandles(), 12u);
    for (auto &h : held)
        ASSERT_EQ(handles.Acquire(file, Deadline::Now(), h), kOk);
    EXPECT_EQ(handles.OpenHandles(), 12u);
    for (auto &h : held)
        handles.Release(std::move(h));
    handles.Close(file);
    EXPECT_EQ(handles.OpenHandles(), 0u);
}

} // namespace
} // namespace sk2test

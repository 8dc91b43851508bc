// A client built to the protocol alone against the server over a real socket (run inside a
// private network namespace). It logs in as every client does and never asks for the wire
// additions; its request bodies and filter expressions are written here byte by byte from their
// documented layouts, so nothing of this system's own encoders stands between the test and the
// bytes. What it must get: a record read answered with the record alone, a record count under
// a filter that outlasts the filter's time-out answered with the count, and an operator it does
// not know evaluated as the protocol's evaluator does (False).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dispatch_test_support.h"
#include "store/cursor_filter.h"

namespace sk2test {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kTimeout = 10000;

void U8(Bytes &b, std::uint8_t v)
{
    b.push_back(v);
}
void U16(Bytes &b, std::uint16_t v)
{
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void U32(Bytes &b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A name field: a length byte and at most 31 characters in 32 bytes.
void Name(Bytes &b, const std::string &text)
{
    U8(b, static_cast<std::uint8_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    b.resize(b.size() + 31 - text.size(), 0);
}

// "Name <op> 'li'" as one compare node (class 3), case-sensitive and whole, behind a NOT node
// (class 1, operator 9) when Negated. Field Name is field 2 of the table.
Bytes NameExpression(std::uint32_t op, bool negated)
{
    const std::uint16_t unary = negated ? 10 : 0;
    const std::uint16_t compare = unary, field = compare + 16, constant = field + 12;
    const std::uint16_t nodes = constant + 14, literals = 10 + nodes;
    const std::string name("Name\0", 5), value("li\0", 3);
    Bytes e;
    U16(e, 2);                                                                 // version
    U16(e, static_cast<std::uint16_t>(literals + name.size() + value.size())); // total size
    U16(e, negated ? 4 : 3);                                                   // nodes
    U16(e, 10);                                                                // node area
    U16(e, literals);                                                          // literal area
    if (negated) {
        U32(e, 1), U32(e, 9), U16(e, compare);
    }
    U32(e, 3), U32(e, op), U16(e, 0), U16(e, 0), U16(e, field), U16(e, constant);
    U32(e, 4), U32(e, 0), U16(e, 2), U16(e, 0);
    U32(e, 5), U32(e, 0), U16(e, 1), U16(e, static_cast<std::uint16_t>(value.size())),
        U16(e, static_cast<std::uint16_t>(name.size()));
    e.insert(e.end(), name.begin(), name.end());
    e.insert(e.end(), value.begin(), value.end());
    return e;
}

class ProtocolClientTest : public DispatchFixture {
protected:
    void SetUp() override
    {
        DispatchFixture::SetUp();
        // The table and its records, put there by a client of the library (under an identifier
        // the listener never gives).
        TableClient setup = ConnectToTable(*dispatcher_, 0x7FFF0001, "People", people_.get());
        for (int i = 0; i < kPeople; ++i)
            ASSERT_EQ(
                setup.calls->Insert(setup.table, Person(*people_, 0, i % 2 ? "alice" : "bob",
                                                        "Rome", static_cast<std::int16_t>(i))),
                0);
        quvaro_test::TestServerOptions o = Listening("Quay", {{"ann", "pw"}});
        o.handler = dispatcher_;
        network_ = std::make_unique<quvaro_test::TestServer>(o);
        ASSERT_TRUE(port_.Connect());
        ASSERT_TRUE(port_.Login("ann", "pw"));
        OpenPeople();
    }
    void TearDown() override
    {
        sk2server::SetFilterDelayForTesting(0us);
        network_.reset();
        DispatchFixture::TearDown();
    }

    // Session, database and table, each request as its layout has it.
    void OpenPeople()
    {
        Bytes b;
        U32(b, kTimeout);
        const Answer session = port_.Call(sknmSessionAdd, b);
        ASSERT_EQ(session.error, 0);
        ASSERT_EQ(session.body.size(), 4u);
        ASSERT_EQ(port_.Call(sknmSessionSetCurrent, session.body).error, 0);
        b.clear();
        Name(b, "Main"), U8(b, 1), U8(b, 1), U32(b, kTimeout);
        const Answer db = port_.Call(sknmDatabaseOpenByAlias, b);
        ASSERT_EQ(db.error, 0);
        ASSERT_EQ(db.body.size(), 4u);
        b = db.body;
        Name(b, "People"), Name(b, "ById"), U32(b, 0), U8(b, 1), U8(b, 1), U32(b, kTimeout);
        const Answer table = port_.Call(sknmTableOpen, b);
        ASSERT_EQ(table.error, 0);
        ASSERT_GE(table.body.size(), 8u);
        // +0 the cursor, then the dictionary, then the number of the index opened.
        cursor_ = U32At(table.body, 0);
        const auto index = static_cast<std::int32_t>(U32At(table.body, table.body.size() - 4));
        ASSERT_EQ(people_->IndexName(index), "ById");
        // R is the record length, B 24 and the index's key length.
        r_ = people_->RecordLength();
        b_ = 24 + static_cast<std::uint32_t>(people_->IndexKeyLength(index));
    }

    Bytes Cursor() const
    {
        Bytes b;
        U32(b, cursor_);
        return b;
    }
    Answer Read(std::uint32_t msg)
    {
        Bytes b = Cursor();
        U32(b, r_), U32(b, b_), U8(b, 0);
        return port_.Call(msg, b, kTimeout);
    }
    TskResult SetFilter(const Bytes &expression, std::uint32_t filterTimeout)
    {
        Bytes b = Cursor();
        U32(b, filterTimeout);
        b.insert(b.end(), expression.begin(), expression.end());
        return port_.Call(sknmCursorSetFilter, b).error;
    }
    Answer Count() { return port_.Call(sknmTableGetRecordCount, Cursor(), kTimeout); }

    static constexpr int kPeople = 40;
    std::unique_ptr<quvaro_test::TestServer> network_;
    SocketPort port_;
    std::uint32_t cursor_ = 0, r_ = 0, b_ = 0;
};

TEST_F(ProtocolClientTest, ARecordReadGetsTheRecordAlone)
{
    ASSERT_EQ(port_.Call(sknmCursorSetToBegin, Cursor()).error, 0);
    for (std::uint32_t msg :
         {sknmRecordGetNext, sknmRecordGet, sknmRecordGetNext, sknmRecordGetPrior}) {
        SCOPED_TRACE(MessageName(msg));
        const Answer read = Read(msg);
        ASSERT_EQ(read.error, 0);
        EXPECT_EQ(read.body.size(), r_);
    }
    // A search by key: +0 cursor, +4 DirectKey, +5 field count, +9 partial length, +13 R,
    // +17 L, +21 B, +25 the key (a record image).
    const Bytes key = Person(*people_, 3, "", "", 0);
    Bytes b = Cursor();
    U8(b, 0), U32(b, 1), U32(b, 0), U32(b, r_), U32(b, r_), U32(b, b_);
    b.insert(b.end(), key.begin(), key.end());
    const Answer found = port_.Call(sknmRecordGetForKey, b);
    ASSERT_EQ(found.error, 0);
    EXPECT_EQ(found.body.size(), r_);
}

TEST_F(ProtocolClientTest, ACountUnderAFilterThatOutlastsItsTimeOutGetsTheCount)
{
    // Every record judged takes 5 ms, the filter's time-out is 20 ms: a read of the filtered
    // records is cut short with 15444 as the protocol has it, and the count still answers.
    sk2server::SetFilterDelayForTesting(5ms);
    ASSERT_EQ(SetFilter(NameExpression(3, true), 20), 0); // NOT (Name = 'li'): every record
    const Answer count = Count();
    ASSERT_EQ(count.error, 0);
    ASSERT_EQ(count.body.size(), 4u);
    EXPECT_EQ(U32At(count.body, 0), static_cast<std::uint32_t>(kPeople));
    // The filter's own time-out still holds for reads.
    ASSERT_EQ(SetFilter(NameExpression(3, false), 20), 0); // Name = 'li': none
    ASSERT_EQ(port_.Call(sknmCursorSetToBegin, Cursor()).error, 0);
    EXPECT_EQ(Read(sknmRecordGetNext).error, 15444);
}

TEST_F(ProtocolClientTest, AnOperatorTheProtocolDoesNotDefineEvaluatesFalse)
{
    // 40 is the server's own "contains" for clients that asked for it; 99 is no operator at all.
    // To a client that did not ask, each is one the evaluator does not know: False, so NOT of it
    // holds for every record.
    struct Case {
        std::uint32_t op;
        bool negated;
        std::uint32_t count;
    };
    const Case cases[] = {
        {40, false, 0},      {40, true, kPeople}, {99, false, 0},
        {99, true, kPeople}, {3, true, kPeople}, // NOT (Name = 'li'), a defined operator, for
                                                 // comparison
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.op) + (c.negated ? ", negated" : ""));
        ASSERT_EQ(SetFilter(NameExpression(c.op, c.negated), 0), 0);
        const Answer count = Count();
        ASSERT_EQ(count.error, 0);
        EXPECT_EQ(U32At(count.body, 0), c.count);
        ASSERT_EQ(port_.Call(sknmCursorSetToBegin, Cursor()).error, 0);
        const Answer read = Read(sknmRecordGetNext);
        EXPECT_EQ(read.error, c.count == 0 ? 8706 : 0);
    }
}

} // namespace
} // namespace sk2test

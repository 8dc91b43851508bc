// Every request the remote engine sends, captured from a fake transport and compared with golden
// bytes written from the message layouts (one row per message, with the time-out the request
// must go out with), and the replies read back from golden bytes: whole, short and over-long.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "helpers/engine_fixture.h"
#include "skerry_units.h"
#include "skmsgcat.h"

namespace {

using namespace engine_test;

// Each constant is filled with its own starting byte, so a mix-up between record, key and bookmark
// bytes in a body shows up as a byte mismatch.
const Bytes kRecord = fill(kR, 0x10);
const Bytes kKeyBytes = fill(kK, 0x40);
const Bytes kBookmark = fill(kB, 0x80);
const Bytes kBookmark2 = fill(kB, 0xA0);
const TskBlobNumber kBlob{{0x01020304, 0x0A0B0C0D}};
// The two 32-bit words of kBlob, each written little-endian: 0x01020304 becomes 04 03 02 01, and
// 0x0A0B0C0D becomes 0D 0C 0B 0A.
const Bytes kBlobBytes = {0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A};
// A filter block of 12 bytes: its second word is 12.
const Bytes kFilter = {0x02, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x09, 0x09, 0x09};

// Index descriptor "ByName" of 691 bytes as the index-add request carries it.
Bytes indexDescriptorBytes()
{
    // Sizes 4 + 32 + 64 + 4 + 4 + 4 + 4 + 60 + 512 + 3 add up to the 691 bytes. The four le32
    // values and the three closing flag bytes line up with Number 2, FileNumber 0, KeyLength 20,
    // FieldCount 1, FieldNumbers[0] 1, and the AllowDups, Ascending and CaseInsensitive settings
    // in indexDescriptor().
    return cat({le32(2),
                field("ByName", 32),
                field("by name", 64),
                le32(0),
                le32(20),
                le32(1),
                le32(1),
                zeros(60),
                zeros(512),
                {0x00, 0x01, 0x00}});
}

// The descriptor the IndexAdd row passes in; its encoding must equal indexDescriptorBytes().
TskIndexDescriptor indexDescriptor()
{
    TskIndexDescriptor index;
    index.Number = 2;
    index.Name = "ByName";
    index.Desc = "by name";
    index.FileNumber = 0;
    index.KeyLength = 20;
    index.FieldCount = 1;
    index.FieldNumbers[0] = 1;
    index.AllowDups = false;
    index.Ascending = true;
    index.CaseInsensitive = false;
    return index;
}

// A named subclass of the fixture, so that row actions and checks can take it as Engine &.
class Engine : public RemoteEngineFixture {};

// One row of the request table. action drives the engine, and the last request captured must then
// carry msgID, timeout and exactly the bytes in body.
struct LayoutCase {
    const char *name;
    std::uint32_t msgID;
    std::int32_t timeout;
    Bytes body;
    std::function<void(Engine &)> action;
};

// Lets googletest print the row's name in failure messages instead of dumping the whole struct.
void PrintTo(const LayoutCase &c, std::ostream *os)
{
    *os << c.name;
}

class RequestLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RequestLayoutTest, GoesOutAsTheLayoutSays)
{
    const LayoutCase &c = GetParam();
    Engine e;
    // OpenAll opens the login, session, database, cursor and statement first, so their handles and
    // time-outs are known to every row.
    e.OpenAll();
    c.action(e);
    // This guards Last() against an action that sent nothing.
    ASSERT_GE(e.SentCount(), 1u);
    // The last request is the one compared, because some actions send an earlier request first;
    // CursorSetToCursor and CursorPairRequest clone a cursor before their own message.
    const SentRequest &sent = e.Last();
    EXPECT_EQ(sent.MsgID, c.msgID) << MessageName(c.msgID);
    EXPECT_EQ(sent.ClientID, kServerClient);
    EXPECT_EQ(sent.Timeout, c.timeout);
    EXPECT_EQ(sent.Body, c.body);
}

// Every row runs against a fixture where the login, session, database (kDb), cursor (kCur)
// and statement (kStmt) are open.
std::vector<LayoutCase> layoutCases()
{
    // For most rows the request's time-out is the time-out of the handle the message goes through.
    // Rows whose calls give a time-out expect that value instead, as ClientSetTimeout with 7000 or
    // DatabaseOpenByAlias with 6000 do.
    std::vector<LayoutCase> rows = {
        {"GetServerDateTime", 0x000C, kClientTimeout, {},
         [](Engine &e) {
             double dt;
             e.engine->GetServerDateTime(dt);
         }},
        {"ClientSetTimeout", 0x000E, 7000, le32(7000),
         [](Engine &e) { e.engine->ClientSetTimeout(e.client, 7000); }},
        {"DatabaseOpenByAlias", 0x0100, 6000,
         cat({s31("DBDEMOS"), {0x00, 0x01}, le32(6000)}),
         [](Engine &e) {
             TskDatabaseID db;
             // The 0 and 1 arguments go out as the two bytes 00 01 after the alias. The 6000
             // appears twice: as the request's time-out and again at the end of the body.
             e.engine->DatabaseOpenByAlias(e.client, "DBDEMOS", 0, 1, 6000, db);
         }},
        {"DatabaseClose", 0x0101, kDbTimeout, le32(kDb),
         [](Engine &e) { e.engine->DatabaseClose(e.database); }},
        {"AliasGetList", 0x0102, kClientTimeout, {},
         [](Engine &e) {
             std::vector<TskAliasEntry> list;
             e.engine->AliasGetList(list, e.client);
         }},
        {"TableGetList", 0x0103, kDbTimeout, cat({le32(kDb), field("*.SK2", 36)}),
         [](Engine &e) {
             std::vector<std::string> list;
             // The pattern goes out in a fixed 36-byte field rather than as a length-prefixed
             // string.
             e.engine->TableGetList(e.database, "*.SK2", list);
         }},
        {"AliasAdd", 0x0104, kClientTimeout, cat({s31("Sales"), s219("/data/sales")}),
         [](Engine &e) { e.engine->AliasAdd("Sales", "/data/sales", e.client); }},
        {"DatabaseOpenByPath", 0x0105, 6000, cat({s219("/data/x"), {0x01, 0x00}, le32(6000)}),
         [](Engine &e) {
             TskDatabaseID db;
             e.engine->DatabaseOpenByPath(e.client, "/data/x", 1, 0, 6000, db);
         }},
        {"AliasDelete", 0x0107, kClientTimeout, s31("Old"),
         [](Engine &e) { e.engine->AliasDelete("Old", e.client); }},
        {"AliasSetPath", 0x0108, kClientTimeout, cat({s31("Sales"), s219("/d")}),
         [](Engine &e) { e.engine->AliasSetPath("Sales", "/d", e.client); }},
        {"DatabaseSetTimeout", 0x0109, 9000, cat({le32(kDb), le32(9000)}),
         [](Engine &e) { e.engine->DatabaseSetTimeout(e.database, 9000); }},
        {"DatabaseQueryValue", 0x010A, kDbTimeout, le32(kDb),
         [](Engine &e) {
             std::uint32_t v;
             e.engine->DatabaseQueryValue(e.database, v);
         }},
        {"AliasModify", 0x010B, kClientTimeout,
         cat({le32(kServerClient), s31("A"), s31("B"), s219("/p")}),
         [](Engine &e) { e.engine->AliasModify(e.client, "A", "B", "/p"); }},
        {"AliasGetPath", 0x010C, kClientTimeout, s31("Sales"),
         [](Engine &e) {
             std::string path;
             e.engine->AliasGetPath("Sales", path, e.client);
         }},
        {"TableExists", 0x010D, kDbTimeout, cat({le32(kDb), s31("ORDERS")}),
         [](Engine &e) {
             bool exists;
             e.engine->TableExists(e.database, "ORDERS", exists);
         }},
        {"TableLockedExclusive", 0x010E, kDbTimeout, cat({le32(kDb), s31("ORDERS")}),
         [](Engine &e) {
             bool locked;
             e.engine->TableLockedExclusive(e.database, "ORDERS", locked);
         }},
        {"SessionAdd", 0x0200, 8000, le32(8000),
         [](Engine &e) {
             TskSessionID s;
             e.engine->SessionAdd(e.client, 8000, s);
         }},
        {"SessionRemove", 0x0201, kSessTimeout, le32(kSess),
         [](Engine &e) { e.engine->SessionRemove(e.client, e.session); }},
        {"SessionSetCurrent", 0x0203, kClientTimeout, le32(kSess),
         [](Engine &e) { e.engine->SessionSetCurrent(e.client, e.session); }},
        {"SessionSetTimeout", 0x0204, 9000, cat({le32(kSess), le32(9000)}),
         [](Engine &e) { e.engine->SessionSetTimeout(e.client, e.session, 9000); }},
        {"IndexRebuild", 0x0300, kDbTimeout,
         cat({le32(kDb), s31("People"), s31("ByName"), le32(2)}),
         [](Engine &e) {
             std::int32_t id;
             e.engine->IndexRebuild(e.database, "People", "ByName", 2, id);
         }},
        {"TablePack", 0x0301, kDbTimeout, cat({le32(kDb), s31("People")}),
         [](Engine &e) {
             std::int32_t id;
             e.engine->TablePack(e.database, "People", id);
         }},
        {"TableRestructure", 0x0302, kDbTimeout,
         cat({le32(kDb), s31("People"), kDict, {0x02}, text("ID"), {0x00}}),
         [](Engine &e) {
             TskDataDictionary d(4096);
             d.ReadFromStream(kDict);
             std::vector<std::string> map = {"ID"};
             std::int32_t id;
             // The body carries kDict as it was read, so the dictionary is written back without
             // change. The map of field names follows it.
             e.engine->TableRestructure(e.database, "People", d, &map, id);
         }},
        {"RebuildGetStatus", 0x0303, kClientTimeout, le32(42),
         [](Engine &e) {
             bool present;
             TskRebuildStatus status;
             // Only the rebuild number 42 goes in the body; the client appears only as the sender.
             e.engine->RebuildGetStatus(42, e.client, present, status);
         }},
        {"TransactionStart", 0x0400, kDbTimeout, cat({le32(kDb), {0x01}}),
         [](Engine &e) { e.engine->TransactionStart(e.database, true); }},
        {"TransactionCommit", 0x0401, kDbTimeout, cat({le32(kDb), {0x01}}),
         [](Engine &e) { e.engine->TransactionCommit(e.database); }},
        {"TransactionRollback", 0x0401, kDbTimeout, cat({le32(kDb), {0x00}}),
         [](Engine &e) { e.engine->TransactionRollback(e.database); }},
        // The bare name part of a table name with a folder and an extension.
        {"TableOpen", 0x0500, 6000,
         cat({le32(kDb), s31("Orders"), s31("ByDate"), le32(3), {0x00, 0x01}, le32(6000)}),
         [](Engine &e) {
             TskCursorID c;
             TMemoryStream stream;
             // The 3 goes out as le32, and the 0 and 1 that follow go out as the bytes 00 01, with
             // 6000 again both as the time-out and at the end of the body.
             e.engine->TableOpen(e.database, "C:\\data\\Orders.SK2", false, "ByDate", 3, 0, 1,
                                 6000, c, &stream);
         }},
        {"TableLockAcquire", 0x0510, kCurTimeout, cat({le32(kCur), {0x02}}),
         [](Engine &e) { e.engine->TableLockAcquire(e.cursor, 2); }},
        {"TableLockRelease", 0x0511, kCurTimeout, cat({le32(kCur), {0x02}, {0x00}}),
         [](Engine &e) { e.engine->TableLockRelease(e.cursor, 2); }},
        {"TableIsLocked", 0x0512, kCurTimeout, cat({le32(kCur), {0x01}}),
         [](Engine &e) {
             bool locked;
             e.engine->TableIsLocked(e.cursor, 1, locked);
         }},
        {"TableGetDictionary", 0x0513, kDbTimeout, cat({le32(kDb), s31("Orders")}),
         [](Engine &e) {
             TMemoryStream stream;
             // As with TableOpen, only the bare table name goes out.
             e.engine->TableGetDictionary(e.database, "C:\\data\\Orders.SK2", false, &stream);
         }},
        {"TableBuild", 0x0514, kDbTimeout, cat({le32(kDb), {0x01}, s31("NewTab"), kDict}),
         [](Engine &e) {
             TskDataDictionary d(4096);
             d.ReadFromStream(kDict);
             // The body holds only one flag byte before the name, although the call takes two
             // boolean arguments.
             e.engine->TableBuild(e.database, true, "NewTab", true, d);
         }},
        {"TableDelete", 0x0515, kDbTimeout, cat({le32(kDb), s31("Old")}),
         [](Engine &e) { e.engine->TableDelete(e.database, "Old"); }},
        {"TableRename", 0x0516, kDbTimeout, cat({le32(kDb), s31("Old"), s31("New")}),
         [](Engine &e) { e.engine->TableRename(e.database, "Old", "New"); }},
        {"TableGetRecordCount", 0x0517, kCurTimeout, le32(kCur),
         [](Engine &e) {
             std::uint32_t n;
             e.engine->TableGetRecordCount(e.cursor, n);
         }},
        {"TableEmpty", 0x0518, kDbTimeout, cat({le32(kDb), le32(kCur), s31("People")}),
         [](Engine &e) { e.engine->TableEmpty(e.database, e.cursor, "People"); }},
        {"IndexAdd", 0x0519, kDbTimeout,
         cat({le32(kDb), le32(0), s31("People"), indexDescriptorBytes()}),
         [](Engine &e) { e.engine->IndexAdd(e.database, 0, "People", indexDescriptor()); }},
        {"IndexDrop", 0x051A, kDbTimeout,
         cat({le32(kDb), le32(kCur), s31("People"), s31("ByName"), le32(2)}),
         [](Engine &e) { e.engine->IndexDrop(e.database, e.cursor, "People", "ByName", 2); }},
        {"TableSetAutoInc", 0x051B, kCurTimeout, cat({le32(kCur), le32(500)}),
         [](Engine &e) { e.engine->TableSetAutoInc(e.cursor, 500); }},
        {"TableGetAutoInc", 0x051C, kCurTimeout, le32(kCur),
         [](Engine &e) {
             std::uint32_t v;
             e.engine->TableGetAutoInc(e.cursor, v);
         }},
        {"BlobCreate", 0x0600, kCurTimeout, le32(kCur),
         [](Engine &e) {
             TskBlobNumber b;
             e.engine->BlobCreate(e.cursor, b);
         }},
        {"BlobDelete", 0x0601, kCurTimeout, cat({le32(kCur), kBlobBytes}),
         [](Engine &e) { e.engine->BlobDelete(e.cursor, kBlob); }},
        {"BlobRead", 0x0602, kCurTimeout, cat({le32(kCur), kBlobBytes, le32(100), le32(64000)}),
         [](Engine &e) {
             Bytes buffer(64000);
             std::uint32_t n;
             e.engine->BlobRead(e.cursor, kBlob, 100, 64000, buffer.data(), n);
         }},
        {"BlobGetLength", 0x0603, kCurTimeout, cat({le32(kCur), kBlobBytes}),
         [](Engine &e) {
             std::uint32_t n;
             e.engine->BlobGetLength(e.cursor, kBlob, n);
         }},
        {"BlobTruncate", 0x0604, kCurTimeout, cat({le32(kCur), kBlobBytes, le32(10)}),
         [](Engine &e) { e.engine->BlobTruncate(e.cursor, kBlob, 10); }},
        {"BlobWrite", 0x0605, kCurTimeout,
         cat({le32(kCur), kBlobBytes, le32(7), le32(5), text("hello")}),
         [](Engine &e) { e.engine->BlobWrite(e.cursor, kBlob, 7, 5, "hello"); }},
        {"FileBlobAdd", 0x0607, kCurTimeout, cat({le32(kCur), field("pic.bmp", 256)}),
         [](Engine &e) {
             TskBlobNumber b;
             e.engine->FileBlobAdd(e.cursor, "pic.bmp", b);
         }},
        {"BlobFree", 0x0608, kCurTimeout, cat({le32(kCur), kBlobBytes, {0x01}}),
         [](Engine &e) { e.engine->BlobFree(e.cursor, kBlob, true); }},
        {"CursorSetToBegin", 0x0700, kCurTimeout, le32(kCur),
         [](Engine &e) { e.engine->CursorSetToBegin(e.cursor); }},
        {"CursorSetToEnd", 0x0701, kCurTimeout, le32(kCur),
         [](Engine &e) { e.engine->CursorSetToEnd(e.cursor); }},
        {"CursorClose", 0x0702, kCurTimeout, le32(kCur),
         [](Engine &e) { e.engine->CursorClose(e.cursor); }},
        {"CursorGetBookmark", 0x0703, kCurTimeout, cat({le32(kCur), le32(kB)}),
         [](Engine &e) {
             Bytes bm(kB);
             // The body gives the bookmark size as le32(kB) and no bookmark bytes.
             e.engine->CursorGetBookmark(e.cursor, bm.data());
         }},
        {"CursorSetToBookmark", 0x0704, kCurTimeout, cat({le32(kCur), le32(kB), kBookmark}),
         [](Engine &e) { e.engine->CursorSetToBookmark(e.cursor, kBookmark.data()); }},
        {"CursorSetToKey", 0x0705, kCurTimeout,
         cat({le32(kCur), {0x03, 0x01}, le32(1), le32(0), le32(kK), kKeyBytes}),
         [](Engine &e) { e.engine->CursorSetToKey(e.cursor, 3, true, 1, 0, kKeyBytes.data()); }},
        {"CursorSwitchToIndex", 0x0706, kCurTimeout,
         cat({le32(kCur), s31("ByName"), le32(2), {0x01}}),
         [](Engine &e) { e.engine->CursorSwitchToIndex(e.cursor, "ByName", 2, true); }},
        // Only an end key, given as a record image: L1 = 0, L2 = R.
        {"CursorSetRange", 0x0707, kCurTimeout,
         cat({le32(kCur), {0x00}, le32(0), le32(0), le32(0), {0x00}, le32(1), le32(0), le32(kR),
              {0x01}, kRecord}),
         [](Engine &e) {
             // The start key is absent, so its flag and both counts are 0 and its length field is
             // 0 with no bytes. The end key's counts 1 and 0 and its length kR come before the
             // trailing flag 1 and the record image.
             e.engine->CursorSetRange(e.cursor, false, 0, 0, nullptr, false, 1, 0,
                                      kRecord.data(), true);
         }},
        {"CursorResetRange", 0x0708, kCurTimeout, le32(kCur),
         [](Engine &e) { e.engine->CursorResetRange(e.cursor); }},
        {"CursorCompareBookmarks", 0x0709, kCurTimeout,
         cat({le32(kCur), le32(kB), kBookmark, kBookmark2}),
         [](Engine &e) {
             std::int32_t cmp;
             e.engine->CursorCompareBookmarks(e.cursor, kBookmark.data(), kBookmark2.data(), cmp);
         }},
        {"CursorClone", 0x070A, kCurTimeout, cat({le32(kCur), {0x00}}),
         [](Engine &e) {
             TskCursorID c;
             e.engine->CursorClone(e.cursor, 0, c);
         }},
        {"CursorSetToCursor", 0x070B, kCurTimeout, cat({le32(kCur2), le32(kCur)}),
         [](Engine &e) {
             // The scripted answer makes the clone's identifier kCur2. The body names the clone
             // first and the source cursor second.
             TskCursorID clone = 0;
             e.transport->Script(Answer(le32(kCur2)));
             ASSERT_EQ(e.engine->CursorClone(e.cursor, 0, clone), 0);
             e.engine->CursorSetToCursor(clone, e.cursor);
         }},
        {"CursorSetFilter", 0x070C, kCurTimeout, cat({le32(kCur), le32(250), kFilter}),
         [](Engine &e) { e.engine->CursorSetFilter(e.cursor, kFilter.data(), 250); }},
        // No expression: the 10-byte empty block, 18 bytes in all.
        {"CursorSetFilterNone", 0x070C, kCurTimeout,
         cat({le32(kCur), le32(250), {0x02, 0x00, 0x0A, 0x00, 0, 0, 0, 0, 0, 0}}),
         [](Engine &e) { e.engine->CursorSetFilter(e.cursor, nullptr, 250); }},
        {"CursorOverrideFilter", 0x070D, kCurTimeout, cat({le32(kCur), le32(0), kFilter}),
         [](Engine &e) { e.engine->CursorOverrideFilter(e.cursor, kFilter.data(), 0); }},
        {"CursorRestoreFilter", 0x070E, kCurTimeout, le32(kCur),
         [](Engine &e) { e.engine->CursorRestoreFilter(e.cursor); }},
        {"CursorSetTimeout", 0x070F, 9000, cat({le32(kCur), le32(9000)}),
         [](Engine &e) { e.engine->CursorSetTimeout(e.cursor, 9000); }},
        // Sent through the second cursor, with its time-out.
        {"CursorPairRequest", 0x0710, kCurTimeout, cat({le32(kCur), le32(kCur2), {0x01}}),
         [](Engine &e) {
             TskCursorID clone = 0;
             e.transport->Script(Answer(le32(kCur2)));
             ASSERT_EQ(e.engine->CursorClone(e.cursor, 0, clone), 0);
             e.engine->CursorPairRequest(e.cursor, clone, true);
         }},
        {"RecordGet", 0x0800, kCurTimeout, cat({le32(kCur), le32(kR), le32(kB), {0x01}}),
         [](Engine &e) {
             Bytes r(kR);
             // The body carries both buffer sizes, kR and kB, before the flag byte 1.
             e.engine->RecordGet(e.cursor, 1, r.data());
         }},
        // Without a buffer: R and B are 0.
        {"RecordGetNext", 0x0801, kCurTimeout, cat({le32(kCur), le32(0), le32(0), {0x00}}),
         [](Engine &e) { e.engine->RecordGetNext(e.cursor, 0, nullptr); }},
        {"RecordGetPrior", 0x0802, kCurTimeout, cat({le32(kCur), le32(kR), le32(kB), {0x00}}),
         [](Engine &e) {
             Bytes r(kR);
             e.engine->RecordGetPrior(e.cursor, 0, r.data());
         }},
        {"RecordReleaseLock", 0x0803, kCurTimeout, cat({le32(kCur), {0x01}}),
         [](Engine &e) { e.engine->RecordReleaseLock(e.cursor, true); }},
        {"RecordDelete", 0x0804, kCurTimeout, cat({le32(kCur), le32(kR)}),
         [](Engine &e) {
             Bytes r(kR);
             e.engine->RecordDelete(e.cursor, r.data());
         }},
        {"RecordInsert", 0x0805, kCurTimeout,
         cat({le32(kCur), le32(kR), le32(kB), {0x02}, kRecord}),
         [](Engine &e) { e.engine->RecordInsert(e.cursor, 2, kRecord.data()); }},
        {"RecordModify", 0x0806, kCurTimeout,
         cat({le32(kCur), le32(kR), le32(kB), {0x01}, kRecord}),
         [](Engine &e) { e.engine->RecordModify(e.cursor, kRecord.data(), true); }},
        // Without a record: R zero bytes and the use-current flag.
        {"RecordExtractKey", 0x0807, kCurTimeout, cat({le32(kCur), le32(kK), {0x01}, zeros(kR)}),
         [](Engine &e) {
             Bytes key(kK);
             e.engine->RecordExtractKey(e.cursor, nullptr, key.data());
         }},
        {"RecordGetForKey", 0x0808, kCurTimeout,
         cat({le32(kCur), {0x00}, le32(1), le32(0), le32(kR), le32(kR), le32(kB), kRecord}),
         [](Engine &e) {
             Bytes r(kR);
             // The body holds the flag 0, the counts 1 and 0, then kR twice and kB, followed by
             // the record image; the trailing true argument adds no byte.
             e.engine->RecordGetForKey(e.cursor, false, 1, 0, kRecord.data(), r.data(), true);
         }},
        {"RecordGetBatch", 0x0809, kCurTimeout, cat({le32(kCur), le32(kR), le32(50)}),
         [](Engine &e) {
             Bytes rs(50 * kR);
             std::uint32_t n;
             TskResult err;
             // The record length goes before the count in the body, though the call takes the
             // count first.
             e.engine->RecordGetBatch(e.cursor, 50, kR, n, rs.data(), err);
         }},
        // Record length before the count.
        {"RecordInsertBatch", 0x080A, kCurTimeout,
         cat({le32(kCur), le32(kR), le32(2), kRecord, kRecord}),
         [](Engine &e) {
             Bytes two = cat({kRecord, kRecord});
             TskResult errs[2];
             e.engine->RecordInsertBatch(e.cursor, 2, kR, two.data(), errs);
         }},
        // The count before the bookmark size.
        {"RecordDeleteBatch", 0x080D, kCurTimeout,
         cat({le32(kCur), le32(2), le32(kB), kBookmark, kBookmark2}),
         [](Engine &e) {
             Bytes two = cat({kBookmark, kBookmark2});
             TskResult errs[2];
             e.engine->RecordDeleteBatch(e.cursor, 2, kB, two.data(), errs);
         }},
        {"RecordIsLocked", 0x080E, kCurTimeout, cat({le32(kCur), {0x01}}),
         [](Engine &e) {
             bool locked;
             e.engine->RecordIsLocked(e.cursor, 1, locked);
         }},
        {"SQLAlloc", 0x0900, 6000, cat({le32(kDb), le32(6000)}),
         [](Engine &e) {
             TskSqlStmtID s;
             e.engine->SQLAlloc(e.client, e.database, 6000, s);
         }},
        {"SQLExec", 0x0901, kStmtTimeout, cat({le32(kStmt), {0x00}}),
         [](Engine &e) {
             TskCursorID c;
             TMemoryStream stream;
             e.engine->SQLExec(e.stmt, 0, c, &stream);
         }},
        // The database's time-out for the request, the given one in the body.
        {"SQLExecDirect", 0x0902, kDbTimeout,
         cat({le32(kDb), le32(6000), {0x00}, text("select 1"), {0x00}}),
         [](Engine &e) {
             TskCursorID c;
             TMemoryStream stream;
             e.engine->SQLExecDirect(e.client, e.database, "select 1", 6000, 0, c, &stream);
         }},
        {"SQLFree", 0x0903, kStmtTimeout, le32(kStmt),
         [](Engine &e) { e.engine->SQLFree(e.stmt); }},
        {"SQLPrepare", 0x0904, kStmtTimeout, cat({le32(kStmt), text("select :a"), {0x00}}),
         [](Engine &e) {
             TMemoryStream stream;
             e.engine->SQLPrepare(e.stmt, "select :a", &stream);
         }},
        {"SQLSetParams", 0x0905, kStmtTimeout,
         cat({le32(kStmt), le16(1), le16(1), s31("a"), {0x08, 0x00}, le16(0), le16(4), le32(4),
              le32(42)}),
         [](Engine &e) {
             // The body starts with a 16-bit count of 1, then the descriptor fields: 1, the name
             // "a", 8 as two bytes, 0 and 4. It ends with the data length 4 as le32 and then the
             // data, 42.
             TskSqlParamDesc desc{1, "a", 8, 0, 4};
             Bytes data = le32(42);
             TMemoryStream stream;
             e.engine->SQLSetParams(e.stmt, 1, &desc, data.data(), 4, &stream);
         }},
        {"ServerIsReadOnly", 0x0B00, kClientTimeout, {},
         [](Engine &e) { (void)e.engine->IsReadOnly(); }},
    };
    return rows;
}

// Each test instance is named after its row, so row names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Catalogue, RequestLayoutTest, ::testing::ValuesIn(layoutCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Rows may share a message (0x0401 and 0x070C each appear twice), so the set counts each message
// once. The test fails for any catalogue message that has no row.
TEST(RequestLayoutTable, CoversEveryMessageOfTheCatalogue)
{
    std::set<std::uint32_t> covered;
    for (const LayoutCase &c : layoutCases())
        covered.insert(c.msgID);
    for (std::uint32_t id : CatalogueMessageIDs())
        EXPECT_TRUE(covered.count(id)) << MessageName(id);
}

// ---------------------------------------------------------------------------------------------
// Replies

struct ReplyCase {
    const char *name;
    Bytes reply;
    // expected is the result run must return. Every refused reply in the table expects 9986.
    TskResult expected;
    // Runs the operation (its reply already scripted) and checks what it read; Result is the
    // operation's result.
    std::function<TskResult(Engine &)> run;
    std::function<void(Engine &)> check;
};

void PrintTo(const ReplyCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReplyDecodeTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyDecodeTest, ReadsTheReplyOrRefusesIt)
{
    const ReplyCase &c = GetParam();
    Engine e;
    e.OpenAll();
    // The reply is scripted before run, so the operation's one request receives exactly these
    // bytes.
    e.transport->Script(Answer(c.reply));
    EXPECT_EQ(c.run(e), c.expected);
    // check may be null, as it is for InsertBatchShort, where only the result is compared.
    if (c.check)
        c.check(e);
}

// Filled by the operations of the reply rows; a row's check reads them.
struct Outputs {
    // Each buffer is filled with 0xEE, and 8 bytes of that fill sit past the part the operation
    // may write. A byte changed there shows the decoder wrote past the end; an all-0xEE buffer
    // shows a refused reply wrote nothing.
    Bytes record = Bytes(kR + 8, 0xEE); // R bytes and a guard the reply must never reach
    Bytes bookmark = Bytes(kB + 8, 0xEE);
    Bytes key = Bytes(kK + 8, 0xEE);
    Bytes blob = Bytes(16, 0xEE);
    // These sentinels differ from any value a row expects, so an output that the reply never set
    // is noticed.
    std::uint32_t count = 0xDEAD;
    TskResult error = 0x1234;
    TskResult errors[3] = {-1, -1, -1};
    std::vector<TskAliasEntry> aliases;
    std::vector<std::string> tables;
    TskRebuildStatus status;
    bool present = false;
    // DatabaseIDShort and DatabaseIDLong check that this value is still in place after a refused
    // open.
    TskDatabaseID database = 0xFFFF;
    double dateTime = 0;
};
// One global shared by all rows. Each run lambda resets it before calling the engine, so a row
// cannot see an earlier row's outputs.
Outputs out;

// Returns true when every byte from index from to the end is still 0xEE. A from of 0 checks that
// nothing was written at all.
bool Guarded(const Bytes &buffer, std::size_t from)
{
    for (std::size_t i = from; i < buffer.size(); ++i)
        if (buffer[i] != 0xEE)
            return false;
    return true;
}

std::vector<ReplyCase> replyCases()
{
    auto recordRead = [](Engine &e) {
        out = Outputs{};
        return e.engine->RecordGetNext(e.cursor, 0, out.record.data());
    };
    auto bookmark = [](Engine &e) {
        out = Outputs{};
        return e.engine->CursorGetBookmark(e.cursor, out.bookmark.data());
    };
    auto blobRead = [](Engine &e) {
        out = Outputs{};
        // The read asks for 4 bytes from offset 0 into a 16-byte buffer, so a reply count above 4
        // is refused.
        return e.engine->BlobRead(e.cursor, kBlob, 0, 4, out.blob.data(), out.count);
    };
    auto batch = [](Engine &e) {
        out = Outputs{};
        // Room for three records plus the 8-byte guard, because the batch asks for 3.
        out.record.assign(3 * kR + 8, 0xEE);
        return e.engine->RecordGetBatch(e.cursor, 3, kR, out.count, out.record.data(), out.error);
    };
    auto insertBatch = [](Engine &e) {
        out = Outputs{};
        // Three records, so the engine fills three error slots.
        Bytes three = cat({kRecord, kRecord, kRecord});
        return e.engine->RecordInsertBatch(e.cursor, 3, kR, three.data(), out.errors);
    };
    auto aliases = [](Engine &e) {
        out = Outputs{};
        return e.engine->AliasGetList(out.aliases, e.client);
    };
    auto status = [](Engine &e) {
        out = Outputs{};
        return e.engine->RebuildGetStatus(5, e.client, out.present, out.status);
    };
    auto openDb = [](Engine &e) {
        out = Outputs{};
        return e.engine->DatabaseOpenByAlias(e.client, "X", 1, 1, 100, out.database);
    };
    auto key = [](Engine &e) {
        out = Outputs{};
        return e.engine->RecordExtractKey(e.cursor, nullptr, out.key.data());
    };
    // 4 + 16 + 4 + 4 + 1 = 29 bytes, with 75 at offset 20. StatusPresent adds a 30th byte, 0x01,
    // while StatusShort stops at 29 and is refused.
    const Bytes statusBytes = cat({le32(0), zeros(16), le32(75), zeros(4), {0x01}}); // 29 bytes
    return {
        {"RecordExact", kRecord, 0, recordRead,
         [](Engine &) {
             EXPECT_EQ(Bytes(out.record.begin(), out.record.begin() + kR), kRecord);
             EXPECT_TRUE(Guarded(out.record, kR));
         }},
        // A server that appends the bookmark: only the R record bytes reach the buffer.
        {"RecordWithBookmark", cat({kRecord, kBookmark}), 0, recordRead,
         [](Engine &) {
             EXPECT_EQ(Bytes(out.record.begin(), out.record.begin() + kR), kRecord);
             EXPECT_TRUE(Guarded(out.record, kR));
         }},
        {"RecordShort", fill(kR - 1, 1), 9986, recordRead,
         [](Engine &) { EXPECT_TRUE(Guarded(out.record, 0)); }},
        {"RecordLong", fill(kR + kB + 1, 1), 9986, recordRead,
         [](Engine &) { EXPECT_TRUE(Guarded(out.record, 0)); }},
        {"BookmarkExact", kBookmark, 0, bookmark,
         [](Engine &) {
             EXPECT_EQ(Bytes(out.bookmark.begin(), out.bookmark.begin() + kB), kBookmark);
             EXPECT_TRUE(Guarded(out.bookmark, kB));
         }},
        {"BookmarkShort", fill(kB - 1, 1), 9986, bookmark,
         [](Engine &) { EXPECT_TRUE(Guarded(out.bookmark, 0)); }},
        {"BookmarkLong", fill(kB + 1, 1), 9986, bookmark,
         [](Engine &) { EXPECT_TRUE(Guarded(out.bookmark, 0)); }},
        {"KeyExact", kKeyBytes, 0, key,
         [](Engine &) {
             EXPECT_EQ(Bytes(out.key.begin(), out.key.begin() + kK), kKeyBytes);
             EXPECT_TRUE(Guarded(out.key, kK));
         }},
        {"KeyLong", fill(kK + 1, 1), 9986, key, [](Engine &) { EXPECT_TRUE(Guarded(out.key, 0)); }},
        {"BlobThree", cat({le32(3), {7, 8, 9}}), 0, blobRead,
         [](Engine &) {
             EXPECT_EQ(out.count, 3u);
             EXPECT_EQ(Bytes(out.blob.begin(), out.blob.begin() + 3), (Bytes{7, 8, 9}));
             EXPECT_TRUE(Guarded(out.blob, 3));
         }},
        // More than asked for, or a count the bytes do not back: refused, nothing read.
        {"BlobMoreThanAsked", cat({le32(5), {1, 2, 3, 4, 5}}), 9986, blobRead,
         [](Engine &) {
             EXPECT_EQ(out.count, 0u);
             EXPECT_TRUE(Guarded(out.blob, 0));
         }},
        {"BlobCountOverstated", cat({le32(4), {1, 2}}), 9986, blobRead,
         [](Engine &) { EXPECT_EQ(out.count, 0u); }},
        {"BatchTwo", cat({le32(2), le32(0x2202), kRecord, kRecord}), 0, batch,
         [](Engine &) {
             EXPECT_EQ(out.count, 2u);
             EXPECT_EQ(out.error, 0x2202);
             EXPECT_EQ(Bytes(out.record.begin(), out.record.begin() + 2 * kR),
                       cat({kRecord, kRecord}));
             EXPECT_TRUE(Guarded(out.record, 2 * kR));
         }},
        {"BatchMoreThanWanted", cat({le32(4), le32(0), fill(4 * kR, 1)}), 9986, batch,
         [](Engine &) {
             EXPECT_EQ(out.count, 0u);
             EXPECT_TRUE(Guarded(out.record, 0));
         }},
        {"BatchCountOverstated", cat({le32(2), le32(0), kRecord}), 9986, batch,
         [](Engine &) { EXPECT_EQ(out.count, 0u); }},
        // The second record's code is the operation's result although the message succeeded.
        {"InsertBatchSecondFails", cat({le32(0), le32(0x2206), le32(0x2207)}), 0x2206, insertBatch,
         [](Engine &) {
             EXPECT_EQ(out.errors[0], 0);
             EXPECT_EQ(out.errors[1], 0x2206);
             EXPECT_EQ(out.errors[2], 0x2207);
         }},
        {"InsertBatchShort", cat({le32(0), le32(0)}), 9986, insertBatch, nullptr},
        // 507 bytes: two whole entries, the three bytes beyond ignored.
        {"AliasTwo",
         cat({s31("Main"), s219("/srv/main"), s31("Demo"), s219("/srv/demo"), {1, 2, 3}}), 0,
         aliases,
         [](Engine &) {
             ASSERT_EQ(out.aliases.size(), 2u);
             EXPECT_EQ(out.aliases[1].Name, "Demo");
             EXPECT_EQ(out.aliases[1].Path, "/srv/demo");
         }},
        {"StatusPresent", cat({statusBytes, {0x01}}), 0, status,
         [](Engine &) {
             EXPECT_TRUE(out.present);
             EXPECT_EQ(out.status.PercentDone, 75u);
             EXPECT_EQ(out.status.Finished, 1);
         }},
        {"StatusShort", statusBytes, 9986, status, [](Engine &) { EXPECT_FALSE(out.present); }},
        {"DatabaseID", le32(0x0D0E0F10), 0, openDb,
         [](Engine &e) {
             // out.database is a handle, not the server's identifier, so the check finds the proxy
             // through it and compares the identifier it holds.
             TSKProxyDatabase *db;
             ASSERT_EQ(e.engine->CheckDatabaseHandle(out.database, db), 0);
             EXPECT_EQ(db->DatabaseID(), 0x0D0E0F10u);
         }},
        // A short or long identifier creates nothing and leaves the caller's handle alone.
        {"DatabaseIDShort",
         {1, 2, 3},
         9986,
         openDb,
         [](Engine &) { EXPECT_EQ(out.database, 0xFFFFu); }},
        {"DatabaseIDLong",
         {1, 2, 3, 4, 5},
         9986,
         openDb,
         [](Engine &) { EXPECT_EQ(out.database, 0xFFFFu); }},
        {"DateTime",
         {0x00, 0x00, 0x00, 0x00, 0x80, 0x9D, 0xE5, 0x40},
         0,
         [](Engine &e) {
             out = Outputs{};
             return e.engine->GetServerDateTime(out.dateTime);
         },
         [](Engine &) { EXPECT_DOUBLE_EQ(out.dateTime, 44268.0); }},
    };
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyDecodeTest, ::testing::ValuesIn(replyCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReplyDecode, TableOpenReadsTheCursorItsDictionaryAndItsIndex)
{
    Engine e;
    // Login and OpenDatabase rather than OpenAll, so that this test's TableOpen makes the only
    // cursor.
    ASSERT_EQ(e.Login(), 0);
    ASSERT_EQ(e.OpenDatabase(), 0);
    TskCursorID cursor = 0;
    // The reply holds the cursor identifier, the dictionary bytes and the index number 0, in that
    // order.
    e.transport->Script(Answer(cat({le32(kCur), kDict, le32(0)})));
    TMemoryStream stream;
    ASSERT_EQ(e.engine->TableOpen(e.database, "People", false, "", 0, 1, 1, 100, cursor, &stream),
              0);
    TSKProxyCursor *proxy;
    ASSERT_EQ(e.engine->CheckCursorHandle(cursor, proxy), 0);
    EXPECT_EQ(proxy->CursorID(), kCur);
    // The reply carries no separate lengths, yet the proxy must report kR and kB.
    EXPECT_EQ(proxy->RecordLength(), kR);
    EXPECT_EQ(proxy->BookmarkSize(), kB);
    EXPECT_EQ(proxy->Dictionary().FieldName(0), "ID");
    EXPECT_EQ(proxy->IndexNumber(), 0);
    std::uint32_t size = 0;
    EXPECT_EQ(e.engine->CursorGetBookmarkSize(cursor, size), 0);
    EXPECT_EQ(size, kB);
    // The caller's stream holds the whole reply from its start.
    EXPECT_EQ(Bytes(stream.Bytes().begin(), stream.Bytes().end()),
              cat({le32(kCur), kDict, le32(0)}));
}

struct BadOpenCase {
    const char *name;
    Bytes reply;
};

void PrintTo(const BadOpenCase &c, std::ostream *os)
{
    *os << c.name;
}

class BadTableOpenReply : public ::testing::TestWithParam<BadOpenCase> {};

// The server opened a cursor, but its reply cannot be read: no proxy is made, and the server's
// cursor is closed again rather than left open with nobody to close it.
TEST_P(BadTableOpenReply, ClosesTheServersCursorAndMakesNoProxy)
{
    Engine e;
    ASSERT_EQ(e.Login(), 0);
    ASSERT_EQ(e.OpenDatabase(), 0);
    // A snapshot of the live handle count, which must be the same after the failed open.
    const std::int32_t handles = TskProxyHandles::LiveCount();
    // Clearing the captured requests means the expected count of 2 is exactly the TableOpen and
    // the CursorClose that follows it.
    e.transport->Sent.clear();
    e.transport->Script(Answer(GetParam().reply));
    // A sentinel that the failed open must leave as it is.
    TskCursorID cursor = 0xAAAA;
    TMemoryStream stream;
    EXPECT_EQ(e.engine->TableOpen(e.database, "People", false, "", 0, 1, 1, 100, cursor, &stream),
              9986);
    EXPECT_EQ(cursor, 0xAAAAu);
    EXPECT_EQ(TskProxyHandles::LiveCount(), handles);
    ASSERT_EQ(e.SentCount(), 2u);
    EXPECT_EQ(e.Last().MsgID, sknmCursorClose);
    EXPECT_EQ(e.Last().Body, le32(kCur));
}

// The four replies cut the dictionary 3 bytes short, drop the index number, give index 5, and add
// one byte after a valid reply. Each must make the engine close kCur.
INSTANTIATE_TEST_SUITE_P(
    Replies, BadTableOpenReply,
    ::testing::Values(BadOpenCase{"truncatedDictionary",
                                  cat({le32(kCur), Bytes(kDict.begin(), kDict.end() - 3)})},
                      BadOpenCase{"noIndexNumber", cat({le32(kCur), kDict})},
                      BadOpenCase{"indexOutOfRange", cat({le32(kCur), kDict, le32(5)})},
                      BadOpenCase{"trailingBytes", cat({le32(kCur), kDict, le32(0), {0}})}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

// The bodies of the server messages: every request against golden bytes written from the
// layouts (and read back as the server reads it), every reply shape decoded from golden bytes
// with its short and over-long forms refused, and the rules the layouts alone do not show.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "skerry_units.h"
#include "sklldict.h"
#include "skmsgcat.h"
#include "skunits.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in the order given.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Lays out a 32-bit value low byte first. For example, le32(0x0A0B0C0D) gives 0D 0C 0B 0A, which
// are the bytes of kDbBytes.
Bytes le32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Lays out a 16-bit value low byte first.
Bytes le16(std::uint16_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

Bytes zeros(std::size_t n)
{
    return Bytes(n, 0);
}

// Gives the raw characters only, with no length byte and no terminator. Callers add those where a
// layout needs them.
Bytes text(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

// A fixed name field: length byte, the characters, zeros to the field's size.
Bytes field(std::string_view s, std::size_t size)
{
    // Builds a fixed-size text field: a length byte, the characters, then zero padding. The string
    // must fit in size - 1 bytes.
    Bytes f(size, 0);
    f[0] = static_cast<std::uint8_t>(s.size());
    std::copy(s.begin(), s.end(), f.begin() + 1);
    return f;
}

// A 32-byte field, which holds a length byte and up to 31 characters.
Bytes s31(std::string_view s)
{
    return field(s, 32);
}

// A 220-byte field, which holds a length byte and up to 219 characters.
Bytes s219(std::string_view s)
{
    return field(s, 220);
}

// Identifiers with four different bytes, so a field in the wrong place or order shows.
constexpr std::uint32_t kDb = 0x0A0B0C0D;
constexpr std::uint32_t kCur = 0x11223344;
constexpr std::uint32_t kCur2 = 0x55667788;
constexpr std::uint32_t kStmt = 0x01020304;
const Bytes kDbBytes = {0x0D, 0x0C, 0x0B, 0x0A};
const Bytes kCurBytes = {0x44, 0x33, 0x22, 0x11};
const Bytes kCur2Bytes = {0x88, 0x77, 0x66, 0x55};
const Bytes kStmtBytes = {0x04, 0x03, 0x02, 0x01};
// Two 32-bit words, each laid out little-endian in turn, as kBlobBytes shows.
const TskBlobNumber kBlob{{0x01020304, 0x0A0B0C0D}};
const Bytes kBlobBytes = {0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A};

// One file, one Int32 field ID, FieldsLength 4, only index 0: the dictionary stream's
// documented 57-byte example.
const Bytes kDict = cat({{0x08},
                         {0x02, 0x01},
                         {0x06, 0x12},
                         text("Data/DataDict File"),
                         {0x06, 0x03, 0x53, 0x4B, 0x32},
                         {0x03, 0x00, 0x10},
                         {0x02, 0x00},
                         {0x02, 0x01},
                         {0x06, 0x02, 0x49, 0x44},
                         {0x06, 0x00},
                         {0x02, 0x0A},
                         {0x02, 0x00},
                         {0x02, 0x00},
                         {0x02, 0x04},
                         {0x02, 0x08},
                         {0x08},
                         {0x08},
                         {0x02, 0x04},
                         {0x02, 0x01}});

// Index descriptor of 691 bytes: Number 2, Name "ByName", Desc "by name", FileNumber 0,
// KeyLength 20, one key field (field 1), no helpers, no duplicates, ascending, case-sensitive.
Bytes indexDescriptor(std::int32_t fieldCount = 1)
{
    // The pieces add up to 4 + 32 + 64 + 4 + 4 + 4 + 4 + 60 + 512 + 3 = 691. The field ID 1 and
    // the 60 zero bytes make 16 four-byte key-field slots. The count is a parameter so tests can
    // give 17 or -1 while the rest stays valid.
    return cat({le32(2),
                field("ByName", 32),
                field("by name", 64),
                le32(0),
                le32(20),
                le32(static_cast<std::uint32_t>(fieldCount)),
                le32(1),
                zeros(60),
                zeros(512),
                {0x00, 0x01, 0x00}});
}

TskIndexDescriptorBytes descriptorArray(const Bytes &bytes)
{
    // Copies into a zero-initialised fixed array, so any bytes past the input stay 0. The input
    // must not be longer than the array.
    TskIndexDescriptorBytes array{};
    std::copy(bytes.begin(), bytes.end(), array.begin());
    return array;
}

const Bytes kRecord = {0x01, 0x02, 0x03, 0x04, 0x05};         // R = 5
const Bytes kTwoRecords = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};    // 2 x 5
const Bytes kKey = {0xA1, 0xA2, 0xA3};                        // K = 3
const Bytes kBookmark = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6}; // B = 6
const Bytes kBookmark2 = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};
const Bytes kTwoBookmarks = cat({kBookmark, kBookmark2});
// The 16-bit word at offset 2 is 12, the filter block's own size. A later test changes it to make
// the two disagree.
const Bytes kFilter = {0x02, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x09, 0x09, 0x09};
const Bytes kHello = text("hello");
// Six data bytes, which the two parameters in requestRows cover exactly: 4 bytes from offset 0 and
// 2 bytes from offset 4.
const Bytes kParamData = {0x2A, 0x00, 0x00, 0x00, 0x61, 0x62};
const Bytes kOpaque = {0xDE, 0xAD, 0xBE, 0xEF};

// ---------------------------------------------------------------------------------------------
// Requests

struct RequestRow {
    std::uint32_t msgID;
    Bytes golden;
    std::function<TskResult(TskMessageBody &)> encode;
    // Decodes Golden the way a server does and compares with the struct the row encoded.
    std::function<bool(std::span<const std::uint8_t>)> decodesBack;
};

template <std::uint32_t Id, class Request> RequestRow requestRow(Request request, Bytes golden)
{
    // Ties the row's struct to the message ID's layout at compile time, so a row cannot pair an ID
    // with the wrong request type.
    static_assert(std::is_same_v<Request, typename TskMessageLayout<Id>::Request>);
    // Both lambdas hold a copy of the request, so the row stays usable after requestRow returns.
    return RequestRow{Id, std::move(golden),
                      [request](TskMessageBody &body) { return EncodeRequest(request, body); },
                      [request](std::span<const std::uint8_t> body) {
                          Request decoded;
                          // Both checks are needed: decoding must report 0 and also give back
                          // exactly the struct that was encoded.
                          return DecodeRequest(body, decoded) == 0 && decoded == request;
                      }};
}

std::vector<RequestRow> requestRows()
{
    // Each descriptor gives number, name, type, offset and length, matching the order in the
    // golden bytes. There, each is written as le16 number, a 32-byte name, two type bytes, le16
    // offset and le16 length, after a le16 count and before a le32 data length.
    TskSQLSetParamsRequest params;
    params.StmtID = kStmt;
    params.Params = {{1, "P1", 8, 0, 4}, {2, "P2", 1, 4, 2}};
    params.Data = kParamData;

    // One row per catalogue message. A later test requires every message ID to appear exactly
    // once. Goldens with fields of four distinct bytes show any field written in the wrong place
    // or order.
    return {
        requestRow<sknmGetServerDateTime>(TskNoBody{}, {}),
        requestRow<sknmClientSetTimeout>(TskTimeoutRequest{10000}, {0x10, 0x27, 0x00, 0x00}),
        requestRow<sknmDatabaseOpenByAlias>(
            TskDatabaseOpenByAliasRequest{"DBDEMOS", 1, 1, 5000},
            cat({s31("DBDEMOS"), {0x01, 0x01}, {0x88, 0x13, 0x00, 0x00}})),
        requestRow<sknmDatabaseClose>(TskDatabaseRequest{kDb}, kDbBytes),
        requestRow<sknmAliasGetList>(TskNoBody{}, {}),
        requestRow<sknmTableGetList>(TskTableGetListRequest{kDb, ""},
                                     cat({kDbBytes, field("", 36)})),
        requestRow<sknmAliasAdd>(TskAliasPathRequest{"Sales", "C:\\DATA\\SALES"},
                                 cat({s31("Sales"), s219("C:\\DATA\\SALES")})),
        requestRow<sknmDatabaseOpenByPath>(
            TskDatabaseOpenByPathRequest{"C:\\DATA", 0, 0, -1},
            cat({s219("C:\\DATA"), {0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF}})),
        requestRow<sknmAliasDelete>(TskAliasDeleteRequest{"Old"}, s31("Old")),
        requestRow<sknmAliasSetPath>(TskAliasPathRequest{"Sales", "D:\\X"},
                                     cat({s31("Sales"), s219("D:\\X")})),
        requestRow<sknmDatabaseSetTimeout>(TskDatabaseTimeoutRequest{kDb, 30000},
                                           cat({kDbBytes, {0x30, 0x75, 0x00, 0x00}})),
        requestRow<sknmDatabaseQueryValue>(TskDatabaseRequest{kDb}, kDbBytes),
        requestRow<sknmAliasModify>(TskAliasModifyRequest{0x0102, "A", "B", "P"},
                                    cat({{0x02, 0x01, 0x00, 0x00}, s31("A"), s31("B"), s219("P")})),
        requestRow<sknmAliasGetPath>(TskAliasRequest{"Sales"}, s31("Sales")),
        requestRow<sknmTableExists>(TskTableNameRequest{kDb, "CUSTOMER"},
                                    cat({kDbBytes, s31("CUSTOMER")})),
        requestRow<sknmTableLockedExclusive>(TskTableNameRequest{kDb, "ORDERS"},
                                             cat({kDbBytes, s31("ORDERS")})),
        requestRow<sknmSessionAdd>(TskTimeoutRequest{-1}, {0xFF, 0xFF, 0xFF, 0xFF}),
        requestRow<sknmSessionRemove>(TskSessionRequest{3}, {0x03, 0x00, 0x00, 0x00}),
        requestRow<sknmSessionSetCurrent>(TskSessionRequest{0x0304}, {0x04, 0x03, 0x00, 0x00}),
        requestRow<sknmSessionSetTimeout>(TskSessionTimeoutRequest{3, 2000},
                                          {0x03, 0x00, 0x00, 0x00, 0xD0, 0x07, 0x00, 0x00}),
        requestRow<sknmIndexRebuild>(TskIndexRebuildRequest{kDb, "CUSTOMER", "ByName", 2},
                                     cat({kDbBytes, s31("CUSTOMER"), s31("ByName"), le32(2)})),
        requestRow<sknmTablePack>(TskTableNameRequest{kDb, "CUSTOMER"},
                                  cat({kDbBytes, s31("CUSTOMER")})),
        requestRow<sknmTableRestructure>(
            TskTableRestructureRequest{kDb, "CUSTOMER", kDict, {"ID", "Name"}},
            cat({kDbBytes,
                 s31("CUSTOMER"),
                 kDict,
                 {0x02},
                 text("ID"),
                 {0x04},
                 text("Name"),
                 {0x00}})),
        requestRow<sknmRebuildGetStatus>(TskRebuildStatusRequest{9}, le32(9)),
        requestRow<sknmTransactionStart>(TskTransactionStartRequest{kDb, true},
                                         cat({kDbBytes, {0x01}})),
        requestRow<sknmTransactionEnd>(TskTransactionEndRequest{kDb, false},
                                       cat({kDbBytes, {0x00}})),
        requestRow<sknmTableOpen>(TskTableOpenRequest{kDb, "CUSTOMER", "ByName", 2, 1, 1, 10000},
                                  cat({kDbBytes,
                                       s31("CUSTOMER"),
                                       s31("ByName"),
                                       le32(2),
                                       {0x01, 0x01},
                                       {0x10, 0x27, 0x00, 0x00}})),
        requestRow<sknmTableLockAcquire>(TskCursorLockRequest{kCur, 2}, cat({kCurBytes, {0x02}})),
        requestRow<sknmTableLockRelease>(TskTableLockReleaseRequest{kCur, 2},
                                         cat({kCurBytes, {0x02, 0x00}})),
        requestRow<sknmTableIsLocked>(TskCursorLockRequest{kCur, 1}, cat({kCurBytes, {0x01}})),
        requestRow<sknmTableGetDictionary>(TskTableNameRequest{kDb, "CUSTOMER"},
                                           cat({kDbBytes, s31("CUSTOMER")})),
        requestRow<sknmTableBuild>(TskTableBuildRequest{kDb, true, "NEWTAB", kDict},
                                   cat({kDbBytes, {0x01}, s31("NEWTAB"), kDict})),
        requestRow<sknmTableDelete>(TskTableDeleteRequest{kDb, "OLDTAB"},
                                    cat({kDbBytes, s31("OLDTAB")})),
        requestRow<sknmTableRename>(TskTableRenameRequest{kDb, "A", "B"},
                                    cat({kDbBytes, s31("A"), s31("B")})),
        requestRow<sknmTableGetRecordCount>(TskCursorRequest{kCur}, kCurBytes),
        requestRow<sknmTableEmpty>(TskTableEmptyRequest{kDb, 0, "T"},
                                   cat({kDbBytes, zeros(4), s31("T")})),
        requestRow<sknmIndexAdd>(
            TskIndexAddRequest{kDb, kCur, "T", descriptorArray(indexDescriptor())},
            cat({kDbBytes, kCurBytes, s31("T"), indexDescriptor()})),
        requestRow<sknmIndexDrop>(TskIndexDropRequest{kDb, 0, "T", "ByName", 2},
                                  cat({kDbBytes, zeros(4), s31("T"), s31("ByName"), le32(2)})),
        requestRow<sknmTableSetAutoInc>(TskTableSetAutoIncRequest{kCur, 1000},
                                        cat({kCurBytes, {0xE8, 0x03, 0x00, 0x00}})),
        requestRow<sknmTableGetAutoInc>(TskCursorRequest{kCur}, kCurBytes),
        requestRow<sknmBlobCreate>(TskCursorRequest{kCur}, kCurBytes),
        requestRow<sknmBlobDelete>(TskBlobRequest{kCur, kBlob}, cat({kCurBytes, kBlobBytes})),
        requestRow<sknmBlobRead>(
            TskBlobReadRequest{kCur, kBlob, 64000, 64000},
            cat({kCurBytes, kBlobBytes, {0x00, 0xFA, 0x00, 0x00}, {0x00, 0xFA, 0x00, 0x00}})),
        requestRow<sknmBlobGetLength>(TskBlobRequest{kCur, kBlob}, cat({kCurBytes, kBlobBytes})),
        requestRow<sknmBlobTruncate>(TskBlobTruncateRequest{kCur, kBlob, 10},
                                     cat({kCurBytes, kBlobBytes, le32(10)})),
        requestRow<sknmBlobWrite>(TskBlobWriteRequest{kCur, kBlob, 7, kHello},
                                  cat({kCurBytes, kBlobBytes, le32(7), le32(5), kHello})),
        requestRow<sknmFileBlobAdd>(TskFileBlobAddRequest{kCur, "C:\\PIC.JPG"},
                                    cat({kCurBytes, field("C:\\PIC.JPG", 256)})),
        requestRow<sknmBlobFree>(TskBlobFreeRequest{kCur, kBlob, true},
                                 cat({kCurBytes, kBlobBytes, {0x01}})),
        requestRow<sknmCursorSetToBegin>(TskCursorRequest{kCur}, kCurBytes),
        requestRow<sknmCursorSetToEnd>(TskCursorRequest{kCur}, kCurBytes),
        requestRow<sknmCursorClose>(TskCursorRequest{kCur}, kCurBytes),
        requestRow<sknmCursorGetBookmark>(TskCursorGetBookmarkRequest{kCur, 6},
                                          cat({kCurBytes, le32(6)})),
        requestRow<sknmCursorSetToBookmark>(TskCursorSetToBookmarkRequest{kCur, kBookmark},
                                            cat({kCurBytes, le32(6), kBookmark})),
        requestRow<sknmCursorSetToKey>(
            TskCursorSetToKeyRequest{kCur, 1, true, 2, 0, kKey},
            cat({kCurBytes, {0x01, 0x01}, le32(2), le32(0), le32(3), kKey})),
        requestRow<sknmCursorSwitchToIndex>(TskCursorSwitchToIndexRequest{kCur, "ByName", 2, true},
                                            cat({kCurBytes, s31("ByName"), le32(2), {0x01}})),
        // Only an end key: L1 = 0 and key 2 right after the 31-byte head.
        requestRow<sknmCursorSetRange>(
            TskCursorSetRangeRequest{kCur, true, 0, 0, {}, false, 1, 2, kKey, true}, cat({kCurBytes,
                                                                                          {0x01},
                                                                                          le32(0),
                                                                                          le32(0),
                                                                                          le32(0),
                                                                                          {0x00},
                                                                                          le32(1),
                                                                                          le32(2),
                                                                                          le32(3),
                                                                                          {0x01},
                                                                                          kKey})),
        requestRow<sknmCursorResetRange>(TskCursorRequest{kCur}, kCurBytes),
        requestRow<sknmCursorCompareBookmarks>(
            TskCursorCompareBookmarksRequest{kCur, kBookmark, kBookmark2},
            cat({kCurBytes, le32(6), kBookmark, kBookmark2})),
        requestRow<sknmCursorClone>(TskCursorCloneRequest{kCur, 0}, cat({kCurBytes, {0x00}})),
        requestRow<sknmCursorSetToCursor>(TskCursorSetToCursorRequest{kCur, kCur2},
                                          cat({kCurBytes, kCur2Bytes})),
        // No expression: the 10-byte empty block, 18 bytes in all.
        requestRow<sknmCursorSetFilter>(
            TskCursorFilterRequest{kCur, 500, {}},
            cat({kCurBytes, {0xF4, 0x01, 0x00, 0x00}, {0x02, 0x00, 0x0A, 0x00, 0, 0, 0, 0, 0, 0}})),
        requestRow<sknmCursorOverrideFilter>(TskCursorFilterRequest{kCur, 0, kFilter},
                                             cat({kCurBytes, zeros(4), kFilter})),
        requestRow<sknmCursorRestoreFilter>(TskCursorRequest{kCur}, kCurBytes),
        requestRow<sknmCursorSetTimeout>(TskCursorTimeoutRequest{kCur, 15000},
                                         cat({kCurBytes, {0x98, 0x3A, 0x00, 0x00}})),
        requestRow<sknmCursorPairRequest>(TskCursorPairRequest{kCur, kCur2, true},
                                          cat({kCurBytes, kCur2Bytes, {0x01}})),
        requestRow<sknmRecordGet>(TskRecordReadRequest{kCur, 5, 6, 1},
                                  cat({kCurBytes, le32(5), le32(6), {0x01}})),
        // Without a buffer: R = 0 and B = 0.
        requestRow<sknmRecordGetNext>(TskRecordReadRequest{kCur, 0, 0, 0},
                                      cat({kCurBytes, zeros(8), {0x00}})),
        requestRow<sknmRecordGetPrior>(TskRecordReadRequest{kCur, 5, 6, 0},
                                       cat({kCurBytes, le32(5), le32(6), {0x00}})),
        requestRow<sknmRecordReleaseLock>(TskRecordReleaseLockRequest{kCur, true},
                                          cat({kCurBytes, {0x01}})),
        requestRow<sknmRecordDelete>(TskRecordDeleteRequest{kCur, 5}, cat({kCurBytes, le32(5)})),
        requestRow<sknmRecordInsert>(TskRecordInsertRequest{kCur, 6, 1, kRecord},
                                     cat({kCurBytes, le32(5), le32(6), {0x01}, kRecord})),
        requestRow<sknmRecordModify>(TskRecordModifyRequest{kCur, 6, true, kRecord},
                                     cat({kCurBytes, le32(5), le32(6), {0x01}, kRecord})),
        // Without a record: the use-current flag and R zero bytes.
        requestRow<sknmRecordExtractKey>(TskRecordExtractKeyRequest{kCur, 3, true, 5, {}},
                                         cat({kCurBytes, le32(3), {0x01}, zeros(5)})),
        requestRow<sknmRecordGetForKey>(
            TskRecordGetForKeyRequest{kCur, false, 1, 0, 5, 6, kRecord},
            cat({kCurBytes, {0x00}, le32(1), le32(0), le32(5), le32(5), le32(6), kRecord})),
        requestRow<sknmRecordGetBatch>(TskRecordGetBatchRequest{kCur, 5, 100},
                                       cat({kCurBytes, le32(5), le32(100)})),
        // Record length before count ...
        requestRow<sknmRecordInsertBatch>(TskRecordInsertBatchRequest{kCur, 5, 2, kTwoRecords},
                                          cat({kCurBytes, le32(5), le32(2), kTwoRecords})),
        // ... count before bookmark size.
        requestRow<sknmRecordDeleteBatch>(TskRecordDeleteBatchRequest{kCur, 2, 6, kTwoBookmarks},
                                          cat({kCurBytes, le32(2), le32(6), kTwoBookmarks})),
        requestRow<sknmRecordIsLocked>(TskCursorLockRequest{kCur, 1}, cat({kCurBytes, {0x01}})),
        requestRow<sknmSQLAlloc>(TskDatabaseTimeoutRequest{kDb, 10000},
                                 cat({kDbBytes, {0x10, 0x27, 0x00, 0x00}})),
        requestRow<sknmSQLExec>(TskSQLExecRequest{kStmt, 0}, cat({kStmtBytes, {0x00}})),
        requestRow<sknmSQLExecDirect>(
            TskSQLExecDirectRequest{kDb, 10000, 0, "SELECT * FROM T"},
            cat({kDbBytes, {0x10, 0x27, 0x00, 0x00}, {0x00}, text("SELECT * FROM T"), {0x00}})),
        requestRow<sknmSQLFree>(TskStmtRequest{kStmt}, kStmtBytes),
        requestRow<sknmSQLPrepare>(TskSQLPrepareRequest{kStmt, "SELECT 1"},
                                   cat({kStmtBytes, text("SELECT 1"), {0x00}})),
        requestRow<sknmSQLSetParams>(params, cat({kStmtBytes,
                                                  le16(2),
                                                  le16(1),
                                                  s31("P1"),
                                                  {0x08, 0x00},
                                                  le16(0),
                                                  le16(4),
                                                  le16(2),
                                                  s31("P2"),
                                                  {0x01, 0x00},
                                                  le16(4),
                                                  le16(2),
                                                  le32(6),
                                                  kParamData})),
        requestRow<sknmServerIsReadOnly>(TskNoBody{}, {}),
    };
}

TEST(MessageCatalogue, EveryRequestMatchesItsGoldenBytes)
{
    for (const RequestRow &row : requestRows()) {
        SCOPED_TRACE(MessageName(row.msgID));
        // The body starts with a stray byte, so an encoder that appended instead of replacing the
        // body would fail the comparison.
        TskMessageBody body = {0xEE}; // replaced, not appended to
        ASSERT_EQ(row.encode(body), 0);
        EXPECT_EQ(body, row.golden);
        // The golden bytes are decoded back as a server would read them, and the struct must equal
        // the one that was encoded.
        EXPECT_TRUE(row.decodesBack(row.golden));
    }
}

TEST(MessageCatalogue, EveryRequestWithAFixedOrCountedLayoutRefusesAShortOrLongBody)
{
    // Every request layout must have an exact length. For text layouts this means nothing may
    // follow the terminating NUL, and for counted layouts the counts must match the bytes.
    for (const RequestRow &row : requestRows()) {
        SCOPED_TRACE(MessageName(row.msgID));
        Bytes longer = cat({row.golden, {0x00}});
        EXPECT_FALSE(row.decodesBack(longer));
        // An empty body has no shorter form, so only the longer case is checked.
        if (row.golden.empty())
            continue;
        Bytes shorter(row.golden.begin(), row.golden.end() - 1);
        EXPECT_FALSE(row.decodesBack(shorter));
    }
}

// ---------------------------------------------------------------------------------------------
// Replies

struct ReplyRow {
    std::string name;
    Bytes golden;
    // Set to false for reply shapes where a short body is still acceptable, such as lists read as
    // whole entries or stream bodies of any length.
    bool shortFails = true;
    bool longFails = true;
    // 0 and True when Body decodes to the row's struct.
    std::function<TskResult(std::span<const std::uint8_t>, bool &)> decode;
    std::function<TskResult(TskMessageBody &)> encode;
    // Records the reply struct's type, so the coverage test can check that each reply shape named
    // by the catalogue has a row.
    std::type_index type = typeid(void);
};

template <std::uint32_t Id, class Reply>
ReplyRow replyRow(Reply expected, Bytes golden, bool shortFails = true, bool longFails = true)
{
    static_assert(std::is_same_v<Reply, typename TskMessageLayout<Id>::Reply>);
    ReplyRow row;
    row.name = MessageName(Id);
    row.golden = std::move(golden);
    row.shortFails = shortFails;
    row.longFails = longFails;
    row.decode = [expected](std::span<const std::uint8_t> body, bool &same) {
        Reply decoded;
        const TskResult result = DecodeReply(body, decoded);
        // The comparison is made even when decoding fails. The short and long test ignores it and
        // checks only the result.
        same = decoded == expected;
        return result;
    };
    row.encode = [expected](TskMessageBody &body) { return EncodeReply(expected, body); };
    row.type = typeid(Reply);
    return row;
}

// A reply read against its request.
template <std::uint32_t Id, class Reply>
ReplyRow replyRowFor(typename TskMessageLayout<Id>::Request request, Reply expected, Bytes golden)
{
    static_assert(std::is_same_v<Reply, typename TskMessageLayout<Id>::Reply>);
    ReplyRow row;
    row.name = MessageName(Id);
    row.golden = std::move(golden);
    row.decode = [request, expected](std::span<const std::uint8_t> body, bool &same) {
        Reply decoded;
        const TskResult result = DecodeReply(body, request, decoded);
        same = decoded == expected;
        return result;
    };
    row.encode = [expected](TskMessageBody &body) { return EncodeReply(expected, body); };
    row.type = typeid(Reply);
    return row;
}

std::vector<ReplyRow> replyRows()
{
    // Only PercentDone, Finished and Present are set. In the golden bytes PercentDone sits at
    // offset 20, after 20 zero bytes, and the whole body is 30 bytes.
    TskRebuildStatusReply status;
    status.Status.PercentDone = 50;
    status.Status.Finished = 1;
    status.Present = true;

    // Rows ending in false, false are the shapes that accept a body one byte short or one byte
    // long. Every other row refuses both.
    return {
        replyRow<sknmDatabaseClose>(TskNoBody{}, {}),
        // 2.5 days: IEEE double 0x4004000000000000.
        replyRow<sknmGetServerDateTime>(TskDateTimeReply{2.5}, {0, 0, 0, 0, 0, 0, 0x04, 0x40}),
        replyRow<sknmDatabaseOpenByAlias>(TskDatabaseIDReply{kDb}, kDbBytes),
        // Whole entries only: a byte short loses the second entry, bytes over are ignored.
        replyRow<sknmAliasGetList>(TskAliasListReply{{{"Sales", "C:\\S"}, {"HR", "D:\\H"}}},
                                   cat({s31("Sales"), s219("C:\\S"), s31("HR"), s219("D:\\H")}),
                                   false, false),
        replyRow<sknmTableGetList>(TskTableListReply{{"CUSTOMER", "ORDERS"}},
                                   cat({s31("CUSTOMER"), zeros(16), s31("ORDERS"), zeros(16)}),
                                   false, false),
        replyRow<sknmTableGetRecordCount>(TskValueReply{1234}, {0xD2, 0x04, 0x00, 0x00}),
        replyRow<sknmAliasGetPath>(TskPathReply{"C:\\DATA"}, s219("C:\\DATA")),
        replyRow<sknmTableExists>(TskFlagReply{true}, {0x01}),
        replyRow<sknmSessionAdd>(TskSessionIDReply{0x0201}, {0x01, 0x02, 0x00, 0x00}),
        replyRow<sknmTablePack>(TskRebuildIDReply{17}, le32(17)),
        replyRow<sknmRebuildGetStatus>(status,
                                       cat({zeros(20), le32(50), zeros(4), {0x01}, {0x01}})),
        replyRow<sknmTableOpen>(TskCursorOpenReply{kCur, kDict, 2},
                                cat({kCurBytes, kDict, le32(2)})),
        replyRow<sknmTableGetDictionary>(TskDictionaryReply{kDict}, kDict),
        replyRow<sknmBlobCreate>(TskBlobNumberReply{kBlob}, kBlobBytes),
        replyRow<sknmCursorCompareBookmarks>(TskCompareReply{-1}, {0xFF, 0xFF, 0xFF, 0xFF}),
        replyRow<sknmCursorClone>(TskCursorIDReply{kCur2}, kCur2Bytes),
        replyRow<sknmSQLAlloc>(TskStmtIDReply{kStmt}, kStmtBytes),
        // Read by the query component; any length is a body.
        replyRow<sknmSQLPrepare>(TskStreamReply{kOpaque}, kOpaque, false, false),
        replyRowFor<sknmBlobRead>(TskBlobReadRequest{kCur, kBlob, 0, 64000},
                                  TskBlobReadReply{kHello}, cat({le32(5), kHello})),
        replyRowFor<sknmCursorGetBookmark>(TskCursorGetBookmarkRequest{kCur, 6},
                                           TskBookmarkReply{kBookmark}, kBookmark),
        replyRowFor<sknmRecordGet>(TskRecordReadRequest{kCur, 5, 6, 0}, TskRecordReply{kRecord, {}},
                                   kRecord),
        replyRowFor<sknmRecordDelete>(TskRecordDeleteRequest{kCur, 5}, TskRecordReply{kRecord, {}},
                                      kRecord),
        replyRowFor<sknmRecordGetForKey>(TskRecordGetForKeyRequest{kCur, true, 1, 0, 5, 6, kKey},
                                         TskRecordReply{kRecord, {}}, kRecord),
        replyRowFor<sknmRecordExtractKey>(TskRecordExtractKeyRequest{kCur, 3, true, 5, {}},
                                          TskKeyReply{kKey}, kKey),
        // Two records and the batch's own code 8710 ($2206).
        replyRowFor<sknmRecordGetBatch>(TskRecordGetBatchRequest{kCur, 5, 100},
                                        TskRecordBatchReply{2, 8710, kTwoRecords},
                                        cat({le32(2), {0x06, 0x22, 0x00, 0x00}, kTwoRecords})),
        // Codes 0 and 9729 ($2601).
        replyRowFor<sknmRecordInsertBatch>(TskRecordInsertBatchRequest{kCur, 5, 2, kTwoRecords},
                                           TskResultListReply{{0, 9729}},
                                           cat({le32(0), {0x01, 0x26, 0x00, 0x00}})),
        replyRowFor<sknmRecordDeleteBatch>(TskRecordDeleteBatchRequest{kCur, 2, 6, kTwoBookmarks},
                                           TskResultListReply{{8705, 0}},
                                           cat({{0x01, 0x22, 0x00, 0x00}, le32(0)})),
    };
}

TEST(MessageCatalogue, EveryReplyShapeDecodesFromGoldenBytesAndEncodesToThem)
{
    for (const ReplyRow &row : replyRows()) {
        SCOPED_TRACE(row.name);
        bool same = false;
        // ASSERT ends the whole test at the first failing row, so later rows are not reported
        // until that row passes.
        ASSERT_EQ(row.decode(row.golden, same), 0);
        EXPECT_TRUE(same);
        TskMessageBody body;
        ASSERT_EQ(row.encode(body), 0);
        // Encoding the expected struct must give back the same golden bytes, so each reply layout
        // is checked both ways.
        EXPECT_EQ(body, row.golden);
    }
}

// The server reads a BLOB's bytes straight into its reply and writes N in front of them after.
TEST(MessageCatalogue, ABlobReadReplyBuiltInPlaceIsTheEncodedOne)
{
    // The sizes cover an empty read, a small one and one longer than any single message block.
    for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{70000}}) {
        SCOPED_TRACE(size);
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<std::uint8_t>(i * 7);
        // Four placeholder bytes stand in for the count at the front. FinishBlobReadReply must
        // overwrite them with the data length and leave the data after them untouched.
        TskMessageBody inPlace = cat({{0xEE, 0xEE, 0xEE, 0xEE}, data});
        ASSERT_EQ(skcBlobReadReplyHead, 4u);
        ASSERT_EQ(FinishBlobReadReply(inPlace), 0);
        TskMessageBody encoded;
        ASSERT_EQ(EncodeReply(TskBlobReadReply{data}, encoded), 0);
        EXPECT_EQ(inPlace, encoded);
    }
    // Three bytes cannot hold the four-byte count head, so the call is refused.
    TskMessageBody noRoom{0x01, 0x02, 0x03};
    EXPECT_EQ(FinishBlobReadReply(noRoom), skcInvalidParameter);
}

TEST(MessageCatalogue, EveryReplyShapeRefusesAShortAndAnOverlongBody)
{
    for (const ReplyRow &row : replyRows()) {
        SCOPED_TRACE(row.name);
        bool same = false;
        const Bytes longer = cat({row.golden, {0x00}});
        // The expected result follows the row's flags. Rows marked false must still decode with 0.
        EXPECT_EQ(row.decode(longer, same), row.longFails ? skcInvalidParameter : 0);
        if (row.golden.empty())
            continue;
        const Bytes shorter(row.golden.begin(), row.golden.end() - 1);
        EXPECT_EQ(row.decode(shorter, same), row.shortFails ? skcInvalidParameter : 0);
    }
}

TEST(MessageCatalogue, EveryMessageHasARequestRowAndItsReplyShapeARow)
{
    std::set<std::uint32_t> requests;
    // insert().second is false for an ID already in the set, which flags a duplicate request row.
    for (const RequestRow &row : requestRows())
        EXPECT_TRUE(requests.insert(row.msgID).second) << MessageName(row.msgID);
    std::set<std::type_index> replies;
    // Several messages may share one reply type, so a set of types is enough to check coverage.
    for (const ReplyRow &row : replyRows())
        replies.insert(row.type);

    // With no duplicates and every catalogue ID present, equal counts mean no request row names an
    // ID outside the catalogue.
    EXPECT_EQ(requests.size(), CatalogueMessageIDs().size());
#define SK_CHECK_ROWS(id, request, reply)                                                          \
    EXPECT_TRUE(requests.count(id)) << #id;                                                        \
    EXPECT_TRUE(replies.count(typeid(reply))) << #id;
    // SK_MESSAGE_CATALOGUE expands SK_CHECK_ROWS once per catalogue entry with its ID, request
    // type and reply type. Each entry is then checked against the rows.
    SK_MESSAGE_CATALOGUE(SK_CHECK_ROWS)
#undef SK_CHECK_ROWS
}

TEST(MessageCatalogue, IdentifiersAndNames)
{
    struct Case {
        std::uint32_t id;
        const char *name;
    };
    const Case cases[] = {
        {0x000C, "sknmGetServerDateTime"}, {0x010E, "sknmTableLockedExclusive"},
        {0x0303, "sknmRebuildGetStatus"},  {0x051C, "sknmTableGetAutoInc"},
        {0x0608, "sknmBlobFree"},          {0x0710, "sknmCursorPairRequest"},
        {0x080D, "sknmRecordDeleteBatch"}, {0x0905, "sknmSQLSetParams"},
        {0x0B00, "sknmServerIsReadOnly"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(MessageName(c.id), c.name);
    // IDs that are not in the catalogue have no name, and MessageName returns nullptr for them.
    for (std::uint32_t unknown : {0x000Du, 0x0106u, 0x0202u, 0x080Bu, 0x00FFu})
        EXPECT_EQ(MessageName(unknown), nullptr) << unknown;
    // The catalogue lists 85 messages, and the request-row count is held to this same list.
    EXPECT_EQ(CatalogueMessageIDs().size(), 85u);
}

// ---------------------------------------------------------------------------------------------
// Names

TEST(MessageCatalogue, NamesAreCutToTheirFieldExceptWhereACutNameWouldAddressAnotherTable)
{
    const std::string alias39(39, 'a');
    TskMessageBody body;
    // A 39-character alias is cut to its first 31 characters, with a length byte of 31 rather than
    // 39.
    ASSERT_EQ(EncodeRequest(TskDatabaseOpenByAliasRequest{alias39, 0, 1, 0}, body), 0);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 32), s31(std::string(31, 'a')));

    // A 300-character path is cut to the 219 characters its field holds.
    ASSERT_EQ(EncodeRequest(TskDatabaseOpenByPathRequest{std::string(300, 'p'), 0, 1, 0}, body), 0);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 220), s219(std::string(219, 'p')));

    // Build and restructure take a name of any length and send its first 31 characters with
    // a length byte that fits the field.
    ASSERT_EQ(EncodeRequest(TskTableBuildRequest{kDb, false, std::string(40, 't'), kDict}, body),
              0);
    // The name field starts at offset 5, after the four database ID bytes and the one flag byte.
    EXPECT_EQ(Bytes(body.begin() + 5, body.begin() + 37), s31(std::string(31, 't')));

    const std::string name31(31, 'n');
    const std::string name32(32, 'n');
    struct Case {
        const char *what;
        std::function<TskResult(const std::string &, TskMessageBody &)> encode;
    };
    const Case cases[] = {
        {"TableDelete",
         [](const std::string &n, TskMessageBody &b) {
             return EncodeRequest(TskTableDeleteRequest{kDb, n}, b);
         }},
        {"TableEmpty",
         [](const std::string &n, TskMessageBody &b) {
             return EncodeRequest(TskTableEmptyRequest{kDb, 0, n}, b);
         }},
        {"TableRename old",
         [](const std::string &n, TskMessageBody &b) {
             return EncodeRequest(TskTableRenameRequest{kDb, n, "B"}, b);
         }},
        {"TableRename new",
         [](const std::string &n, TskMessageBody &b) {
             return EncodeRequest(TskTableRenameRequest{kDb, "A", n}, b);
         }},
        {"IndexAdd",
         [](const std::string &n, TskMessageBody &b) {
             return EncodeRequest(TskIndexAddRequest{kDb, 0, n, descriptorArray(indexDescriptor())},
                                  b);
         }},
        {"IndexDrop table",
         [](const std::string &n, TskMessageBody &b) {
             return EncodeRequest(TskIndexDropRequest{kDb, 0, n, "I", 1}, b);
         }},
        {"IndexDrop index",
         [](const std::string &n, TskMessageBody &b) {
             return EncodeRequest(TskIndexDropRequest{kDb, 0, "T", n, 1}, b);
         }},
        {"AliasDelete",
         [](const std::string &n, TskMessageBody &b) {
             return EncodeRequest(TskAliasDeleteRequest{n}, b);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TskMessageBody out;
        // 31 characters fill the field exactly and encode without trouble.
        EXPECT_EQ(c.encode(name31, out), 0);
        EXPECT_FALSE(out.empty());
        // The same out body already holds the 31-character encoding. A refused 32-character name
        // must leave it empty, not keep the earlier bytes.
        EXPECT_EQ(c.encode(name32, out), skcInvalidParameter);
        EXPECT_TRUE(out.empty());
    }
}

TEST(MessageCatalogue, ALengthByteBeyondItsFieldIsRefusedNotClamped)
{
    Bytes body = cat({kDbBytes, s31("CUSTOMER")});
    // Offset 4 is the name's length byte, after the four database ID bytes. A value of 32 claims
    // one character more than the 32-byte field can hold after that byte.
    body[4] = 32;
    TskTableDeleteRequest del;
    EXPECT_EQ(DecodeRequest(body, del), skcInvalidParameter);
    TskTableNameRequest exists;
    // The TableExists decoder reads the same layout and must refuse the same byte.
    EXPECT_EQ(DecodeRequest(body, exists), skcInvalidParameter);

    Bytes list = cat({s31("CUSTOMER"), zeros(16)});
    // List replies otherwise tolerate extra bytes, but an entry's own length byte beyond its field
    // is still refused.
    list[0] = 0xFF;
    TskTableListReply tables;
    EXPECT_EQ(DecodeReply(list, tables), skcInvalidParameter);
}

TEST(MessageCatalogue, AFailedDecodeLeavesTheStructAsItWas)
{
    TskTableOpenRequest open{1, "KEEP", "IDX", 3, 1, 0, 99};
    const TskTableOpenRequest before = open;
    Bytes golden =
        cat({kDbBytes, s31("CUSTOMER"), s31("ByName"), le32(2), {0x01, 0x01}, le32(10000)});
    // Dropping the last timeout byte makes the body one short, so decoding fails.
    golden.pop_back();
    EXPECT_EQ(DecodeRequest(golden, open), skcInvalidParameter);
    EXPECT_EQ(open, before);

    TskAliasListReply list{{{"A", "B"}}};
    Bytes entry = cat({s31("Sales"), s219("C")});
    // Offset 32 is the path field's length byte, after the 32-byte alias field. 250 is beyond the
    // 219 characters that field can hold.
    entry[32] = 250;
    EXPECT_EQ(DecodeReply(entry, list), skcInvalidParameter);
    ASSERT_EQ(list.Aliases.size(), 1u);
    // The refused list keeps its single earlier entry rather than a partly decoded one.
    EXPECT_EQ(list.Aliases[0].Name, "A");
}

// ---------------------------------------------------------------------------------------------
// Lengths a body carries

TEST(MessageCatalogue, BatchesOverTheLimitAreRefusedBeforeAnythingIsLaidOut)
{
    // Item size times count may not exceed 65500 bytes. 100 x 655 = 65500 passes, while 100 x 656
    // = 65600 gets skcRowFetchLimit. A count of 0 is allowed, but an item size of 0 is a parameter
    // error.
    struct Case {
        std::uint32_t itemSize;
        std::uint32_t count;
        TskResult expected;
    };
    const Case cases[] = {
        {100, 655, 0},                // 65500 bytes
        {100, 656, skcRowFetchLimit}, // 65600
        {65500, 1, 0},
        {65501, 1, skcRowFetchLimit},
        {1, 0, 0},
        {0, 1, skcInvalidParameter}, // a count of nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.itemSize << " x " << c.count);
        // The item size is widened to std::size_t before multiplying, so the product is formed
        // without 32-bit wrap-around.
        const Bytes items(std::size_t{c.itemSize} * c.count, 0x5A);
        TskMessageBody body;
        EXPECT_EQ(
            EncodeRequest(TskRecordInsertBatchRequest{kCur, c.itemSize, c.count, items}, body),
            c.expected);
        // The body is left empty exactly when the request is refused.
        EXPECT_EQ(body.empty(), c.expected != 0);
        // The delete batch takes its count before its item size, so the two are passed swapped to
        // give the same product.
        EXPECT_EQ(
            EncodeRequest(TskRecordDeleteBatchRequest{kCur, c.count, c.itemSize, items}, body),
            c.expected);

        // A server reading such a batch answers the same code.
        const Bytes sent = cat({kCurBytes, le32(c.itemSize), le32(c.count), items});
        TskRecordInsertBatchRequest read;
        EXPECT_EQ(DecodeRequest(sent, read), c.expected);
    }

    // Count and bytes given must agree.
    TskMessageBody body;
    // 5 x 3 = 15 bytes are claimed, but only 10 are given.
    EXPECT_EQ(EncodeRequest(TskRecordInsertBatchRequest{kCur, 5, 3, kTwoRecords}, body),
              skcInvalidParameter);
}

TEST(MessageCatalogue, LengthsThatDisagreeWithTheBytesGivenAreRefused)
{
    TskMessageBody body;
    // Bookmarks of two sizes cannot share the one size field.
    EXPECT_EQ(EncodeRequest(TskCursorCompareBookmarksRequest{kCur, kBookmark, kKey}, body),
              skcInvalidParameter);
    // A record given for RecordExtractKey must be RecordLength bytes.
    EXPECT_EQ(EncodeRequest(TskRecordExtractKeyRequest{kCur, 3, false, 6, kRecord}, body),
              skcInvalidParameter);
    // A filter block whose total-length word disagrees with its size.
    Bytes badFilter = kFilter;
    // Byte 2 is the low byte of the total-length word. 0x20 claims 32 bytes against a 12-byte
    // block.
    badFilter[2] = 0x20;
    EXPECT_EQ(EncodeRequest(TskCursorFilterRequest{kCur, 0, badFilter}, body), skcInvalidParameter);
    TskCursorFilterRequest filter;
    EXPECT_EQ(DecodeRequest(cat({kCurBytes, zeros(4), badFilter}), filter), skcInvalidParameter);
    // Two bytes are too short to hold the total-length word at offset 2.
    EXPECT_EQ(DecodeRequest(cat({kCurBytes, zeros(4), {0x02, 0x00}}), filter), skcInvalidParameter);

    // A key length beyond the body (an over-read in a trusting reader).
    TskCursorSetToKeyRequest key;
    // The key length word claims 0xFFFFFFFF bytes while only three follow.
    EXPECT_EQ(DecodeRequest(
                  cat({kCurBytes, {0x01, 0x01}, le32(1), le32(0), le32(0xFFFFFFFF), kKey}), key),
              skcInvalidParameter);
    TskCursorSetRangeRequest range;
    // The start key's length word says 4 and the end key's says 3, which totals 7 key bytes, but
    // only the 3 of kKey follow.
    EXPECT_EQ(DecodeRequest(cat({kCurBytes,
                                 {0x01},
                                 le32(1),
                                 le32(0),
                                 le32(4),
                                 {0x00},
                                 le32(1),
                                 le32(0),
                                 le32(3),
                                 {0x01},
                                 kKey}),
                            range),
              skcInvalidParameter);
}

TEST(MessageCatalogue, RecordReadsNeverHandMoreThanTheRecord)
{
    // The request asks for a 5-byte record and a 6-byte bookmark. The reply body must then be
    // exactly 5 or 11 bytes.
    const TskRecordReadRequest withBuffer{kCur, 5, 6, 0};
    const Bytes recordAndBookmark = cat({kRecord, kBookmark});
    struct Case {
        const char *what;
        TskRecordReadRequest request;
        Bytes body;
        TskResult expected;
    };
    const Case cases[] = {
        {"record", withBuffer, kRecord, 0},
        {"record and bookmark", withBuffer, recordAndBookmark, 0},
        {"one byte short of the bookmark", withBuffer,
         Bytes(recordAndBookmark.begin(), recordAndBookmark.end() - 1), skcInvalidParameter},
        {"record and more than a bookmark", withBuffer, cat({recordAndBookmark, {0}}),
         skcInvalidParameter},
        {"no buffer, nothing sent", TskRecordReadRequest{kCur, 0, 0, 0}, {}, 0},
        {"no buffer, a record sent", TskRecordReadRequest{kCur, 0, 0, 0}, kRecord,
         skcInvalidParameter},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TskRecordReply reply;
        ASSERT_EQ(DecodeReply(c.body, c.request, reply), c.expected);
        if (c.expected == 0) {
            // A decoded record is always exactly the RecordLength the request asked for.
            EXPECT_EQ(reply.Record.size(), c.request.RecordLength);
        }
    }
    // The bookmark after the record is handed apart, for a caller whose buffer holds both.
    TskRecordReply reply;
    // With record and bookmark both present, the decoder hands the first 5 bytes as the record and
    // the next 6 as the bookmark.
    ASSERT_EQ(DecodeReply(recordAndBookmark, withBuffer, reply), 0);
    EXPECT_EQ(reply.Record, TskByteView(kRecord));
    EXPECT_EQ(reply.Bookmark, TskByteView(kBookmark));
    TskRecordReply alone;
    ASSERT_EQ(DecodeReply(kRecord, withBuffer, alone), 0);
    // A reply holding only the record gives an empty bookmark rather than an error.
    EXPECT_TRUE(alone.Bookmark.empty());
}

TEST(MessageCatalogue, BlobAndBatchRepliesCannotOverstateWhatTheyCarry)
{
    // The request reads at most 4 bytes. The reply's leading count may not exceed that, and it
    // must equal the number of bytes that follow.
    const TskBlobReadRequest read{kCur, kBlob, 0, 4};
    struct Case {
        const char *what;
        Bytes body;
        TskResult expected;
    };
    const Case blobCases[] = {
        {"four of four", cat({le32(4), text("abcd")}), 0},
        {"none (end of the BLOB)", le32(0), 0},
        {"more than asked", cat({le32(5), text("abcde")}), skcInvalidParameter},
        {"count over the bytes", cat({le32(4), text("abc")}), skcInvalidParameter},
        {"count under the bytes", cat({le32(2), text("abc")}), skcInvalidParameter},
        {"no count", {0x04, 0x00}, skcInvalidParameter},
    };
    for (const Case &c : blobCases) {
        SCOPED_TRACE(c.what);
        TskBlobReadReply reply;
        EXPECT_EQ(DecodeReply(c.body, read, reply), c.expected);
    }

    // The request asks for one 5-byte record. The reply's count may not exceed that, and a
    // four-byte batch code must follow the count. The records after them must be exactly count x 5
    // bytes.
    const TskRecordGetBatchRequest batch{kCur, 5, 1};
    const Case batchCases[] = {
        {"one of one", cat({le32(1), le32(0), kRecord}), 0},
        {"none, at the end", cat({le32(0), {0x02, 0x22, 0x00, 0x00}}), 0},
        {"more than wanted", cat({le32(2), le32(0), kTwoRecords}), skcInvalidParameter},
        {"count over the records", cat({le32(1), le32(0)}), skcInvalidParameter},
        {"no batch code", le32(0), skcInvalidParameter},
    };
    for (const Case &c : batchCases) {
        SCOPED_TRACE(c.what);
        TskRecordBatchReply reply;
        EXPECT_EQ(DecodeReply(c.body, batch, reply), c.expected);
    }

    // Three bookmarks give three result codes, one per item.
    TskResultListReply results;
    ASSERT_EQ(DecodeReply(cat({le32(0), le32(9729), le32(8706)}),
                          TskRecordDeleteBatchRequest{kCur, 3, 1, text("abc")}, results),
              0);
    // The batch's result is its first failure, though the message itself succeeded.
    EXPECT_EQ(FirstFailure(results), 9729);
    // With no failing item the batch result is 0.
    EXPECT_EQ(FirstFailure(TskResultListReply{{0, 0}}), 0);
}

// ---------------------------------------------------------------------------------------------
// Texts, parameters and dictionaries

TEST(MessageCatalogue, QueryTextsAreNulTerminatedAndNothingPastTheNulIsAccepted)
{
    TskMessageBody body;
    // An embedded NUL would end the text early on the wire, so the encoder refuses it rather than
    // send a shorter query.
    EXPECT_EQ(EncodeRequest(TskSQLPrepareRequest{kStmt, std::string("SEL\0ECT", 7)}, body),
              skcInvalidParameter);

    struct Case {
        const char *what;
        Bytes body;
        TskResult expected;
    };
    const Case cases[] = {
        {"text and NUL", cat({kStmtBytes, text("SELECT 1"), {0}}), 0},
        {"empty text", cat({kStmtBytes, {0}}), 0},
        {"no NUL", cat({kStmtBytes, text("SELECT 1")}), skcInvalidParameter},
        {"bytes after the NUL", cat({kStmtBytes, text("SELECT 1"), {0}, text("X")}),
         skcInvalidParameter},
        {"no text at all", kStmtBytes, skcInvalidParameter},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TskSQLPrepareRequest prepare;
        EXPECT_EQ(DecodeRequest(c.body, prepare), c.expected);
    }
}

TEST(MessageCatalogue, ParameterValuesMustLieInsideADataBlockTheOffsetsCanAddress)
{
    const Bytes big(65536, 0x11);
    struct Case {
        const char *what;
        std::vector<TskSqlParamDesc> params;
        std::span<const std::uint8_t> data;
        TskResult expected;
    };
    // Offset plus length must stay within the data. For example, 2 + 4 = 6 fits the six bytes of
    // kParamData, while 4 + 4 = 8 does not. The data block may hold up to 65535 bytes.
    const Case cases[] = {
        {"inside", {{1, "P", 8, 2, 4}}, kParamData, 0},
        {"past the end", {{1, "P", 8, 4, 4}}, kParamData, skcInvalidParameter},
        {"block of 65535", {{1, "P", 1, 65000, 535}}, std::span(big).first(65535), 0},
        {"block of 65536", {{1, "P", 1, 0, 4}}, big, skcInvalidParameter},
        {"no parameters", {}, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TskMessageBody body;
        EXPECT_EQ(EncodeRequest(TskSQLSetParamsRequest{kStmt, c.params, c.data}, body), c.expected);
    }

    // A server reads the same rule; a descriptor count beyond the body is refused at once.
    TskSQLSetParamsRequest read;
    // One descriptor claims offset 4 with length 4 inside six data bytes, so the server-side
    // decoder refuses it as the encoder would.
    const Bytes outside = cat({kStmtBytes,
                               le16(1),
                               le16(1),
                               s31("P"),
                               {0x08, 0x00},
                               le16(4),
                               le16(4),
                               le32(6),
                               kParamData});
    EXPECT_EQ(DecodeRequest(outside, read), skcInvalidParameter);
    // A count of 0xFFFF with only eight bytes after it is refused before any descriptor is read.
    EXPECT_EQ(DecodeRequest(cat({kStmtBytes, le16(0xFFFF), zeros(8)}), read), skcInvalidParameter);
}

TEST(MessageCatalogue, FieldMapEntriesMustBeEncodableAndEndWithAZeroByte)
{
    TskMessageBody body;
    ASSERT_EQ(EncodeRequest(TskTableRestructureRequest{kDb, "T", kDict, {}}, body), 0);
    // An empty field map still ends with its single 0 byte.
    EXPECT_EQ(body, cat({kDbBytes, s31("T"), kDict, {0x00}}));

    // An empty name would be written as a 0 length byte, which reads as the end of the map, so it
    // is refused.
    EXPECT_EQ(EncodeRequest(TskTableRestructureRequest{kDb, "T", kDict, {"ID", ""}}, body),
              skcInvalidParameter);
    // 256 characters cannot be given in a one-byte length.
    EXPECT_EQ(
        EncodeRequest(TskTableRestructureRequest{kDb, "T", kDict, {std::string(256, 'f')}}, body),
        skcInvalidParameter);

    TskTableRestructureRequest read;
    EXPECT_EQ(DecodeRequest(cat({kDbBytes, s31("T"), kDict, {0x02}, text("ID")}), read),
              skcInvalidParameter); // no ending 0 byte
    // The entry claims 5 characters, but only 2 and the ending 0 follow.
    EXPECT_EQ(DecodeRequest(cat({kDbBytes, s31("T"), kDict, {0x05}, text("ID"), {0x00}}), read),
              skcInvalidParameter); // an entry past the body
}

TEST(MessageCatalogue, DictionariesAreReadToFindWhereTheyEnd)
{
    TskDataDictionary dict(65536);
    TskCursorOpenReply reply;
    // The dictionary has no length word of its own. The decoder parses it into dict to learn where
    // it ends and where the index number begins.
    ASSERT_EQ(DecodeReply(cat({kCurBytes, kDict, le32(0)}), reply, dict), 0);
    EXPECT_EQ(reply.CursorID, kCur);
    // The reply's dictionary bytes are exactly the stream that was parsed, with the index number
    // not included.
    EXPECT_EQ(reply.Dictionary.size(), kDict.size());
    EXPECT_EQ(reply.IndexNumber, 0);
    EXPECT_EQ(dict.FieldCount(), 1);
    EXPECT_EQ(dict.FieldName(0), "ID");
    EXPECT_EQ(dict.RecordLength(), 9u); // 8 (at least) + a one-byte null bitmap

    // Without its last byte the dictionary cannot be parsed to its end.
    const Bytes truncated(kDict.begin(), kDict.end() - 1);
    Bytes badTag = kDict;
    // Byte 1 is the tag of the file count, changed here to a wrong value.
    badTag[1] = 0x07; // the file count's tag
    struct Case {
        const char *what;
        Bytes body;
    };
    const Case cases[] = {
        {"truncated dictionary", cat({kCurBytes, truncated})},
        {"bad tag", cat({kCurBytes, badTag, le32(0)})},
        {"no index number", cat({kCurBytes, kDict})},
        {"bytes after the index number", cat({kCurBytes, kDict, le32(0), {0}})},
        {"no dictionary", cat({kCurBytes})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // CursorID 7 must survive every refused body, which shows a failed decode writes nothing.
        TskCursorOpenReply untouched{7, {}, 7};
        EXPECT_EQ(DecodeReply(c.body, untouched), skcInvalidParameter);
        EXPECT_EQ(untouched.CursorID, 7u);
    }

    TskTableBuildRequest build;
    // An extra byte after the dictionary is refused, because the build request ends where the
    // dictionary does.
    EXPECT_EQ(DecodeRequest(cat({kDbBytes, {0x01}, s31("T"), kDict, {0x00}}), build),
              skcInvalidParameter);
    TskMessageBody body;
    // An empty dictionary cannot be encoded.
    EXPECT_EQ(EncodeRequest(TskTableBuildRequest{kDb, true, "T", {}}, body), skcInvalidParameter);
}

TEST(MessageCatalogue, AMalformedIndexDescriptorIsRefused)
{
    // 17 key fields is one more than the 16 slots the descriptor has room for.
    const Bytes bad = indexDescriptor(17); // 16 key fields at most
    TskMessageBody body;
    EXPECT_EQ(EncodeRequest(TskIndexAddRequest{kDb, 0, "T", descriptorArray(bad)}, body),
              skcInvalidParameter);
    TskIndexAddRequest read;
    // A server reading the same descriptor refuses it in the same way.
    EXPECT_EQ(DecodeRequest(cat({kDbBytes, zeros(4), s31("T"), bad}), read), skcInvalidParameter);
    // A user-defined key (-1) is a valid count.
    EXPECT_EQ(DecodeRequest(cat({kDbBytes, zeros(4), s31("T"), indexDescriptor(-1)}), read), 0);
}

TEST(MessageCatalogue, TheTaskStatusCarriesTheTaskResult)
{
    // A failed pack: our server writes its result code at +0, and the status still reads as
    // finished at 100 percent for a client that looks at nothing else.
    const Bytes body =
        cat({{0x01, 0x24, 0x00, 0x00}, zeros(16), le32(100), zeros(4), {0x01}, {0x01}});
    TskRebuildStatusReply reply;
    // Decoding is not refused because of a non-zero task result. The failure is carried in the
    // status for the caller to check.
    ASSERT_EQ(DecodeReply(body, reply), 0);
    EXPECT_EQ(reply.Status.TaskResult, 9217); // $2401
    EXPECT_EQ(reply.Status.PercentDone, 100u);
    EXPECT_EQ(reply.Status.Finished, 1);
    EXPECT_TRUE(reply.Present);
}

} // namespace

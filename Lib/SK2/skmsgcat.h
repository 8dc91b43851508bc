// The bodies of every request and reply a client and a Skerry 2 server exchange: message ids,
// one plain struct per body, and the codec both peers share (the client encodes requests and
// decodes replies; the server decodes requests and encodes replies).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sklldict.h"
#include "skllexcp.h"
#include "skwire.h"

// ---------------------------------------------------------------------------------------------
// Message identifiers

// Server and client.
inline constexpr std::uint32_t sknmGetServerDateTime = 0x000C;
inline constexpr std::uint32_t sknmClientSetTimeout = 0x000E;
// Databases and aliases.
inline constexpr std::uint32_t sknmDatabaseOpenByAlias = 0x0100;
inline constexpr std::uint32_t sknmDatabaseClose = 0x0101;
inline constexpr std::uint32_t sknmAliasGetList = 0x0102;
inline constexpr std::uint32_t sknmTableGetList = 0x0103;
inline constexpr std::uint32_t sknmAliasAdd = 0x0104;
inline constexpr std::uint32_t sknmDatabaseOpenByPath = 0x0105;
inline constexpr std::uint32_t sknmAliasDelete = 0x0107;
inline constexpr std::uint32_t sknmAliasSetPath = 0x0108;
inline constexpr std::uint32_t sknmDatabaseSetTimeout = 0x0109;
inline constexpr std::uint32_t sknmDatabaseQueryValue = 0x010A;
inline constexpr std::uint32_t sknmAliasModify = 0x010B;
inline constexpr std::uint32_t sknmAliasGetPath = 0x010C;
inline constexpr std::uint32_t sknmTableExists = 0x010D;
inline constexpr std::uint32_t sknmTableLockedExclusive = 0x010E;
// Sessions.
inline constexpr std::uint32_t sknmSessionAdd = 0x0200;
inline constexpr std::uint32_t sknmSessionRemove = 0x0201;
inline constexpr std::uint32_t sknmSessionSetCurrent = 0x0203;
inline constexpr std::uint32_t sknmSessionSetTimeout = 0x0204;
// Server-side tasks.
inline constexpr std::uint32_t sknmIndexRebuild = 0x0300;
inline constexpr std::uint32_t sknmTablePack = 0x0301;
inline constexpr std::uint32_t sknmTableRestructure = 0x0302;
inline constexpr std::uint32_t sknmRebuildGetStatus = 0x0303;
// Transactions.
inline constexpr std::uint32_t sknmTransactionStart = 0x0400;
inline constexpr std::uint32_t sknmTransactionEnd = 0x0401;
// Tables and indexes.
inline constexpr std::uint32_t sknmTableOpen = 0x0500;
inline constexpr std::uint32_t sknmTableLockAcquire = 0x0510;
inline constexpr std::uint32_t sknmTableLockRelease = 0x0511;
inline constexpr std::uint32_t sknmTableIsLocked = 0x0512;
inline constexpr std::uint32_t sknmTableGetDictionary = 0x0513;
inline constexpr std::uint32_t sknmTableBuild = 0x0514;
inline constexpr std::uint32_t sknmTableDelete = 0x0515;
inline constexpr std::uint32_t sknmTableRename = 0x0516;
inline constexpr std::uint32_t sknmTableGetRecordCount = 0x0517;
inline constexpr std::uint32_t sknmTableEmpty = 0x0518;
inline constexpr std::uint32_t sknmIndexAdd = 0x0519;
inline constexpr std::uint32_t sknmIndexDrop = 0x051A;
inline constexpr std::uint32_t sknmTableSetAutoInc = 0x051B;
inline constexpr std::uint32_t sknmTableGetAutoInc = 0x051C;
// BLOBs.
inline constexpr std::uint32_t sknmBlobCreate = 0x0600;
inline constexpr std::uint32_t sknmBlobDelete = 0x0601;
inline constexpr std::uint32_t sknmBlobRead = 0x0602;
inline constexpr std::uint32_t sknmBlobGetLength = 0x0603;
inline constexpr std::uint32_t sknmBlobTruncate = 0x0604;
inline constexpr std::uint32_t sknmBlobWrite = 0x0605;
inline constexpr std::uint32_t sknmFileBlobAdd = 0x0607;
inline constexpr std::uint32_t sknmBlobFree = 0x0608;
// Cursors.
inline constexpr std::uint32_t sknmCursorSetToBegin = 0x0700;
inline constexpr std::uint32_t sknmCursorSetToEnd = 0x0701;
inline constexpr std::uint32_t sknmCursorClose = 0x0702;
inline constexpr std::uint32_t sknmCursorGetBookmark = 0x0703;
inline constexpr std::uint32_t sknmCursorSetToBookmark = 0x0704;
inline constexpr std::uint32_t sknmCursorSetToKey = 0x0705;
inline constexpr std::uint32_t sknmCursorSwitchToIndex = 0x0706;
inline constexpr std::uint32_t sknmCursorSetRange = 0x0707;
inline constexpr std::uint32_t sknmCursorResetRange = 0x0708;
inline constexpr std::uint32_t sknmCursorCompareBookmarks = 0x0709;
inline constexpr std::uint32_t sknmCursorClone = 0x070A;
inline constexpr std::uint32_t sknmCursorSetToCursor = 0x070B;
inline constexpr std::uint32_t sknmCursorSetFilter = 0x070C;
inline constexpr std::uint32_t sknmCursorOverrideFilter = 0x070D;
inline constexpr std::uint32_t sknmCursorRestoreFilter = 0x070E;
inline constexpr std::uint32_t sknmCursorSetTimeout = 0x070F;
inline constexpr std::uint32_t sknmCursorPairRequest = 0x0710;
// Records.
inline constexpr std::uint32_t sknmRecordGet = 0x0800;
inline constexpr std::uint32_t sknmRecordGetNext = 0x0801;
inline constexpr std::uint32_t sknmRecordGetPrior = 0x0802;
inline constexpr std::uint32_t sknmRecordReleaseLock = 0x0803;
inline constexpr std::uint32_t sknmRecordDelete = 0x0804;
inline constexpr std::uint32_t sknmRecordInsert = 0x0805;
inline constexpr std::uint32_t sknmRecordModify = 0x0806;
inline constexpr std::uint32_t sknmRecordExtractKey = 0x0807;
inline constexpr std::uint32_t sknmRecordGetForKey = 0x0808;
inline constexpr std::uint32_t sknmRecordGetBatch = 0x0809;
inline constexpr std::uint32_t sknmRecordInsertBatch = 0x080A;
inline constexpr std::uint32_t sknmRecordDeleteBatch = 0x080D;
inline constexpr std::uint32_t sknmRecordIsLocked = 0x080E;
// SQL.
inline constexpr std::uint32_t sknmSQLAlloc = 0x0900;
inline constexpr std::uint32_t sknmSQLExec = 0x0901;
inline constexpr std::uint32_t sknmSQLExecDirect = 0x0902;
inline constexpr std::uint32_t sknmSQLFree = 0x0903;
inline constexpr std::uint32_t sknmSQLPrepare = 0x0904;
inline constexpr std::uint32_t sknmSQLSetParams = 0x0905;
// The read-only question.
inline constexpr std::uint32_t sknmServerIsReadOnly = 0x0B00;

// ---------------------------------------------------------------------------------------------
// Codes and limits

// A body that does not match its layout, or a value its layout cannot carry ("Invalid
// parameter."). Every decoder answers it for a short, long or inconsistent body.
inline constexpr TskResult skcInvalidParameter = 9986;
// A batch whose records or bookmarks exceed skcMaxBatchBytes ("Row fetch limit exceeded.").
inline constexpr TskResult skcRowFetchLimit = 9500;
// Bytes of records or bookmarks one batch request may carry, its 12-byte head not counted.
inline constexpr std::uint32_t skcMaxBatchBytes = 65500;

// Sizes of the fixed fields.
inline constexpr std::size_t skcNameField = 32;      // s31
inline constexpr std::size_t skcMaskField = 36;      // s35
inline constexpr std::size_t skcPathField = 220;     // s219
inline constexpr std::size_t skcFileNameField = 256; // s255
inline constexpr std::size_t skcAliasEntrySize = 252;
inline constexpr std::size_t skcTableEntrySize = 48;
inline constexpr std::size_t skcRebuildStatusSize = 29;
inline constexpr std::size_t skcSqlParamDescSize = 40;
inline constexpr std::size_t skcBundleHeadSize = 12;
// The filter block that stands for "no filter": five 16-bit words 2, 10, 0, 0, 0.
inline constexpr std::array<std::uint8_t, 10> skcEmptyFilterBlock = {2, 0, 10, 0, 0, 0, 0, 0, 0, 0};

// ---------------------------------------------------------------------------------------------
// Body parts

// Bytes inside a body: a view, never a copy. When decoding it points into the body decoded, when
// encoding into the caller's data; either must outlive the struct. Compares by content.
class TskByteView : public std::span<const std::uint8_t> {
public:
    using std::span<const std::uint8_t>::span;
    TskByteView() = default;
    TskByteView(std::span<const std::uint8_t> bytes) : std::span<const std::uint8_t>(bytes) {}

    bool operator==(const TskByteView &other) const { return std::ranges::equal(*this, other); }
};

using TskMessageBody = std::vector<std::uint8_t>;

// The server's number of one BLOB: two 32-bit words, kept as the server gave them.
struct TskBlobNumber {
    std::array<std::uint32_t, 2> Words{};
    bool operator==(const TskBlobNumber &) const = default;
};

// Status of a server-side task (29 bytes). A client shows PercentDone and stops polling once
// Finished is non-zero; our server also writes the task's result code at +0 so that a task that
// failed can be told from one that succeeded.
struct TskRebuildStatus {
    TskResult TaskResult = 0;                 // +0
    std::array<std::uint8_t, 16> Reserved1{}; // +4
    std::uint32_t PercentDone = 0;            // +20
    std::array<std::uint8_t, 4> Reserved2{};  // +24
    std::uint8_t Finished = 0;                // +28
    bool operator==(const TskRebuildStatus &) const = default;
};

struct TskAliasEntry {
    std::string Name; // s31
    std::string Path; // s219
    bool operator==(const TskAliasEntry &) const = default;
};

// SQL parameter descriptor (40 bytes). Byte 35 is 1 for a parameter whose value is null (its
// value then takes no bytes), else 0: the layout leaves that byte to the implementation, and
// without it a null could not be told from a zero.
struct TskSqlParamDesc {
    std::uint16_t Number = 0; // 1-based
    std::string Name;         // s31
    std::uint8_t FieldType = 0;
    std::uint16_t Offset = 0; // of the value in the data block
    std::uint16_t Length = 0;
    std::uint8_t IsNull = 0; // byte 35
    bool operator==(const TskSqlParamDesc &) const = default;
};

// One reply carried by a bundle (message 255).
struct TskBundledReply {
    std::uint32_t MsgID = 0;
    TskResult ErrorCode = 0; // 0 .. 65535 on the wire
    // 0 for plain bytes. Any other kind is delivered as plain bytes too: every reader of a
    // reply expects bytes.
    std::uint8_t Kind = 0;
    TskByteView Body;
    bool operator==(const TskBundledReply &) const = default;
};

// ---------------------------------------------------------------------------------------------
// Bodies. Identifiers in bodies are the server's own. Names are cut to their field unless a
// struct says it refuses a longer one: messages that delete, empty, rename or change indexes
// refuse a name longer than its field (skcInvalidParameter), so that a cut name never addresses
// another table.

struct TskNoBody {
    bool operator==(const TskNoBody &) const = default;
};

// Requests of one or two plain fields.
struct TskTimeoutRequest { // ClientSetTimeout, SessionAdd
    std::int32_t Timeout = 0;
    bool operator==(const TskTimeoutRequest &) const = default;
};
struct TskDatabaseRequest { // DatabaseClose, DatabaseQueryValue
    std::uint32_t DatabaseID = 0;
    bool operator==(const TskDatabaseRequest &) const = default;
};
struct TskDatabaseTimeoutRequest { // DatabaseSetTimeout, SQLAlloc
    std::uint32_t DatabaseID = 0;
    std::int32_t Timeout = 0;
    bool operator==(const TskDatabaseTimeoutRequest &) const = default;
};
struct TskSessionRequest { // SessionRemove, SessionSetCurrent
    std::uint32_t SessionID = 0;
    bool operator==(const TskSessionRequest &) const = default;
};
struct TskSessionTimeoutRequest { // SessionSetTimeout
    std::uint32_t SessionID = 0;
    std::int32_t Timeout = 0;
    bool operator==(const TskSessionTimeoutRequest &) const = default;
};
// TableGetRecordCount, TableGetAutoInc, BlobCreate, CursorSetToBegin, CursorSetToEnd,
// CursorClose, CursorResetRange, CursorRestoreFilter
struct TskCursorRequest {
    std::uint32_t CursorID = 0;
    bool operator==(const TskCursorRequest &) const = default;
};
struct TskCursorTimeoutRequest { // CursorSetTimeout
    std::uint32_t CursorID = 0;
    std::int32_t Timeout = 0;
    bool operator==(const TskCursorTimeoutRequest &) const = default;
};
struct TskStmtRequest { // SQLFree
    std::uint32_t StmtID = 0;
    bool operator==(const TskStmtRequest &) const = default;
};
struct TskRebuildStatusRequest {
    std::uint32_t RebuildID = 0;
    bool operator==(const TskRebuildStatusRequest &) const = default;
};

// Databases and aliases.
struct TskDatabaseOpenByAliasRequest {
    std::string Alias; // s31
    std::uint8_t OpenMode = 0;
    std::uint8_t ShareMode = 0;
    std::int32_t Timeout = 0;
    bool operator==(const TskDatabaseOpenByAliasRequest &) const = default;
};
struct TskDatabaseOpenByPathRequest {
    std::string Path; // s219
    std::uint8_t OpenMode = 0;
    std::uint8_t ShareMode = 0;
    std::int32_t Timeout = 0;
    bool operator==(const TskDatabaseOpenByPathRequest &) const = default;
};
struct TskTableGetListRequest {
    std::uint32_t DatabaseID = 0;
    std::string Mask; // s35
    bool operator==(const TskTableGetListRequest &) const = default;
};
struct TskAliasPathRequest { // AliasAdd, AliasSetPath
    std::string Alias;       // s31
    std::string Path;        // s219
    bool operator==(const TskAliasPathRequest &) const = default;
};
struct TskAliasRequest { // AliasGetPath
    std::string Alias;
    bool operator==(const TskAliasRequest &) const = default;
};
struct TskAliasDeleteRequest { // refuses a longer alias
    std::string Alias;
    bool operator==(const TskAliasDeleteRequest &) const = default;
};
struct TskAliasModifyRequest {
    // The sender's own server client identifier. A server acts on the identity of the
    // connection the request came in on, never on this field.
    std::uint32_t ClientID = 0;
    std::string Alias;
    std::string NewName;
    std::string NewPath; // s219
    bool operator==(const TskAliasModifyRequest &) const = default;
};
// TableExists, TableLockedExclusive, TablePack, TableGetDictionary
struct TskTableNameRequest {
    std::uint32_t DatabaseID = 0;
    std::string TableName;
    bool operator==(const TskTableNameRequest &) const = default;
};

// Server-side tasks and transactions.
struct TskIndexRebuildRequest {
    std::uint32_t DatabaseID = 0;
    std::string TableName;
    std::string IndexName;
    std::int32_t IndexNumber = 0;
    bool operator==(const TskIndexRebuildRequest &) const = default;
};
struct TskTableRestructureRequest {
    std::uint32_t DatabaseID = 0;
    std::string TableName;
    TskByteView Dictionary; // the dictionary's stream form
    // Each entry travels as a length byte and its characters, the list ends with a 0 byte; an
    // empty entry (which would end the list early) or one over 255 characters is refused.
    std::vector<std::string> FieldMap;
    bool operator==(const TskTableRestructureRequest &) const = default;
};
struct TskTransactionStartRequest {
    std::uint32_t DatabaseID = 0;
    bool FailSafe = false;
    bool operator==(const TskTransactionStartRequest &) const = default;
};
struct TskTransactionEndRequest {
    std::uint32_t DatabaseID = 0;
    bool Commit = false; // True for TransactionCommit, False for TransactionRollback
    bool operator==(const TskTransactionEndRequest &) const = default;
};

// Tables and indexes.
struct TskTableOpenRequest {
    std::uint32_t DatabaseID = 0;
    std::string TableName; // the name part of the caller's table name
    std::string IndexName;
    std::int32_t IndexNumber = 0;
    std::uint8_t OpenMode = 0;
    std::uint8_t ShareMode = 0;
    std::int32_t Timeout = 0;
    bool operator==(const TskTableOpenRequest &) const = default;
};
struct TskCursorLockRequest { // TableLockAcquire, TableIsLocked, RecordIsLocked
    std::uint32_t CursorID = 0;
    std::uint8_t LockType = 0;
    bool operator==(const TskCursorLockRequest &) const = default;
};
struct TskTableLockReleaseRequest { // six bytes; the last is not read
    std::uint32_t CursorID = 0;
    std::uint8_t LockType = 0;
    bool operator==(const TskTableLockReleaseRequest &) const = default;
};
struct TskTableBuildRequest {
    std::uint32_t DatabaseID = 0;
    bool Overwrite = false;
    std::string TableName;
    TskByteView Dictionary;
    bool operator==(const TskTableBuildRequest &) const = default;
};
struct TskTableDeleteRequest { // refuses a longer name
    std::uint32_t DatabaseID = 0;
    std::string TableName;
    bool operator==(const TskTableDeleteRequest &) const = default;
};
struct TskTableRenameRequest { // refuses longer names
    std::uint32_t DatabaseID = 0;
    std::string OldName;
    std::string NewName;
    bool operator==(const TskTableRenameRequest &) const = default;
};
struct TskTableEmptyRequest { // refuses a longer name
    std::uint32_t DatabaseID = 0;
    std::uint32_t CursorID = 0; // 0 for none
    std::string TableName;
    bool operator==(const TskTableEmptyRequest &) const = default;
};
struct TskIndexAddRequest { // refuses a longer table name; a malformed descriptor is refused
    std::uint32_t DatabaseID = 0;
    std::uint32_t CursorID = 0;
    std::string TableName;
    TskIndexDescriptorBytes Index{}; // EncodeIndexDescriptor's 691 bytes
    bool operator==(const TskIndexAddRequest &) const = default;
};
struct TskIndexDropRequest { // refuses longer names
    std::uint32_t DatabaseID = 0;
    std::uint32_t CursorID = 0;
    std::string TableName;
    std::string IndexName;
    std::int32_t IndexNumber = 0;
    bool operator==(const TskIndexDropRequest &) const = default;
};
struct TskTableSetAutoIncRequest {
    std::uint32_t CursorID = 0;
    std::uint32_t Value = 0;
    bool operator==(const TskTableSetAutoIncRequest &) const = default;
};

// BLOBs.
struct TskBlobRequest { // BlobDelete, BlobGetLength
    std::uint32_t CursorID = 0;
    TskBlobNumber BlobNumber;
    bool operator==(const TskBlobRequest &) const = default;
};
struct TskBlobReadRequest {
    std::uint32_t CursorID = 0;
    TskBlobNumber BlobNumber;
    std::uint32_t Offset = 0;
    std::uint32_t Length = 0;
    bool operator==(const TskBlobReadRequest &) const = default;
};
struct TskBlobTruncateRequest {
    std::uint32_t CursorID = 0;
    TskBlobNumber BlobNumber;
    std::uint32_t Length = 0;
    bool operator==(const TskBlobTruncateRequest &) const = default;
};
struct TskBlobWriteRequest {
    std::uint32_t CursorID = 0;
    TskBlobNumber BlobNumber;
    std::uint32_t Offset = 0;
    TskByteView Data;
    bool operator==(const TskBlobWriteRequest &) const = default;
};
struct TskFileBlobAddRequest {
    std::uint32_t CursorID = 0;
    std::string FileName; // s255
    bool operator==(const TskFileBlobAddRequest &) const = default;
};
struct TskBlobFreeRequest {
    std::uint32_t CursorID = 0;
    TskBlobNumber BlobNumber;
    bool ReadOnly = false;
    bool operator==(const TskBlobFreeRequest &) const = default;
};

// Cursors.
struct TskCursorGetBookmarkRequest {
    std::uint32_t CursorID = 0;
    std::uint32_t BookmarkSize = 0;
    bool operator==(const TskCursorGetBookmarkRequest &) const = default;
};
struct TskCursorSetToBookmarkRequest {
    std::uint32_t CursorID = 0;
    TskByteView Bookmark;
    bool operator==(const TskCursorSetToBookmarkRequest &) const = default;
};
struct TskCursorSetToKeyRequest {
    std::uint32_t CursorID = 0;
    std::uint8_t SearchAction = 0;
    bool DirectKey = false;
    std::uint32_t FieldCount = 0;
    std::uint32_t PartialLength = 0;
    TskByteView Key; // K bytes when DirectKey, else a record image of R bytes
    bool operator==(const TskCursorSetToKeyRequest &) const = default;
};
struct TskCursorSwitchToIndexRequest {
    std::uint32_t CursorID = 0;
    std::string IndexName;
    std::int32_t IndexNumber = 0;
    bool KeepPosition = false;
    bool operator==(const TskCursorSwitchToIndexRequest &) const = default;
};
struct TskCursorSetRangeRequest {
    std::uint32_t CursorID = 0;
    bool DirectKey = false; // for both keys
    std::uint32_t FieldCount1 = 0;
    std::uint32_t PartialLength1 = 0;
    TskByteView Key1; // empty for none
    bool KeyInclusive1 = false;
    std::uint32_t FieldCount2 = 0;
    std::uint32_t PartialLength2 = 0;
    TskByteView Key2;
    bool KeyInclusive2 = false;
    bool operator==(const TskCursorSetRangeRequest &) const = default;
};
struct TskCursorCompareBookmarksRequest { // both bookmarks of one size
    std::uint32_t CursorID = 0;
    TskByteView Bookmark1;
    TskByteView Bookmark2;
    bool operator==(const TskCursorCompareBookmarksRequest &) const = default;
};
struct TskCursorCloneRequest {
    std::uint32_t CursorID = 0;
    std::uint8_t OpenMode = 0;
    bool operator==(const TskCursorCloneRequest &) const = default;
};
struct TskCursorSetToCursorRequest {
    std::uint32_t DestCursorID = 0;
    std::uint32_t SourceCursorID = 0;
    bool operator==(const TskCursorSetToCursorRequest &) const = default;
};
struct TskCursorFilterRequest { // CursorSetFilter, CursorOverrideFilter
    std::uint32_t CursorID = 0;
    std::int32_t Timeout = 0; // the filter's
    // A filter expression block whose second 16-bit word is its total length. Empty (no
    // filter) travels as skcEmptyFilterBlock, which is read back as empty.
    TskByteView Expression;
    bool operator==(const TskCursorFilterRequest &) const = default;
};
struct TskCursorPairRequest {
    std::uint32_t CursorID1 = 0;
    std::uint32_t CursorID2 = 0;
    bool Flag = false;
    bool operator==(const TskCursorPairRequest &) const = default;
};

// Records.
struct TskRecordReadRequest { // RecordGet, RecordGetNext, RecordGetPrior
    std::uint32_t CursorID = 0;
    std::uint32_t RecordLength = 0; // R, 0 without a buffer
    std::uint32_t BookmarkSize = 0; // B, 0 without a buffer
    std::uint8_t LockType = 0;
    bool operator==(const TskRecordReadRequest &) const = default;
};
struct TskRecordReleaseLockRequest {
    std::uint32_t CursorID = 0;
    bool AllLocks = false;
    bool operator==(const TskRecordReleaseLockRequest &) const = default;
};
struct TskRecordDeleteRequest {
    std::uint32_t CursorID = 0;
    std::uint32_t RecordLength = 0; // 0 when the deleted record is not wanted
    bool operator==(const TskRecordDeleteRequest &) const = default;
};
struct TskRecordInsertRequest {
    std::uint32_t CursorID = 0;
    std::uint32_t BookmarkSize = 0;
    std::uint8_t LockType = 0;
    TskByteView Record; // R bytes; R travels as its size
    bool operator==(const TskRecordInsertRequest &) const = default;
};
struct TskRecordModifyRequest {
    std::uint32_t CursorID = 0;
    std::uint32_t BookmarkSize = 0;
    bool ReleaseLock = false;
    TskByteView Record;
    bool operator==(const TskRecordModifyRequest &) const = default;
};
struct TskRecordExtractKeyRequest {
    std::uint32_t CursorID = 0;
    std::uint32_t KeyLength = 0; // K
    // True: the key of the current record; RecordLength zero bytes stand in for the record and
    // Record stays empty. False: Record holds RecordLength bytes.
    bool UseCurrentRecord = false;
    std::uint32_t RecordLength = 0;
    TskByteView Record;
    bool operator==(const TskRecordExtractKeyRequest &) const = default;
};
struct TskRecordGetForKeyRequest {
    std::uint32_t CursorID = 0;
    bool DirectKey = false;
    std::uint32_t FieldCount = 0;
    std::uint32_t PartialLength = 0;
    std::uint32_t RecordLength = 0; // 0 without a buffer
    std::uint32_t BookmarkSize = 0; // 0 without a buffer
    TskByteView Key;
    bool operator==(const TskRecordGetForKeyRequest &) const = default;
};
struct TskRecordGetBatchRequest {
    std::uint32_t CursorID = 0;
    std::uint32_t RecordLength = 0;
    std::uint32_t RecordsWanted = 0;
    bool operator==(const TskRecordGetBatchRequest &) const = default;
};
// The two batch requests carry their lengths in opposite orders (record length, then count;
// count, then bookmark size). Count x length must equal the bytes given and fit
// skcMaxBatchBytes (else skcRowFetchLimit, nothing is encoded).
struct TskRecordInsertBatchRequest {
    std::uint32_t CursorID = 0;
    std::uint32_t RecordLength = 0;
    std::uint32_t Count = 0;
    TskByteView Records;
    bool operator==(const TskRecordInsertBatchRequest &) const = default;
};
struct TskRecordDeleteBatchRequest {
    std::uint32_t CursorID = 0;
    std::uint32_t Count = 0;
    std::uint32_t BookmarkSize = 0;
    TskByteView Bookmarks;
    bool operator==(const TskRecordDeleteBatchRequest &) const = default;
};

// SQL.
struct TskSQLExecRequest {
    std::uint32_t StmtID = 0;
    std::uint8_t OpenMode = 0;
    bool operator==(const TskSQLExecRequest &) const = default;
};
struct TskSQLExecDirectRequest {
    std::uint32_t DatabaseID = 0;
    std::int32_t Timeout = 0;
    std::uint8_t OpenMode = 0;
    std::string QueryText; // sent NUL-terminated; a text holding a NUL is refused
    bool operator==(const TskSQLExecDirectRequest &) const = default;
};
struct TskSQLPrepareRequest {
    std::uint32_t StmtID = 0;
    std::string QueryText;
    bool operator==(const TskSQLPrepareRequest &) const = default;
};
// Refused (skcInvalidParameter) when the data block exceeds 65535 bytes or a descriptor's value
// does not lie inside it: the 16-bit offsets could not address it. The caller that packs the
// values must refuse the same before it narrows an offset or length to 16 bits.
struct TskSQLSetParamsRequest {
    std::uint32_t StmtID = 0;
    std::vector<TskSqlParamDesc> Params; // at most 65535
    TskByteView Data;
    bool operator==(const TskSQLSetParamsRequest &) const = default;
};

// Replies.
struct TskDateTimeReply {
    double DateTime = 0; // days since 30 December 1899, fraction = time of day
    bool operator==(const TskDateTimeReply &) const = default;
};
struct TskDatabaseIDReply { // DatabaseOpenByAlias, DatabaseOpenByPath
    std::uint32_t DatabaseID = 0;
    bool operator==(const TskDatabaseIDReply &) const = default;
};
// Entries of 252 bytes back to back; bytes after the last whole entry are ignored.
struct TskAliasListReply {
    std::vector<TskAliasEntry> Aliases;
    bool operator==(const TskAliasListReply &) const = default;
};
// Entries of 48 bytes (a name and 16 bytes a client does not read); a partial entry at the end
// is ignored.
struct TskTableListReply {
    std::vector<std::string> Tables;
    bool operator==(const TskTableListReply &) const = default;
};
// DatabaseQueryValue, TableGetRecordCount, TableGetAutoInc, BlobGetLength
struct TskValueReply {
    std::uint32_t Value = 0;
    bool operator==(const TskValueReply &) const = default;
};
struct TskPathReply { // AliasGetPath
    std::string Path;
    bool operator==(const TskPathReply &) const = default;
};
// TableExists, TableLockedExclusive, TableIsLocked, RecordIsLocked, ServerIsReadOnly
struct TskFlagReply {
    bool Value = false;
    bool operator==(const TskFlagReply &) const = default;
};
struct TskSessionIDReply {
    std::uint32_t SessionID = 0;
    bool operator==(const TskSessionIDReply &) const = default;
};
struct TskRebuildIDReply { // IndexRebuild, TablePack, TableRestructure
    std::uint32_t RebuildID = 0;
    bool operator==(const TskRebuildIDReply &) const = default;
};
struct TskRebuildStatusReply {
    TskRebuildStatus Status;
    bool Present = false;
    bool operator==(const TskRebuildStatusReply &) const = default;
};
// TableOpen, SQLExec, SQLExecDirect: the new cursor, its dictionary and the index it is on.
struct TskCursorOpenReply {
    std::uint32_t CursorID = 0;
    TskByteView Dictionary;
    std::int32_t IndexNumber = 0;
    bool operator==(const TskCursorOpenReply &) const = default;
};
struct TskDictionaryReply { // TableGetDictionary
    TskByteView Dictionary;
    bool operator==(const TskDictionaryReply &) const = default;
};
struct TskBlobNumberReply { // BlobCreate, FileBlobAdd
    TskBlobNumber BlobNumber;
    bool operator==(const TskBlobNumberReply &) const = default;
};
struct TskBlobReadReply { // N travels as the size of Data
    TskByteView Data;
    bool operator==(const TskBlobReadReply &) const = default;
};
struct TskBookmarkReply {
    TskByteView Bookmark;
    bool operator==(const TskBookmarkReply &) const = default;
};
struct TskCompareReply {
    std::int32_t Comparison = 0;
    bool operator==(const TskCompareReply &) const = default;
};
struct TskCursorIDReply { // CursorClone
    std::uint32_t CursorID = 0;
    bool operator==(const TskCursorIDReply &) const = default;
};
// RecordGet, RecordGetNext, RecordGetPrior, RecordGetForKey, RecordDelete
struct TskRecordReply {
    TskByteView Record;
    // The record's bookmark, sent after it when the request gave a bookmark size (reads only);
    // empty when the server sent the record alone.
    TskByteView Bookmark;
    bool operator==(const TskRecordReply &) const = default;
};
struct TskKeyReply { // RecordExtractKey
    TskByteView Key;
    bool operator==(const TskKeyReply &) const = default;
};
struct TskRecordBatchReply {
    std::uint32_t ReturnCount = 0;
    TskResult BatchError = 0; // may be non-zero while the reply's own code is 0
    TskByteView Records;      // ReturnCount records
    bool operator==(const TskRecordBatchReply &) const = default;
};
struct TskResultListReply { // RecordInsertBatch, RecordDeleteBatch: one code per item
    std::vector<TskResult> Results;
    bool operator==(const TskResultListReply &) const = default;
};
struct TskStmtIDReply { // SQLAlloc
    std::uint32_t StmtID = 0;
    bool operator==(const TskStmtIDReply &) const = default;
};
struct TskStreamReply { // SQLPrepare, SQLSetParams: bytes read by the query component
    TskByteView Data;
    bool operator==(const TskStreamReply &) const = default;
};

// ---------------------------------------------------------------------------------------------
// The catalogue: every message with its request and reply body.

#define SK_MESSAGE_CATALOGUE(X)                                                                    \
    X(sknmGetServerDateTime, TskNoBody, TskDateTimeReply)                                          \
    X(sknmClientSetTimeout, TskTimeoutRequest, TskNoBody)                                          \
    X(sknmDatabaseOpenByAlias, TskDatabaseOpenByAliasRequest, TskDatabaseIDReply)                  \
    X(sknmDatabaseClose, TskDatabaseRequest, TskNoBody)                                            \
    X(sknmAliasGetList, TskNoBody, TskAliasListReply)                                              \
    X(sknmTableGetList, TskTableGetListRequest, TskTableListReply)                                 \
    X(sknmAliasAdd, TskAliasPathRequest, TskNoBody)                                                \
    X(sknmDatabaseOpenByPath, TskDatabaseOpenByPathRequest, TskDatabaseIDReply)                    \
    X(sknmAliasDelete, TskAliasDeleteRequest, TskNoBody)                                           \
    X(sknmAliasSetPath, TskAliasPathRequest, TskNoBody)                                            \
    X(sknmDatabaseSetTimeout, TskDatabaseTimeoutRequest, TskNoBody)                                \
    X(sknmDatabaseQueryValue, TskDatabaseRequest, TskValueReply)                                   \
    X(sknmAliasModify, TskAliasModifyRequest, TskNoBody)                                           \
    X(sknmAliasGetPath, TskAliasRequest, TskPathReply)                                             \
    X(sknmTableExists, TskTableNameRequest, TskFlagReply)                                          \
    X(sknmTableLockedExclusive, TskTableNameRequest, TskFlagReply)                                 \
    X(sknmSessionAdd, TskTimeoutRequest, TskSessionIDReply)                                        \
    X(sknmSessionRemove, TskSessionRequest, TskNoBody)                                             \
    X(sknmSessionSetCurrent, TskSessionRequest, TskNoBody)                                         \
    X(sknmSessionSetTimeout, TskSessionTimeoutRequest, TskNoBody)                                  \
    X(sknmIndexRebuild, TskIndexRebuildRequest, TskRebuildIDReply)                                 \
    X(sknmTablePack, TskTableNameRequest, TskRebuildIDReply)                                       \
    X(sknmTableRestructure, TskTableRestructureRequest, TskRebuildIDReply)                         \
    X(sknmRebuildGetStatus, TskRebuildStatusRequest, TskRebuildStatusReply)                        \
    X(sknmTransactionStart, TskTransactionStartRequest, TskNoBody)                                 \
    X(sknmTransactionEnd, TskTransactionEndRequest, TskNoBody)                                     \
    X(sknmTableOpen, TskTableOpenRequest, TskCursorOpenReply)                                      \
    X(sknmTableLockAcquire, TskCursorLockRequest, TskNoBody)                                       \
    X(sknmTableLockRelease, TskTableLockReleaseRequest, TskNoBody)                                 \
    X(sknmTableIsLocked, TskCursorLockRequest, TskFlagReply)                                       \
    X(sknmTableGetDictionary, TskTableNameRequest, TskDictionaryReply)                             \
    X(sknmTableBuild, TskTableBuildRequest, TskNoBody)                                             \
    X(sknmTableDelete, TskTableDeleteRequest, TskNoBody)                                           \
    X(sknmTableRename, TskTableRenameRequest, TskNoBody)                                           \
    X(sknmTableGetRecordCount, TskCursorRequest, TskValueReply)                                    \
    X(sknmTableEmpty, TskTableEmptyRequest, TskNoBody)                                             \
    X(sknmIndexAdd, TskIndexAddRequest, TskNoBody)                                                 \
    X(sknmIndexDrop, TskIndexDropRequest, TskNoBody)                                               \
    X(sknmTableSetAutoInc, TskTableSetAutoIncRequest, TskNoBody)                                   \
    X(sknmTableGetAutoInc, TskCursorRequest, TskValueReply)                                        \
    X(sknmBlobCreate, TskCursorRequest, TskBlobNumberReply)                                        \
    X(sknmBlobDelete, TskBlobRequest, TskNoBody)                                                   \
    X(sknmBlobRead, TskBlobReadRequest, TskBlobReadReply)                                          \
    X(sknmBlobGetLength, TskBlobRequest, TskValueReply)                                            \
    X(sknmBlobTruncate, TskBlobTruncateRequest, TskNoBody)                                         \
    X(sknmBlobWrite, TskBlobWriteRequest, TskNoBody)                                               \
    X(sknmFileBlobAdd, TskFileBlobAddRequest, TskBlobNumberReply)                                  \
    X(sknmBlobFree, TskBlobFreeRequest, TskNoBody)                                                 \
    X(sknmCursorSetToBegin, TskCursorRequest, TskNoBody)                                           \
    X(sknmCursorSetToEnd, TskCursorRequest, TskNoBody)                                             \
    X(sknmCursorClose, TskCursorRequest, TskNoBody)                                                \
    X(sknmCursorGetBookmark, TskCursorGetBookmarkRequest, TskBookmarkReply)                        \
    X(sknmCursorSetToBookmark, TskCursorSetToBookmarkRequest, TskNoBody)                           \
    X(sknmCursorSetToKey, TskCursorSetToKeyRequest, TskNoBody)                                     \
    X(sknmCursorSwitchToIndex, TskCursorSwitchToIndexRequest, TskNoBody)                           \
    X(sknmCursorSetRange, TskCursorSetRangeRequest, TskNoBody)                                     \
    X(sknmCursorResetRange, TskCursorRequest, TskNoBody)                                           \
    X(sknmCursorCompareBookmarks, TskCursorCompareBookmarksRequest, TskCompareReply)               \
    X(sknmCursorClone, TskCursorCloneRequest, TskCursorIDReply)                                    \
    X(sknmCursorSetToCursor, TskCursorSetToCursorRequest, TskNoBody)                               \
    X(sknmCursorSetFilter, TskCursorFilterRequest, TskNoBody)                                      \
    X(sknmCursorOverrideFilter, TskCursorFilterRequest, TskNoBody)                                 \
    X(sknmCursorRestoreFilter, TskCursorRequest, TskNoBody)                                        \
    X(sknmCursorSetTimeout, TskCursorTimeoutRequest, TskNoBody)                                    \
    X(sknmCursorPairRequest, TskCursorPairRequest, TskNoBody)                                      \
    X(sknmRecordGet, TskRecordReadRequest, TskRecordReply)                                         \
    X(sknmRecordGetNext, TskRecordReadRequest, TskRecordReply)                                     \
    X(sknmRecordGetPrior, TskRecordReadRequest, TskRecordReply)                                    \
    X(sknmRecordReleaseLock, TskRecordReleaseLockRequest, TskNoBody)                               \
    X(sknmRecordDelete, TskRecordDeleteRequest, TskRecordReply)                                    \
    X(sknmRecordInsert, TskRecordInsertRequest, TskNoBody)                                         \
    X(sknmRecordModify, TskRecordModifyRequest, TskNoBody)                                         \
    X(sknmRecordExtractKey, TskRecordExtractKeyRequest, TskKeyReply)                               \
    X(sknmRecordGetForKey, TskRecordGetForKeyRequest, TskRecordReply)                              \
    X(sknmRecordGetBatch, TskRecordGetBatchRequest, TskRecordBatchReply)                           \
    X(sknmRecordInsertBatch, TskRecordInsertBatchRequest, TskResultListReply)                      \
    X(sknmRecordDeleteBatch, TskRecordDeleteBatchRequest, TskResultListReply)                      \
    X(sknmRecordIsLocked, TskCursorLockRequest, TskFlagReply)                                      \
    X(sknmSQLAlloc, TskDatabaseTimeoutRequest, TskStmtIDReply)                                     \
    X(sknmSQLExec, TskSQLExecRequest, TskCursorOpenReply)                                          \
    X(sknmSQLExecDirect, TskSQLExecDirectRequest, TskCursorOpenReply)                              \
    X(sknmSQLFree, TskStmtRequest, TskNoBody)                                                      \
    X(sknmSQLPrepare, TskSQLPrepareRequest, TskStreamReply)                                        \
    X(sknmSQLSetParams, TskSQLSetParamsRequest, TskStreamReply)                                    \
    X(sknmServerIsReadOnly, TskNoBody, TskFlagReply)

// TskMessageLayout<Id>::Request and ::Reply are the body types of message Id.
template <std::uint32_t MsgID> struct TskMessageLayout;

#define SK_DECLARE_MESSAGE_LAYOUT(id, request, reply)                                              \
    template <> struct TskMessageLayout<id> {                                                      \
        using Request = request;                                                                   \
        using Reply = reply;                                                                       \
    };
SK_MESSAGE_CATALOGUE(SK_DECLARE_MESSAGE_LAYOUT)
#undef SK_DECLARE_MESSAGE_LAYOUT

// The constant's name of a catalogue message ("sknmTableOpen"); nil for any other id.
const char *MessageName(std::uint32_t msgID);
// Every catalogue message id, in catalogue order.
std::span<const std::uint32_t> CatalogueMessageIDs();

// ---------------------------------------------------------------------------------------------
// The codec.
//
// Encoders lay out a body (replacing Body's content) and return 0, or return the code of a value
// the layout cannot carry (a refused name, an inconsistent length, a batch over the limit) with
// Body left empty. Decoders read the whole body through the bounded reader and return 0, or
// skcInvalidParameter for a short, long or inconsistent body (a length byte beyond its field,
// a length that disagrees with the bytes given) and leave the struct as it was. Views in a
// decoded struct point into the body.
//
// Replies whose size follows from the request (records, keys, bookmarks, BLOB data, batches)
// are decoded against that request.

#define SK_DECLARE_REQUEST_CODEC(type)                                                             \
    TskResult EncodeRequest(const type &request, TskMessageBody &body);                            \
    TskResult DecodeRequest(std::span<const std::uint8_t> body, type &request);
#define SK_DECLARE_REPLY_CODEC(type)                                                               \
    TskResult EncodeReply(const type &reply, TskMessageBody &body);                                \
    TskResult DecodeReply(std::span<const std::uint8_t> body, type &reply);
#define SK_DECLARE_REPLY_ENCODER(type)                                                             \
    TskResult EncodeReply(const type &reply, TskMessageBody &body);

SK_DECLARE_REQUEST_CODEC(TskNoBody)
SK_DECLARE_REQUEST_CODEC(TskTimeoutRequest)
SK_DECLARE_REQUEST_CODEC(TskDatabaseRequest)
SK_DECLARE_REQUEST_CODEC(TskDatabaseTimeoutRequest)
SK_DECLARE_REQUEST_CODEC(TskSessionRequest)
SK_DECLARE_REQUEST_CODEC(TskSessionTimeoutRequest)
SK_DECLARE_REQUEST_CODEC(TskCursorRequest)
SK_DECLARE_REQUEST_CODEC(TskCursorTimeoutRequest)
SK_DECLARE_REQUEST_CODEC(TskStmtRequest)
SK_DECLARE_REQUEST_CODEC(TskRebuildStatusRequest)
SK_DECLARE_REQUEST_CODEC(TskDatabaseOpenByAliasRequest)
SK_DECLARE_REQUEST_CODEC(TskDatabaseOpenByPathRequest)
SK_DECLARE_REQUEST_CODEC(TskTableGetListRequest)
SK_DECLARE_REQUEST_CODEC(TskAliasPathRequest)
SK_DECLARE_REQUEST_CODEC(TskAliasRequest)
SK_DECLARE_REQUEST_CODEC(TskAliasDeleteRequest)
SK_DECLARE_REQUEST_CODEC(TskAliasModifyRequest)
SK_DECLARE_REQUEST_CODEC(TskTableNameRequest)
SK_DECLARE_REQUEST_CODEC(TskIndexRebuildRequest)
SK_DECLARE_REQUEST_CODEC(TskTableRestructureRequest)
SK_DECLARE_REQUEST_CODEC(TskTransactionStartRequest)
SK_DECLARE_REQUEST_CODEC(TskTransactionEndRequest)
SK_DECLARE_REQUEST_CODEC(TskTableOpenRequest)
SK_DECLARE_REQUEST_CODEC(TskCursorLockRequest)
SK_DECLARE_REQUEST_CODEC(TskTableLockReleaseRequest)
SK_DECLARE_REQUEST_CODEC(TskTableBuildRequest)
SK_DECLARE_REQUEST_CODEC(TskTableDeleteRequest)
SK_DECLARE_REQUEST_CODEC(TskTableRenameRequest)
SK_DECLARE_REQUEST_CODEC(TskTableEmptyRequest)
SK_DECLARE_REQUEST_CODEC(TskIndexAddRequest)
SK_DECLARE_REQUEST_CODEC(TskIndexDropRequest)
SK_DECLARE_REQUEST_CODEC(TskTableSetAutoIncRequest)
SK_DECLARE_REQUEST_CODEC(TskBlobRequest)
SK_DECLARE_REQUEST_CODEC(TskBlobReadRequest)
SK_DECLARE_REQUEST_CODEC(TskBlobTruncateRequest)
SK_DECLARE_REQUEST_CODEC(TskBlobWriteRequest)
SK_DECLARE_REQUEST_CODEC(TskFileBlobAddRequest)
SK_DECLARE_REQUEST_CODEC(TskBlobFreeRequest)
SK_DECLARE_REQUEST_CODEC(TskCursorGetBookmarkRequest)
SK_DECLARE_REQUEST_CODEC(TskCursorSetToBookmarkRequest)
SK_DECLARE_REQUEST_CODEC(TskCursorSetToKeyRequest)
SK_DECLARE_REQUEST_CODEC(TskCursorSwitchToIndexRequest)
SK_DECLARE_REQUEST_CODEC(TskCursorSetRangeRequest)
SK_DECLARE_REQUEST_CODEC(TskCursorCompareBookmarksRequest)
SK_DECLARE_REQUEST_CODEC(TskCursorCloneRequest)
SK_DECLARE_REQUEST_CODEC(TskCursorSetToCursorRequest)
SK_DECLARE_REQUEST_CODEC(TskCursorFilterRequest)
SK_DECLARE_REQUEST_CODEC(TskCursorPairRequest)
SK_DECLARE_REQUEST_CODEC(TskRecordReadRequest)
SK_DECLARE_REQUEST_CODEC(TskRecordReleaseLockRequest)
SK_DECLARE_REQUEST_CODEC(TskRecordDeleteRequest)
SK_DECLARE_REQUEST_CODEC(TskRecordInsertRequest)
SK_DECLARE_REQUEST_CODEC(TskRecordModifyRequest)
SK_DECLARE_REQUEST_CODEC(TskRecordExtractKeyRequest)
SK_DECLARE_REQUEST_CODEC(TskRecordGetForKeyRequest)
SK_DECLARE_REQUEST_CODEC(TskRecordGetBatchRequest)
SK_DECLARE_REQUEST_CODEC(TskRecordInsertBatchRequest)
SK_DECLARE_REQUEST_CODEC(TskRecordDeleteBatchRequest)
SK_DECLARE_REQUEST_CODEC(TskSQLExecRequest)
SK_DECLARE_REQUEST_CODEC(TskSQLExecDirectRequest)
SK_DECLARE_REQUEST_CODEC(TskSQLPrepareRequest)
SK_DECLARE_REQUEST_CODEC(TskSQLSetParamsRequest)

SK_DECLARE_REPLY_CODEC(TskNoBody)
SK_DECLARE_REPLY_CODEC(TskDateTimeReply)
SK_DECLARE_REPLY_CODEC(TskDatabaseIDReply)
SK_DECLARE_REPLY_CODEC(TskAliasListReply)
SK_DECLARE_REPLY_CODEC(TskTableListReply)
SK_DECLARE_REPLY_CODEC(TskValueReply)
SK_DECLARE_REPLY_CODEC(TskPathReply)
SK_DECLARE_REPLY_CODEC(TskFlagReply)
SK_DECLARE_REPLY_CODEC(TskSessionIDReply)
SK_DECLARE_REPLY_CODEC(TskRebuildIDReply)
SK_DECLARE_REPLY_CODEC(TskRebuildStatusReply)
SK_DECLARE_REPLY_CODEC(TskCursorOpenReply)
SK_DECLARE_REPLY_CODEC(TskDictionaryReply)
SK_DECLARE_REPLY_CODEC(TskBlobNumberReply)
SK_DECLARE_REPLY_CODEC(TskCompareReply)
SK_DECLARE_REPLY_CODEC(TskCursorIDReply)
SK_DECLARE_REPLY_CODEC(TskStmtIDReply)
SK_DECLARE_REPLY_CODEC(TskStreamReply)
SK_DECLARE_REPLY_ENCODER(TskBlobReadReply)
SK_DECLARE_REPLY_ENCODER(TskBookmarkReply)
SK_DECLARE_REPLY_ENCODER(TskRecordReply)
SK_DECLARE_REPLY_ENCODER(TskKeyReply)
SK_DECLARE_REPLY_ENCODER(TskRecordBatchReply)
SK_DECLARE_REPLY_ENCODER(TskResultListReply)

#undef SK_DECLARE_REQUEST_CODEC
#undef SK_DECLARE_REPLY_CODEC
#undef SK_DECLARE_REPLY_ENCODER

// Messages that carry a dictionary are decoded by reading the dictionary itself (its stream has
// no length of its own). These forms read it into the caller's Dictionary, so that a client
// reads it once; on failure Dictionary may hold what was read before the failure.
TskResult DecodeRequest(std::span<const std::uint8_t> body, TskTableBuildRequest &request,
                        TskDataDictionary &dictionary);
TskResult DecodeRequest(std::span<const std::uint8_t> body, TskTableRestructureRequest &request,
                        TskDataDictionary &dictionary);
TskResult DecodeReply(std::span<const std::uint8_t> body, TskCursorOpenReply &reply,
                      TskDataDictionary &dictionary);
TskResult DecodeReply(std::span<const std::uint8_t> body, TskDictionaryReply &reply,
                      TskDataDictionary &dictionary);

// Replies read against their request.
//
// A record read answers R bytes when the request gave R (a reply of R + B bytes, the record
// followed by its bookmark, is taken too, and only the R record bytes are kept: the bookmark has
// its own message); nothing when it gave 0.
TskResult DecodeReply(std::span<const std::uint8_t> body, const TskRecordReadRequest &request,
                      TskRecordReply &reply);
TskResult DecodeReply(std::span<const std::uint8_t> body, const TskRecordGetForKeyRequest &request,
                      TskRecordReply &reply);
// The deleted record: exactly R bytes (none when R is 0).
TskResult DecodeReply(std::span<const std::uint8_t> body, const TskRecordDeleteRequest &request,
                      TskRecordReply &reply);
// Exactly K bytes.
TskResult DecodeReply(std::span<const std::uint8_t> body, const TskRecordExtractKeyRequest &request,
                      TskKeyReply &reply);
// Exactly B bytes.
TskResult DecodeReply(std::span<const std::uint8_t> body,
                      const TskCursorGetBookmarkRequest &request, TskBookmarkReply &reply);
// N, then N bytes; N may not exceed the length asked for.
TskResult DecodeReply(std::span<const std::uint8_t> body, const TskBlobReadRequest &request,
                      TskBlobReadReply &reply);
// A BlobRead reply built in place, its bytes read straight into it: the body's first
// skcBlobReadReplyHead bytes are left for N, and FinishBlobReadReply writes N there from the
// bytes that follow. The body is then what EncodeReply makes of those bytes.
inline constexpr std::size_t skcBlobReadReplyHead = 4;
TskResult FinishBlobReadReply(TskMessageBody &body);
// N, the batch's code, then N records; N may not exceed the records wanted.
TskResult DecodeReply(std::span<const std::uint8_t> body, const TskRecordGetBatchRequest &request,
                      TskRecordBatchReply &reply);
// One 32-bit code per record or bookmark sent.
TskResult DecodeReply(std::span<const std::uint8_t> body,
                      const TskRecordInsertBatchRequest &request, TskResultListReply &reply);
TskResult DecodeReply(std::span<const std::uint8_t> body,
                      const TskRecordDeleteBatchRequest &request, TskResultListReply &reply);

// The first non-zero code of a batch's results, or 0.
TskResult FirstFailure(const TskResultListReply &reply);

// ---------------------------------------------------------------------------------------------
// Bundles (message 255): replies to later requests sent ahead in one body, each a sub-record
//   +0 MsgID | +4 Length, this 12-byte head included | +8 ErrorCode u16 | +10 Kind u8 |
//   +11 one byte not read | +12 the reply's body (Length - 12 bytes)

// Splits a bundle's body into the replies it carries, in bundle order. When the first reply
// carries a non-zero code it is the only one taken. An empty bundle, a sub-record whose Length
// is below 12 or runs past the body, or a nested bundle gives skcInvalidParameter and no reply
// at all (Replies is left as it was). Bodies are views into Body.
TskResult UnpackBundle(std::span<const std::uint8_t> body, std::vector<TskBundledReply> &replies);
// Lays out a bundle. Refuses (skcInvalidParameter) an empty list, a nested bundle and a code
// outside 0 .. 65535.
TskResult EncodeBundle(std::span<const TskBundledReply> replies, TskMessageBody &body);

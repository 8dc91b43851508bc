// The server-engine interface: the one way the data access components reach a Skerry 2 server
// (92 operations on handles, each returning a result code), with the engine's lifecycle, its
// attached components and its register of interests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skhash.h"
#include "skllbase.h"
#include "skllcomp.h"
#include "skmsgcat.h"
#include "skwireadd.h"

class TStream;
class TskBaseServerEngine;
struct TskIndexDescriptor;

// Handles of the server objects an engine issued. 0 is never a valid handle; only the engine
// that issued a handle understands it.
using TskClientID = std::uint32_t;   // one login to one server
using TskSessionID = std::uint32_t;  // a session of a client
using TskDatabaseID = std::uint32_t; // an open database (alias or path)
using TskCursorID = std::uint32_t;   // an open table or an SQL result set
using TskSqlStmtID = std::uint32_t;  // an SQL statement

// Open mode: 0 read-only, 1 read-write. Share mode: 0 exclusive, 1 shared.
using TskOpenMode = std::uint8_t;
using TskShareMode = std::uint8_t;
// Passed to the server unchanged; their values are fixed by the callers.
using TskLockType = std::uint8_t;
using TskSearchAction = std::uint8_t;
// Which record a read of one record takes: the current one, the next or the prior.
enum class TskRecordMove : std::uint8_t { Current, Next, Prior };

// The process-wide list of every server engine in existence (nil before the unit starts and
// after it ends): TskIntListItems keyed by the engine.
extern TskThreadList *ServerEngineList;
void skllengInitialize();
void skllengFinalize();

// Records that an object A is interested in an object B, in both directions. Objects are only
// compared, never dereferenced. The structure does not lock; the engine holds Portal's write
// lock around each change.
class TskInterestStructure : public TskObject {
public:
    TskInterestStructure();
    ~TskInterestStructure() override;

    void AddInterest(const void *a, const void *b);
    // Forgets every interest of A (nothing when A has none).
    void RemoveAllInterests(const void *a);
    void RemoveInterest(const void *a, const void *b);

    // The objects A is interested in, and those interested in B (in insertion order).
    std::vector<const void *> InterestsOf(const void *a) const;
    std::vector<const void *> InterestedIn(const void *b) const;
    // Keys of the two tables (for checks that a drained key is dropped).
    std::int32_t SourceCount() const { return bySource_->Count(); }
    std::int32_t TargetCount() const { return byTarget_->Count(); }

    TskReadWritePortal *Portal() const { return portal_; }

private:
    static void Link(TskHash *table, const void *key, const void *item);
    // Removes Item from Key's list; drops Key when the list is left empty.
    static void Unlink(TskHash *table, const void *key, const void *item);
    static std::vector<const void *> ItemsOf(const TskHash *table, const void *key);

    TskHash *byTarget_; // B -> list of A
    TskHash *bySource_; // A -> list of B
    TskReadWritePortal *portal_;
};

// A state component that attaches itself to an engine: the engine walks it through every state
// change of its own and sets and clears its engine reference. The remote engine attaches none.
class TskEngineAttachedComponent : public TskStateComponent {
public:
    explicit TskEngineAttachedComponent(TComponent *owner) : TskStateComponent(owner) {}

    TskBaseServerEngine *ServerEngine() const { return serverEngine_; }
    // Set by AttachComponent, cleared by DetachComponent and by the engine's destruction.
    virtual void SetServerEngine(TskBaseServerEngine *engine) { serverEngine_ = engine; }

private:
    TskBaseServerEngine *serverEngine_ = nullptr;
};

// The engine. Abstract: it keeps the lifecycle, the attached components and the interests, and
// leaves every server operation to a descendant.
//
// The virtual operations come in a fixed order: those of the component classes (notification,
// logging, lifecycle), the four accessors of the published properties, the five interest and
// attachment operations, then the 92 server operations. "var" parameters of the operations are
// references the operation sets; an operation that does not succeed leaves them as they were
// unless it says otherwise.
class TskBaseServerEngine : public TskStateComponent {
public:
    explicit TskBaseServerEngine(TComponent *owner);

    // Walks to Target one step at a time. At every step each attached component (newest first)
    // is told the step's state before the engine enters it, its hook runs and OnStateChange is
    // called. The walk uses a snapshot of the attached components, so one may detach itself
    // meanwhile (it is then skipped). A failure anywhere returns the components that already
    // stepped and the engine to the state they had when the call began, and travels on.
    void SetState(TskState target) override;

    // Published properties, each read and written through its own virtual accessor.
    bool IsReadOnly() { return GetIsReadOnly(); }
    bool NoAutoSaveCfg() { return GetNoAutoSaveCfg(); }
    virtual bool GetNoAutoSaveCfg() = 0;
    virtual bool GetIsReadOnly() = 0;
    virtual void SetNoAutoSaveCfg(bool value) = 0;
    virtual void SetIsReadOnly(bool value) = 0;

    // Interests, under the structure's write lock.
    virtual void AddInterest(const void *a, const void *b);
    virtual void AttachComponent(TskEngineAttachedComponent *component);
    virtual void RemoveAllInterests(const void *a);
    virtual void RemoveInterest(const void *a, const void *b);
    // Clears the component's engine reference, takes it out of the attached list and forgets
    // its interests. A component that is not attached is left alone.
    virtual void DetachComponent(TskEngineAttachedComponent *component);

    // ---- The server operations, in their fixed order ----------------------------------------

    // The servers that answer a discovery broadcast: sorted, each name joined to its address
    // by an at sign.
    virtual TskResult GetServerNames(std::vector<std::string> *list, std::int32_t timeout) = 0;
    virtual TskResult TransactionCommit(TskDatabaseID databaseID) = 0;
    virtual TskResult TransactionRollback(TskDatabaseID databaseID) = 0;
    // Raises a non-zero result as EskDatabaseError.
    virtual TskResult TransactionStart(TskDatabaseID databaseID, bool failSafe) = 0;
    // Logs in. Name is not used by the remote engine (the data access client passes its stored
    // user name); UserName is the name to log in with.
    virtual TskResult ClientAdd(TskClientID &clientID, const std::string &name,
                                const std::string &userName, std::int32_t timeout,
                                TskWord32 &passwordHash) = 0;
    virtual TskResult ClientRemove(TskClientID clientID) = 0;
    virtual TskResult ClientSetTimeout(TskClientID clientID, std::int32_t timeout) = 0;
    virtual TskResult SessionAdd(TskClientID clientID, std::int32_t timeout,
                                 TskSessionID &sessionID) = 0;
    virtual TskResult SessionCount(TskClientID clientID, std::int32_t &count) = 0;
    virtual TskResult SessionGetCurrent(TskClientID clientID, TskSessionID &sessionID) = 0;
    virtual TskResult SessionRemove(TskClientID clientID, TskSessionID sessionID) = 0;
    virtual TskResult SessionSetCurrent(TskClientID clientID, TskSessionID sessionID) = 0;
    virtual TskResult SessionSetTimeout(TskClientID clientID, TskSessionID sessionID,
                                        std::int32_t timeout) = 0;
    virtual TskResult AliasAdd(const std::string &alias, const std::string &path,
                               TskClientID clientID) = 0;
    // The server's aliases, each with its path (the list is cleared first).
    virtual TskResult AliasGetList(std::vector<TskAliasEntry> &list, TskClientID clientID) = 0;
    virtual TskResult RecoveryAliasList() = 0;
    virtual TskResult AliasSetPath(const std::string &alias, const std::string &path,
                                   TskClientID clientID) = 0;
    virtual TskResult DatabaseClose(TskDatabaseID databaseID) = 0;
    virtual TskResult AliasDelete(const std::string &alias, TskClientID clientID) = 0;
    virtual TskResult AliasGetPath(const std::string &alias, std::string &path,
                                   TskClientID clientID) = 0;
    virtual TskResult DatabaseQueryValue(TskDatabaseID databaseID, std::uint32_t &value) = 0;
    virtual TskResult AliasModify(TskClientID clientID, const std::string &alias,
                                  const std::string &newName, const std::string &newPath) = 0;
    virtual TskResult DatabaseOpenByAlias(TskClientID clientID, const std::string &alias,
                                          TskOpenMode openMode, TskShareMode shareMode,
                                          std::int32_t timeout, TskDatabaseID &databaseID) = 0;
    virtual TskResult DatabaseOpenByPath(TskClientID clientID, const std::string &path,
                                         TskOpenMode openMode, TskShareMode shareMode,
                                         std::int32_t timeout, TskDatabaseID &databaseID) = 0;
    virtual TskResult DatabaseSetTimeout(TskDatabaseID databaseID, std::int32_t timeout) = 0;
    virtual TskResult TableExists(TskDatabaseID databaseID, const std::string &tableName,
                                  bool &exists) = 0;
    // The database's table names (the list is cleared first); Mask at most 35 characters.
    virtual TskResult TableGetList(TskDatabaseID databaseID, const std::string &mask,
                                   std::vector<std::string> &list) = 0;
    virtual TskResult TableLockedExclusive(TskDatabaseID databaseID, const std::string &tableName,
                                           bool &locked) = 0;
    virtual TskResult RebuildGetStatus(std::int32_t rebuildID, TskClientID clientID,
                                       bool &isPresent, TskRebuildStatus &status) = 0;
    // CursorID 0 for none.
    virtual TskResult IndexAdd(TskDatabaseID databaseID, TskCursorID cursorID,
                               const std::string &tableName, const TskIndexDescriptor &index) = 0;
    virtual TskResult TableBuild(TskDatabaseID databaseID, bool overwrite,
                                 const std::string &tableName, bool notSent,
                                 TskDataDictionary &dictionary) = 0;
    virtual TskResult TableDelete(TskDatabaseID databaseID, const std::string &tableName) = 0;
    virtual TskResult IndexDrop(TskDatabaseID databaseID, TskCursorID cursorID,
                                const std::string &tableName, const std::string &indexName,
                                std::int32_t indexNumber) = 0;
    virtual TskResult TableEmpty(TskDatabaseID databaseID, TskCursorID cursorID,
                                 const std::string &tableName) = 0;
    virtual TskResult TableGetAutoInc(TskCursorID cursorID, std::uint32_t &value) = 0;
    // Stream receives the dictionary in its stream form, from position 0.
    virtual TskResult TableGetDictionary(TskDatabaseID databaseID, const std::string &tableName,
                                         bool notSent, TStream *stream) = 0;
    virtual TskResult TableGetRecordCount(TskCursorID cursorID, std::uint32_t &count) = 0;
    // Stream receives the reply: the cursor identifier, the dictionary's stream form, the
    // number of the index opened. Flag is kept by the cursor and not sent.
    virtual TskResult TableOpen(TskDatabaseID databaseID, const std::string &tableName, bool flag,
                                const std::string &indexName, std::int32_t indexNumber,
                                TskOpenMode openMode, TskShareMode shareMode, std::int32_t timeout,
                                TskCursorID &cursorID, TStream *stream) = 0;
    // RebuildID is -1 until a successful reply sets it.
    virtual TskResult TablePack(TskDatabaseID databaseID, const std::string &tableName,
                                std::int32_t &rebuildID) = 0;
    virtual TskResult IndexRebuild(TskDatabaseID databaseID, const std::string &tableName,
                                   const std::string &indexName, std::int32_t indexNumber,
                                   std::int32_t &rebuildID) = 0;
    virtual TskResult TableRename(TskDatabaseID databaseID, const std::string &oldName,
                                  const std::string &newName) = 0;
    // FieldMap may be nil.
    virtual TskResult TableRestructure(TskDatabaseID databaseID, const std::string &tableName,
                                       TskDataDictionary &dictionary,
                                       const std::vector<std::string> *fieldMap,
                                       std::int32_t &rebuildID) = 0;
    virtual TskResult TableSetAutoInc(TskCursorID cursorID, std::uint32_t value) = 0;
    virtual TskResult TableIsLocked(TskCursorID cursorID, TskLockType lockType, bool &isLocked) = 0;
    virtual TskResult TableLockAcquire(TskCursorID cursorID, TskLockType lockType) = 0;
    virtual TskResult TableLockRelease(TskCursorID cursorID, TskLockType lockType) = 0;
    virtual TskResult CursorClone(TskCursorID cursorID, TskOpenMode openMode,
                                  TskCursorID &newCursorID) = 0;
    virtual TskResult CursorClose(TskCursorID cursorID) = 0;
    // Both bookmarks of the cursor's bookmark size.
    virtual TskResult CursorCompareBookmarks(TskCursorID cursorID, const void *bookmark1,
                                             const void *bookmark2,
                                             std::int32_t &compareResult) = 0;
    virtual TskResult CursorPairRequest(TskCursorID cursorID1, TskCursorID cursorID2,
                                        bool flag) = 0;
    // Bookmark: a buffer of the cursor's bookmark size.
    virtual TskResult CursorGetBookmark(TskCursorID cursorID, void *bookmark) = 0;
    virtual TskResult CursorGetBookmarkSize(TskCursorID cursorID, std::uint32_t &size) = 0;
    // Expression: a filter expression block (its second 16-bit word is its length), or nil.
    virtual TskResult CursorOverrideFilter(TskCursorID cursorID, const void *expression,
                                           std::int32_t timeout) = 0;
    virtual TskResult CursorResetRange(TskCursorID cursorID) = 0;
    virtual TskResult CursorRestoreFilter(TskCursorID cursorID) = 0;
    // A key is K bytes with DirectKey, else a record image; nil for none.
    virtual TskResult CursorSetRange(TskCursorID cursorID, bool directKey,
                                     std::uint32_t fieldCount1, std::uint32_t partialLen1,
                                     const void *key1, bool keyIncl1, std::uint32_t fieldCount2,
                                     std::uint32_t partialLen2, const void *key2,
                                     bool keyIncl2) = 0;
    virtual TskResult CursorSetTimeout(TskCursorID cursorID, std::int32_t timeout) = 0;
    virtual TskResult CursorSetToBegin(TskCursorID cursorID) = 0;
    virtual TskResult CursorSetToBookmark(TskCursorID cursorID, const void *bookmark) = 0;
    virtual TskResult CursorSetToCursor(TskCursorID destCursorID, TskCursorID sourceCursorID) = 0;
    virtual TskResult CursorSetToEnd(TskCursorID cursorID) = 0;
    virtual TskResult CursorSetToKey(TskCursorID cursorID, TskSearchAction searchAction,
                                     bool directKey, std::uint32_t fieldCount,
                                     std::uint32_t partialLen, const void *key) = 0;
    virtual TskResult CursorSwitchToIndex(TskCursorID cursorID, const std::string &indexName,
                                          std::int32_t indexNumber, bool keepPosition) = 0;
    virtual TskResult CursorSetFilter(TskCursorID cursorID, const void *expression,
                                      std::int32_t timeout) = 0;
    // Record buffers are of the cursor's record length; nil where "or none" is allowed.
    virtual TskResult RecordDelete(TskCursorID cursorID, void *data) = 0;
    // Errors receives Count result codes.
    virtual TskResult RecordDeleteBatch(TskCursorID cursorID, std::uint32_t count,
                                        std::uint32_t bookmarkSize, const void *bookmarks,
                                        TskResult *errors) = 0;
    // Data nil: the key of the current record. Key: a buffer of the current index's key length.
    virtual TskResult RecordExtractKey(TskCursorID cursorID, const void *data, void *key) = 0;
    virtual TskResult RecordGet(TskCursorID cursorID, TskLockType lockType, void *data) = 0;
    // Data: room for RequestCount records of RecordLength bytes.
    virtual TskResult RecordGetBatch(TskCursorID cursorID, std::uint32_t requestCount,
                                     std::uint32_t recordLength, std::uint32_t &returnCount,
                                     void *data, TskResult &error) = 0;
    virtual TskResult RecordGetForKey(TskCursorID cursorID, bool directKey,
                                      std::uint32_t fieldCount, std::uint32_t partialLen,
                                      const void *key, void *data, bool firstCall) = 0;
    virtual TskResult RecordGetNext(TskCursorID cursorID, TskLockType lockType, void *data) = 0;
    virtual TskResult RecordGetPrior(TskCursorID cursorID, TskLockType lockType, void *data) = 0;
    // RecordGet, RecordGetNext or RecordGetPrior into Data, which has room for the record and
    // the cursor's bookmark after it. BookmarkRead: the server sent the record's bookmark with
    // it, and it follows the record in Data (no CursorGetBookmark needed). An engine that
    // cannot bring it (its server did not grant skwaRecordBookmark) reads the record alone.
    virtual TskResult RecordReadWithBookmark(TskCursorID cursorID, TskRecordMove move,
                                             TskLockType lockType, void *data, bool &bookmarkRead);
    // Whether the server of Cursor granted its login the wire addition Addition (one bit of
    // skwireadd.h). An engine that talks to no such server grants nothing.
    virtual bool CursorHasWireAddition(TskCursorID cursorID, TskWireAdditions addition);
    virtual TskResult RecordInsert(TskCursorID cursorID, TskLockType lockType,
                                   const void *data) = 0;
    virtual TskResult RecordInsertBatch(TskCursorID cursorID, std::uint32_t count,
                                        std::uint32_t recordLength, const void *records,
                                        TskResult *errors) = 0;
    // RecordInsertBatch in two halves, so that the caller can make its next batch while the
    // server stores this one. Send sends the records and returns before the answer; Sent is
    // False from an engine that cannot (nothing was sent: the caller uses RecordInsertBatch).
    // Result waits for the answer to what Send sent: Errors receives Count result codes, Count
    // being what was sent. Any other request of the cursor's login waits for that answer
    // first, and keeps it for Result.
    virtual TskResult RecordInsertBatchSend(TskCursorID cursorID, std::uint32_t count,
                                            std::uint32_t recordLength, const void *records,
                                            bool &sent);
    virtual TskResult RecordInsertBatchResult(TskCursorID cursorID, std::uint32_t count,
                                              TskResult *errors);
    virtual TskResult RecordIsLocked(TskCursorID cursorID, TskLockType lockType,
                                     bool &isLocked) = 0;
    virtual TskResult RecordModify(TskCursorID cursorID, const void *data, bool releaseLock) = 0;
    virtual TskResult RecordReleaseLock(TskCursorID cursorID, bool allLocks) = 0;
    virtual TskResult BlobCreate(TskCursorID cursorID, TskBlobNumber &blobNumber) = 0;
    virtual TskResult BlobDelete(TskCursorID cursorID, const TskBlobNumber &blobNumber) = 0;
    virtual TskResult BlobRead(TskCursorID cursorID, const TskBlobNumber &blobNumber,
                               std::uint32_t offset, std::uint32_t length, void *buffer,
                               std::uint32_t &bytesRead) = 0;
    virtual TskResult BlobFree(TskCursorID cursorID, const TskBlobNumber &blobNumber,
                               bool readOnly) = 0;
    virtual TskResult BlobGetLength(TskCursorID cursorID, const TskBlobNumber &blobNumber,
                                    std::uint32_t &length) = 0;
    virtual TskResult BlobTruncate(TskCursorID cursorID, const TskBlobNumber &blobNumber,
                                   std::uint32_t length) = 0;
    virtual TskResult BlobWrite(TskCursorID cursorID, const TskBlobNumber &blobNumber,
                                std::uint32_t offset, std::uint32_t length, const void *buffer) = 0;
    virtual TskResult FileBlobAdd(TskCursorID cursorID, const std::string &fileName,
                                  TskBlobNumber &blobNumber) = 0;
    virtual TskResult SQLAlloc(TskClientID clientID, TskDatabaseID databaseID, std::int32_t timeout,
                               TskSqlStmtID &stmtID) = 0;
    virtual TskResult SQLExec(TskSqlStmtID stmtID, TskOpenMode openMode, TskCursorID &cursorID,
                              TStream *stream) = 0;
    virtual TskResult SQLExecDirect(TskClientID clientID, TskDatabaseID databaseID,
                                    const char *queryText, std::int32_t timeout,
                                    TskOpenMode openMode, TskCursorID &cursorID,
                                    TStream *stream) = 0;
    virtual TskResult SQLFree(TskSqlStmtID stmtID) = 0;
    virtual TskResult SQLPrepare(TskSqlStmtID stmtID, const char *queryText, TStream *stream) = 0;
    virtual TskResult SQLSetParams(TskSqlStmtID stmtID, std::uint16_t paramCount,
                                   const TskSqlParamDesc *paramDescs, const void *data,
                                   std::uint32_t dataLength, TStream *stream) = 0;
    // A day number: whole days since 30 December 1899, the fraction the time of day.
    virtual TskResult GetServerDateTime(double &dateTime) = 0;

    // ------------------------------------------------------------------------------------------

    // The attached components, oldest first (a snapshot).
    std::vector<TskEngineAttachedComponent *> AttachedComponents() const;
    TskInterestStructure *Interests() const { return interests_; }

    std::string ClassName() const override { return "TskBaseServerEngine"; }

protected:
    void Destroy() override;

    // One step of SetState for the engine and its attached components: the components are
    // told Next, then the engine enters it. Components that stepped are added to Stepped.
    void StepTo(TskState next, std::vector<TskEngineAttachedComponent *> &stepped);
    // Returns the components in Stepped and the engine to Original after a failed walk.
    void RestoreAfterFailure(TskState original,
                             const std::vector<TskEngineAttachedComponent *> &stepped);

private:
    bool IsAttached(const TskEngineAttachedComponent *component) const;

    TskThreadList *attached_;
    TskInterestStructure *interests_;
};

// The remote server engine: every server operation becomes one request message to a Skerry 2
// server, sent through a transport by a client-side proxy of the server object it names (a
// login, session, database, cursor or SQL statement), its reply awaited, checked and decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "skdtmsgq.h"
#include "skllcomm.h"
#include "sklldict.h"
#include "skmsgcat.h"
#include "sksrintm.h"
#include "skwireadd.h"

class TStream;
class TSKProxyClient;
class TSKProxySession;
class TSKProxyDatabase;
class TSKProxyCursor;
class TskProxySQLStmt;
class TSKRemoteServerEngine;

// The process-wide list of remote engines (nil before the unit starts and after it ends).
extern TskThreadList *RemoteServerEngineList;
void skclrengInitialize();
void skclrengFinalize();

// The wire additions this library uses, which every login asks its server for.
inline constexpr TskWireAdditions skwaClientUses =
    skwaRecordBookmark | skwaCountSlices | skwaFilterContains | skwaWorkNotices;
// The additions the logins of this process ask for: skwaClientUses, unless a test or a
// benchmark asks for fewer, to run the client as it runs with a server that grants none.
TskWireAdditions WireAdditionsAskedFor();
void SetWireAdditionsAskedFor(TskWireAdditions additions);

// Result codes of the engine and its proxies.
inline constexpr TskResult skcInvalidHandle = 9990; // "Invalid handle to the function."
inline constexpr TskResult skcNoReply = 10756;      // "Operation not applicable."
inline constexpr TskResult skcWrongReply = 10760;   // a reply to another message
inline constexpr TskResult skcNotSupported = 12289; // "Capability not supported."
inline constexpr TskResult skcConnectionLost = 292; // "Connection to server is no longer valid."
inline constexpr TskResult skcTransportError = 293; // "Transport error occurred. ..."
inline constexpr TskResult skcReplyTimedOut = 288;  // "Timed out waiting for reply"
// The time-out of the login's request for the wire additions (milliseconds), when the client's
// own is longer or none.
inline constexpr std::int32_t kWireAdditionsTimeout = 1500;

// ---------------------------------------------------------------------------------------------
// Handles

enum class TskProxyKind : std::uint8_t { Client = 1, Session, Database, Cursor, Statement };

class TskProxyObject;

// The process-wide table that issues the 32-bit handles of the proxies. A handle holds the
// proxy's kind, a slot and the slot's generation; it names a proxy only while that proxy lives,
// only for the engine that issued it and only as its own kind. Handles are looked up, never
// turned back into pointers.
class TskProxyHandles {
public:
    // A new handle for Object, issued by Engine; 0 when every slot is taken.
    static std::uint32_t Acquire(TskProxyKind kind, TskProxyObject *object, const void *engine);
    static void Release(std::uint32_t handle);
    // The proxy of that kind the handle names for Engine, or nil.
    static TskProxyObject *Find(std::uint32_t handle, TskProxyKind kind, const void *engine);
    // Handles in use (for tests of leaks).
    static std::int32_t LiveCount();
};

// Base of the proxies: the handle that names it, released when it goes.
class TskProxyObject : public TskObject {
public:
    std::uint32_t Handle() const { return handle_; }
    // Takes a handle for this proxy, issued by Engine; False when none is left.
    bool Register(TskProxyKind kind, const void *engine);

protected:
    TskProxyObject() = default;
    ~TskProxyObject() override;

private:
    std::uint32_t handle_ = 0;
};

// Frees a TskObject held in a unique_ptr.
struct TskObjectFree {
    void operator()(TskObject *object) const
    {
        if (object)
            object->Free();
    }
};
template <class T> using TskOwned = std::unique_ptr<T, TskObjectFree>;

// A thread list whose entries own the proxies they name (in the order they were added):
// deleting an entry frees its proxy, and freeing the list frees them all. Changes take the
// write lock, reads the read lock.
template <class T> class TskProxyList {
public:
    TskProxyList();
    ~TskProxyList();
    TskProxyList(const TskProxyList &) = delete;
    TskProxyList &operator=(const TskProxyList &) = delete;

    void Add(TskOwned<T> proxy);
    // Takes the proxy out without freeing it (nil when it is not in the list).
    TskOwned<T> Take(T *proxy);
    // Takes the proxy out and frees it.
    void Delete(T *proxy);
    // Frees every proxy, newest first.
    void Clear();
    bool Contains(const T *proxy) const;
    std::int32_t Count() const;
    T *First() const;
    // The proxies, oldest first.
    std::vector<T *> Snapshot() const;

private:
    TskThreadList *list_;
};

// ---------------------------------------------------------------------------------------------
// Proxies

// One login: the server's identifier of the connection, the reply queue, and the one routine
// through which every request of this login and its proxies goes out and every reply comes
// back. The client owns its sessions and databases, a database its cursors and statements;
// each is freed by the operation that closes its server object, or with its owner.
class TSKProxyClient : public TskProxyObject {
public:
    TSKProxyClient(TSKRemoteServerEngine *engine, TskBaseTransport *transport,
                   std::int32_t timeout);
    // Hangs the connection up unless it is lost already; nothing is sent.
    ~TSKProxyClient() override;

    // Connects and logs in with UserName (at most 31 characters) and the password hash. 0, or
    // the code of the failure; a server that gives no client identifier fails the login.
    TskResult Login(const std::string &userName, TskWord32 passwordHash);
    // The same, only with a server that checks no password (10036 from one that does).
    TskResult LoginWithoutPassword(const std::string &userName);

    // Sends a request and waits for its reply (ReplyKind 0): Reply receives the reply message,
    // its body in pooled memory. A reply that a bundle left in the queue for this message is
    // used without sending anything. The result is the reply's error code; 10756 when no reply
    // came (9986 when the reply was a malformed bundle), 10760 when the reply answers another
    // message, 288 on time-out. After a lost connection nothing is sent: the close messages
    // succeed at once (0), every other gives 292. DataKind is not used.
    TskResult SendAndWait(std::uint32_t msgID, std::int32_t timeout, const void *data,
                          std::int32_t dataLen, std::uint8_t dataKind, TskDataMessagePtr &reply);
    // The same with the reply body written into Stream from position 0 (ReplyKind 1); ReplyLen
    // receives its length (-1 after a time-out, 0 after a lost connection). Stream is required.
    TskResult SendAndWait(std::uint32_t msgID, std::int32_t timeout, const void *data,
                          std::int32_t dataLen, std::uint8_t dataKind, TStream *stream,
                          std::int32_t &replyLen);
    // A request whose reply its Owner takes later (TakePending), so that the caller can go on
    // while the server works. One is pending at a time: every other request of this login
    // first waits for the pending one's reply, which is kept for its owner. A transport that
    // cannot send ahead sends and waits here. False, and nothing sent, while another owner's
    // request is pending.
    bool SendPending(const void *owner, std::uint32_t msgID, std::int32_t timeout, const void *data,
                     std::int32_t dataLen);
    // The reply of Owner's pending request, waited for now if it has not come; its result as
    // SendAndWait gives it. 10756 when Owner has none pending.
    TskResult TakePending(const void *owner, TskDataMessagePtr &reply);
    // Owner goes: its pending request, if any, is given up (a late reply is dropped).
    void DropPending(const void *owner);
    // The transport's reply callback: puts the reply into the client's (Cookie's) reply queue.
    static void ReplyCallback(std::int32_t msgID, TskResult errorCode,
                              const std::uint8_t *replyData, std::int32_t replyLen, void *cookie);
    // The same, taking the reply's buffer into the queue rather than a copy of it.
    static void TakeReply(std::int32_t msgID, TskResult errorCode, std::uint8_t *replyData,
                          std::int32_t replyLen, void *cookie);

    std::uint32_t ServerClientID() const { return serverClientID_; }
    // The wire additions the server granted this login (skwireadd.h); none before the login,
    // and none from a server that does not know them.
    TskWireAdditions WireAdditions() const { return wireAdditions_; }
    bool HasWireAddition(TskWireAdditions addition) const
    {
        return (wireAdditions_ & addition) != 0;
    }
    bool ForceClosed() const { return forceClosed_; }
    void SetForceClosed(bool value) { forceClosed_ = value; }
    TskBaseTransport *Transport() const { return transport_; }
    // The transport went away: nothing is sent or hung up any more.
    void DropTransport()
    {
        // A request on its way cannot be answered any more.
        if (pendingSend_) {
            pendingSend_.reset();
            pendingResult_ = skcConnectionLost;
        }
        transport_ = nullptr;
    }
    std::int32_t Timeout() const { return timeout_; }
    TskDataMessageQueue &ReplyQueue() { return *replyQueue_; }
    TSKRemoteServerEngine *Engine() const { return engine_; }
    // A buffer the proxies lay request bodies out in (one request is in flight at a time).
    TskMessageBody &Scratch() { return scratch_; }

    TskResult SetTimeout(std::int32_t value);
    TskResult SessionAdd(TSKProxySession *&session, std::int32_t timeout);
    std::int32_t SessionCount() const { return sessions_.Count(); }
    TSKProxySession *SessionGetCurrent() const;
    TskResult SessionRemove(TSKProxySession *session);
    TskResult SessionSetCurrent(TSKProxySession *session);
    bool OwnsSession(const TSKProxySession *session) const { return sessions_.Contains(session); }
    TskResult DatabaseOpenByAlias(const std::string &alias, TskOpenMode openMode,
                                  TskShareMode shareMode, std::int32_t timeout,
                                  TSKProxyDatabase *&database);
    TskResult DatabaseOpenByPath(const std::string &path, TskOpenMode openMode,
                                 TskShareMode shareMode, std::int32_t timeout,
                                 TSKProxyDatabase *&database);
    TskResult DatabaseClose(TSKProxyDatabase *database);
    std::int32_t DatabaseCount() const { return databases_.Count(); }
    TskResult AliasAdd(const std::string &alias, const std::string &path);
    TskResult AliasSetPath(const std::string &alias, const std::string &path);
    TskResult AliasDelete(const std::string &alias);
    TskResult AliasGetPath(const std::string &alias, std::string &path);
    TskResult AliasModify(const std::string &alias, const std::string &newName,
                          const std::string &newPath);
    TskResult AliasGetList(std::vector<TskAliasEntry> &list);
    TskResult RebuildGetStatus(std::int32_t rebuildID, bool &isPresent, TskRebuildStatus &status);
    // False when the question fails.
    bool GetIsReadOnly();
    // The local date and time first; the server's when it answers.
    TskResult GetServerDateTime(double &dateTime);

private:
    // A login through Connect (which connects, logs in and gives the server's client
    // identifier), then the request for the wire additions.
    TskResult LogIn(const std::function<TskResult(std::uint32_t &)> &connect);
    // The end of a login: the connection's result and the client identifier the server gave.
    TskResult LoggedIn(TskResult result, std::uint32_t serverClientID);
    // Asks the server, once logged in, for the wire additions this library uses. False when
    // the server hung up on the request.
    bool AskForWireAdditions();
    TskResult OpenDatabase(const std::string &name, bool byAlias, TskOpenMode openMode,
                           TskShareMode shareMode, std::int32_t timeout,
                           TSKProxyDatabase *&database);
    TskResult Exchange(std::uint32_t msgID, std::int32_t timeout, const void *data,
                       std::int32_t dataLen, TskDataMessagePtr &reply);
    // Waits for the pending request's reply and keeps it for TakePending.
    void receivePending();
    // The reply the transport put in the queue for MsgID, and its result as SendAndWait gives
    // it.
    TskResult popReply(std::uint32_t msgID, TskDataMessagePtr &reply);

    TSKRemoteServerEngine *engine_;
    std::uint32_t serverClientID_ = 0;
    TskWireAdditions wireAdditions_ = 0;
    TskOwned<TskDataMessageQueue> replyQueue_;
    TSKProxySession *currentSession_ = nullptr;
    TskProxyList<TSKProxyDatabase> databases_;
    bool forceClosed_ = false;
    TskBaseTransport *transport_;
    TskProxyList<TSKProxySession> sessions_;
    std::int32_t timeout_;
    TskMessageBody scratch_;
    // The pending request: on its way (PendingSend), or answered (PendingReply and
    // PendingResult).
    const void *pendingOwner_ = nullptr;
    std::uint32_t pendingMsgID_ = 0;
    std::unique_ptr<TskPendingReply> pendingSend_;
    TskDataMessagePtr pendingReply_;
    TskResult pendingResult_ = 0;
};

class TSKProxySession : public TskProxyObject {
public:
    TSKProxySession(TSKProxyClient *client, std::int32_t timeout);

    // Opens the session on the server (SessionAdd); 0 or the server's code.
    TskResult Open();
    // Closes it on the server (SessionRemove; the result is ignored).
    void Close();
    TskResult SetTimeout(std::int32_t value);

    std::uint32_t SessionID() const { return sessionID_; }
    TSKProxyClient *Client() const { return client_; }
    std::int32_t Timeout() const { return timeout_; }

private:
    friend class TSKProxyClient;
    std::uint32_t sessionID_ = 0;
    TSKProxyClient *client_;
    std::int32_t timeout_;
};

class TSKProxyDatabase : public TskProxyObject {
public:
    TSKProxyDatabase(TSKProxyClient *client, std::int32_t timeout);

    // Opens by alias (name cut to 31 characters) or by path (219); 0 or the server's code.
    TskResult Open(const std::string &name, TskOpenMode openMode, TskShareMode shareMode,
                   bool byAlias);
    // Closes it on the server (DatabaseClose; the result is ignored).
    void Close();

    std::uint32_t DatabaseID() const { return databaseID_; }
    TSKProxyClient *Client() const { return client_; }
    std::int32_t Timeout() const { return timeout_; }
    std::int32_t CursorCount() const { return cursors_.Count(); }
    std::int32_t StatementCount() const { return statements_.Count(); }
    bool OwnsCursor(const TSKProxyCursor *cursor) const { return cursors_.Contains(cursor); }

    TskResult SetTimeout(std::int32_t value);
    TskResult TableOpen(const std::string &tableName, bool flag, const std::string &indexName,
                        std::int32_t indexNumber, TskOpenMode openMode, TskShareMode shareMode,
                        std::int32_t timeout, TSKProxyCursor *&cursor, TStream *stream);
    TskResult CursorClose(TSKProxyCursor *cursor);
    // Adds a cursor made from this database (a clone, an SQL result).
    void AdoptCursor(TskOwned<TSKProxyCursor> cursor);
    TskResult SQLAlloc(std::int32_t timeout, TskProxySQLStmt *&stmt);
    TskResult SQLFree(TskProxySQLStmt *stmt);
    TskResult SQLExecDirect(const char *queryText, TskOpenMode openMode, TStream *stream,
                            TSKProxyCursor *&cursor, std::int32_t timeout);
    // Raises a non-zero result as EskDatabaseError.
    TskResult TransactionStart(bool failSafe);
    TskResult TransactionCommit();
    TskResult TransactionRollback();
    TskResult TableBuild(bool overwrite, const std::string &tableName,
                         TskDataDictionary &dictionary);
    TskResult TableDelete(const std::string &tableName);
    TskResult TableEmpty(std::uint32_t serverCursorID, const std::string &tableName);
    TskResult TableExists(const std::string &tableName, bool &exists);
    TskResult TableGetList(const std::string &mask, std::vector<std::string> &list);
    TskResult TableLockedExclusive(const std::string &tableName, bool &locked);
    TskResult TableGetDictionary(const std::string &tableName, TStream *stream);
    TskResult TablePack(const std::string &tableName, std::int32_t &rebuildID);
    TskResult IndexRebuild(const std::string &tableName, const std::string &indexName,
                           std::int32_t indexNumber, std::int32_t &rebuildID);
    TskResult TableRename(const std::string &oldName, const std::string &newName);
    TskResult TableRestructure(const std::string &tableName, TskDataDictionary &dictionary,
                               const std::vector<std::string> *fieldMap, std::int32_t &rebuildID);
    TskResult IndexAdd(std::uint32_t serverCursorID, const std::string &tableName,
                       const TskIndexDescriptor &index);
    TskResult IndexDrop(std::uint32_t serverCursorID, const std::string &tableName,
                        const std::string &indexName, std::int32_t indexNumber);
    TskResult DatabaseQueryValue(std::uint32_t &value);

private:
    std::uint32_t databaseID_ = 0;
    TSKProxyClient *client_;
    TskProxyList<TskProxySQLStmt> statements_;
    TskProxyList<TSKProxyCursor> cursors_;
    std::int32_t timeout_;
};

// A cursor: an open table or an SQL result set, with the table's dictionary.
class TSKProxyCursor : public TskProxyObject {
public:
    // A cursor of a table (block size 4096) or of an SQL result (65536, 24-byte bookmarks).
    TSKProxyCursor(TSKProxyDatabase *database, const std::string &tableName, bool flag,
                   TskShareMode shareMode, std::int32_t timeout, bool sqlResult);
    ~TSKProxyCursor() override;

    // Opens the table on the server (TableOpen, the reply also into Stream) and reads the
    // reply: the cursor's identifier, its dictionary and the index it is on. A reply that
    // cannot be read closes the server's cursor again and gives 9986.
    TskResult OpenTable(const std::string &indexName, std::int32_t indexNumber,
                        TskOpenMode openMode, TStream *stream);
    // Reads a cursor-open reply body (SQL results); the server's cursor is closed again when it
    // cannot be read.
    TskResult ReadOpenReply(std::span<const std::uint8_t> body);
    // Closes it on the server (CursorClose; the result is ignored).
    void Close();

    std::uint32_t CursorID() const { return cursorID_; }
    TSKProxyClient *Client() const { return client_; }
    TSKProxyDatabase *Database() const { return database_; }
    bool Flag() const { return flag_; }
    TskShareMode ShareMode() const { return shareMode_; }
    const std::string &TableName() const { return tableName_; }
    std::int32_t Timeout() const { return timeout_; }
    TskDataDictionary &Dictionary() { return *dictionary_; }
    std::int32_t IndexNumber() const { return indexNumber_; }
    const std::string &IndexName() const { return indexName_; }
    bool NoKeyInBookmark() const { return noKeyInBookmark_; }
    std::uint32_t RecordLength() const { return recordLength_; }
    // 24, plus the current index's key length unless the cursor is an SQL result.
    std::uint32_t BookmarkSize() const;
    // The current index's key length (0 when the dictionary does not know the index).
    std::uint32_t KeyLength() const;

    TskResult SetTimeout(std::int32_t value);
    TskResult CursorClone(TskOpenMode openMode, TSKProxyCursor *&newCursor);
    // Records the new index only when the server switched.
    TskResult CursorSwitchToIndex(const std::string &indexName, std::int32_t indexNumber,
                                  bool keepPosition);
    TskResult CursorSetToBegin();
    TskResult CursorSetToEnd();
    TskResult CursorResetRange();
    TskResult CursorRestoreFilter();
    TskResult CursorGetBookmark(void *bookmark);
    TskResult CursorSetToBookmark(const void *bookmark);
    TskResult CursorCompareBookmarks(const void *bookmark1, const void *bookmark2,
                                     std::int32_t &compareResult);
    TskResult CursorSetToKey(TskSearchAction searchAction, bool directKey, std::uint32_t fieldCount,
                             std::uint32_t partialLen, const void *key);
    TskResult CursorSetRange(bool directKey, std::uint32_t fieldCount1, std::uint32_t partialLen1,
                             const void *key1, bool keyIncl1, std::uint32_t fieldCount2,
                             std::uint32_t partialLen2, const void *key2, bool keyIncl2);
    TskResult CursorSetToCursor(TSKProxyCursor *source);
    TskResult CursorSetFilter(std::uint32_t msgID, const void *expression, std::int32_t timeout);
    TskResult CursorPairRequest(TSKProxyCursor *first, bool flag);
    TskResult TableGetAutoInc(std::uint32_t &value);
    TskResult TableSetAutoInc(std::uint32_t value);
    TskResult TableGetRecordCount(std::uint32_t &count);
    TskResult TableIsLocked(TskLockType lockType, bool &isLocked);
    TskResult TableLockAcquire(TskLockType lockType);
    TskResult TableLockRelease(TskLockType lockType);
    // BookmarkRead nil: the record alone is copied to Data (R bytes), whatever came; else a
    // bookmark the server sent after the record is copied after it (R + B bytes) and
    // BookmarkRead tells whether one came.
    TskResult RecordRead(std::uint32_t msgID, TskLockType lockType, void *data,
                         bool *bookmarkRead = nullptr);
    TskResult RecordGetForKey(bool directKey, std::uint32_t fieldCount, std::uint32_t partialLen,
                              const void *key, void *data);
    TskResult RecordDelete(void *data);
    TskResult RecordInsert(TskLockType lockType, const void *data);
    TskResult RecordModify(const void *data, bool releaseLock);
    TskResult RecordExtractKey(const void *data, void *key);
    TskResult RecordGetBatch(std::uint32_t requestCount, std::uint32_t recordLength,
                             std::uint32_t &returnCount, void *data, TskResult &error);
    TskResult RecordInsertBatch(std::uint32_t count, std::uint32_t recordLength,
                                const void *records, TskResult *errors);
    // RecordInsertBatch in two halves (see TskBaseServerEngine::RecordInsertBatchSend).
    TskResult RecordInsertBatchSend(std::uint32_t count, std::uint32_t recordLength,
                                    const void *records, bool &sent);
    TskResult RecordInsertBatchResult(std::uint32_t count, TskResult *errors);
    TskResult RecordDeleteBatch(std::uint32_t count, std::uint32_t bookmarkSize,
                                const void *bookmarks, TskResult *errors);
    TskResult RecordIsLocked(TskLockType lockType, bool &isLocked);
    TskResult RecordReleaseLock(bool allLocks);
    TskResult BlobCreate(TskBlobNumber &blobNumber);
    TskResult BlobDelete(const TskBlobNumber &blobNumber);
    TskResult BlobRead(const TskBlobNumber &blobNumber, std::uint32_t offset, std::uint32_t length,
                       void *buffer, std::uint32_t &bytesRead);
    TskResult BlobFree(const TskBlobNumber &blobNumber, bool readOnly);
    TskResult BlobGetLength(const TskBlobNumber &blobNumber, std::uint32_t &length);
    TskResult BlobTruncate(const TskBlobNumber &blobNumber, std::uint32_t length);
    TskResult BlobWrite(const TskBlobNumber &blobNumber, std::uint32_t offset, std::uint32_t length,
                        const void *buffer);
    TskResult FileBlobAdd(const std::string &fileName, TskBlobNumber &blobNumber);

private:
    friend class TSKProxyDatabase;
    // Sets IndexNumber and IndexName from a name (when given) or a number; False, and nothing
    // changed, when the dictionary knows no such index.
    bool RecordIndex(const std::string &indexName, std::int32_t indexNumber);
    // The length of a key argument: K with DirectKey, else R; 0 for none.
    std::uint32_t KeyArgLength(bool directKey, const void *key) const;

    std::uint32_t cursorID_ = 0;
    TSKProxyClient *client_;
    bool flag_;
    TskShareMode shareMode_;
    std::string tableName_;
    std::int32_t timeout_;
    TSKProxyDatabase *database_;
    std::unique_ptr<TskDataDictionary> dictionary_;
    std::int32_t indexNumber_ = 0;
    std::string indexName_;
    bool noKeyInBookmark_;
    std::uint32_t recordLength_ = 0;
};

class TskProxySQLStmt : public TskProxyObject {
public:
    TskProxySQLStmt(TSKProxyDatabase *database, std::int32_t timeout);

    // Allocates the statement on the server (SQLAlloc); 0 or the server's code.
    TskResult Open();
    // Frees it on the server (SQLFree; the result is ignored).
    void Close();

    std::uint32_t StmtID() const { return stmtID_; }
    TSKProxyClient *Client() const { return client_; }
    TSKProxyDatabase *Database() const { return database_; }
    std::int32_t Timeout() const { return timeout_; }

    TskResult SQLExec(TskOpenMode openMode, TSKProxyCursor *&cursor, TStream *stream);
    TskResult SQLPrepare(const char *queryText, TStream *stream);
    TskResult SQLSetParams(std::uint16_t paramCount, const TskSqlParamDesc *paramDescs,
                           const void *data, std::uint32_t dataLength, TStream *stream);

private:
    TSKProxyClient *client_;
    TSKProxyDatabase *database_;
    std::uint32_t stmtID_ = 0;
    std::int32_t timeout_;
};

// ---------------------------------------------------------------------------------------------
// The engine

class TSKRemoteServerEngine : public TskIntermediateServerEngine {
public:
    explicit TSKRemoteServerEngine(TComponent *owner);

    TskBaseTransport *Transport() const { return transport_; }
    // A different transport tells the dependents dnDeactivate first; the engine follows the
    // new transport's notifications.
    void SetTransport(TskBaseTransport *transport);
    // The time-out the owning client gave the engine (the operations take theirs as
    // arguments or from their proxies).
    std::int32_t TimeOut() const { return timeOut_; }
    void SetTimeOut(std::int32_t value) { timeOut_ = value; }

    // Only the engine's transport is heard: its going away or deactivating tells the
    // dependents dnDeactivate; a lost connection drops the proxy client of that server client
    // identifier and is passed on as dnConnectionLost with the client's handle.
    void DependentNotification(std::uint8_t how, TskComponent *sender, std::int32_t data) override;

    // Handle checks: 0 and the proxy, or 9990 and nil.
    TskResult CheckClientHandle(TskClientID clientID, TSKProxyClient *&client) const;
    // The client first, then a session of that client.
    TskResult CheckSessionHandle(TskClientID clientID, TskSessionID sessionID,
                                 TSKProxyClient *&client, TSKProxySession *&session) const;
    TskResult CheckDatabaseHandle(TskDatabaseID databaseID, TSKProxyDatabase *&database) const;
    TskResult CheckCursorHandle(TskCursorID cursorID, TSKProxyCursor *&cursor) const;
    TskResult CheckStmtHandle(TskSqlStmtID stmtID, TskProxySQLStmt *&stmt) const;

    std::int32_t ProxyClientCount() const { return proxyClients_.Count(); }
    // The proxy client of a server client identifier (nil when none).
    TSKProxyClient *FindProxyClient(std::uint32_t serverClientID) const;

    bool GetNoAutoSaveCfg() override { return false; }
    bool GetIsReadOnly() override;
    void SetNoAutoSaveCfg(bool) override {}
    void SetIsReadOnly(bool) override {}

    TskResult GetServerNames(std::vector<std::string> *list, std::int32_t timeout) override;
    TskResult TransactionCommit(TskDatabaseID databaseID) override;
    TskResult TransactionRollback(TskDatabaseID databaseID) override;
    TskResult TransactionStart(TskDatabaseID databaseID, bool failSafe) override;
    TskResult ClientAdd(TskClientID &clientID, const std::string &name, const std::string &userName,
                        std::int32_t timeout, TskWord32 &passwordHash) override;
    // A login only a server that checks no password makes, with no password used: 10036 from
    // a server that checks passwords, which is never sent one.
    TskResult ClientAddWithoutPassword(TskClientID &clientID, const std::string &userName,
                                       std::int32_t timeout);
    TskResult ClientRemove(TskClientID clientID) override;
    // Gives the login's connection up, from any thread (the login's own thread may be waiting
    // for a reply meanwhile; the login must not be removed while this runs): the connection is
    // hung up without a word to the server, the requests waiting on it end with 292, and its
    // loss is announced as a lost connection's is. 9990 for an unknown login.
    TskResult ClientAbandon(TskClientID clientID);
    TskResult ClientSetTimeout(TskClientID clientID, std::int32_t timeout) override;
    TskResult SessionAdd(TskClientID clientID, std::int32_t timeout,
                         TskSessionID &sessionID) override;
    TskResult SessionCount(TskClientID clientID, std::int32_t &count) override;
    TskResult SessionGetCurrent(TskClientID clientID, TskSessionID &sessionID) override;
    TskResult SessionRemove(TskClientID clientID, TskSessionID sessionID) override;
    TskResult SessionSetCurrent(TskClientID clientID, TskSessionID sessionID) override;
    TskResult SessionSetTimeout(TskClientID clientID, TskSessionID sessionID,
                                std::int32_t timeout) override;
    TskResult AliasAdd(const std::string &alias, const std::string &path,
                       TskClientID clientID) override;
    TskResult AliasGetList(std::vector<TskAliasEntry> &list, TskClientID clientID) override;
    TskResult RecoveryAliasList() override;
    TskResult AliasSetPath(const std::string &alias, const std::string &path,
                           TskClientID clientID) override;
    TskResult DatabaseClose(TskDatabaseID databaseID) override;
    TskResult AliasDelete(const std::string &alias, TskClientID clientID) override;
    TskResult AliasGetPath(const std::string &alias, std::string &path,
                           TskClientID clientID) override;
    TskResult DatabaseQueryValue(TskDatabaseID databaseID, std::uint32_t &value) override;
    TskResult AliasModify(TskClientID clientID, const std::string &alias,
                          const std::string &newName, const std::string &newPath) override;
    TskResult DatabaseOpenByAlias(TskClientID clientID, const std::string &alias,
                                  TskOpenMode openMode, TskShareMode shareMode,
                                  std::int32_t timeout, TskDatabaseID &databaseID) override;
    TskResult DatabaseOpenByPath(TskClientID clientID, const std::string &path,
                                 TskOpenMode openMode, TskShareMode shareMode, std::int32_t timeout,
                                 TskDatabaseID &databaseID) override;
    TskResult DatabaseSetTimeout(TskDatabaseID databaseID, std::int32_t timeout) override;
    TskResult TableExists(TskDatabaseID databaseID, const std::string &tableName,
                          bool &exists) override;
    TskResult TableGetList(TskDatabaseID databaseID, const std::string &mask,
                           std::vector<std::string> &list) override;
    TskResult TableLockedExclusive(TskDatabaseID databaseID, const std::string &tableName,
                                   bool &locked) override;
    TskResult RebuildGetStatus(std::int32_t rebuildID, TskClientID clientID, bool &isPresent,
                               TskRebuildStatus &status) override;
    TskResult IndexAdd(TskDatabaseID databaseID, TskCursorID cursorID, const std::string &tableName,
                       const TskIndexDescriptor &index) override;
    TskResult TableBuild(TskDatabaseID databaseID, bool overwrite, const std::string &tableName,
                         bool notSent, TskDataDictionary &dictionary) override;
    TskResult TableDelete(TskDatabaseID databaseID, const std::string &tableName) override;
    TskResult IndexDrop(TskDatabaseID databaseID, TskCursorID cursorID,
                        const std::string &tableName, const std::string &indexName,
                        std::int32_t indexNumber) override;
    TskResult TableEmpty(TskDatabaseID databaseID, TskCursorID cursorID,
                         const std::string &tableName) override;
    TskResult TableGetAutoInc(TskCursorID cursorID, std::uint32_t &value) override;
    TskResult TableGetDictionary(TskDatabaseID databaseID, const std::string &tableName,
                                 bool notSent, TStream *stream) override;
    TskResult TableGetRecordCount(TskCursorID cursorID, std::uint32_t &count) override;
    TskResult TableOpen(TskDatabaseID databaseID, const std::string &tableName, bool flag,
                        const std::string &indexName, std::int32_t indexNumber,
                        TskOpenMode openMode, TskShareMode shareMode, std::int32_t timeout,
                        TskCursorID &cursorID, TStream *stream) override;
    TskResult TablePack(TskDatabaseID databaseID, const std::string &tableName,
                        std::int32_t &rebuildID) override;
    TskResult IndexRebuild(TskDatabaseID databaseID, const std::string &tableName,
                           const std::string &indexName, std::int32_t indexNumber,
                           std::int32_t &rebuildID) override;
    TskResult TableRename(TskDatabaseID databaseID, const std::string &oldName,
                          const std::string &newName) override;
    TskResult TableRestructure(TskDatabaseID databaseID, const std::string &tableName,
                               TskDataDictionary &dictionary,
                               const std::vector<std::string> *fieldMap,
                               std::int32_t &rebuildID) override;
    TskResult TableSetAutoInc(TskCursorID cursorID, std::uint32_t value) override;
    TskResult TableIsLocked(TskCursorID cursorID, TskLockType lockType, bool &isLocked) override;
    TskResult TableLockAcquire(TskCursorID cursorID, TskLockType lockType) override;
    TskResult TableLockRelease(TskCursorID cursorID, TskLockType lockType) override;
    TskResult CursorClone(TskCursorID cursorID, TskOpenMode openMode,
                          TskCursorID &newCursorID) override;
    TskResult CursorClose(TskCursorID cursorID) override;
    TskResult CursorCompareBookmarks(TskCursorID cursorID, const void *bookmark1,
                                     const void *bookmark2, std::int32_t &compareResult) override;
    TskResult CursorPairRequest(TskCursorID cursorID1, TskCursorID cursorID2, bool flag) override;
    TskResult CursorGetBookmark(TskCursorID cursorID, void *bookmark) override;
    TskResult CursorGetBookmarkSize(TskCursorID cursorID, std::uint32_t &size) override;
    TskResult CursorOverrideFilter(TskCursorID cursorID, const void *expression,
                                   std::int32_t timeout) override;
    TskResult CursorResetRange(TskCursorID cursorID) override;
    TskResult CursorRestoreFilter(TskCursorID cursorID) override;
    TskResult CursorSetRange(TskCursorID cursorID, bool directKey, std::uint32_t fieldCount1,
                             std::uint32_t partialLen1, const void *key1, bool keyIncl1,
                             std::uint32_t fieldCount2, std::uint32_t partialLen2, const void *key2,
                             bool keyIncl2) override;
    TskResult CursorSetTimeout(TskCursorID cursorID, std::int32_t timeout) override;
    TskResult CursorSetToBegin(TskCursorID cursorID) override;
    TskResult CursorSetToBookmark(TskCursorID cursorID, const void *bookmark) override;
    TskResult CursorSetToCursor(TskCursorID destCursorID, TskCursorID sourceCursorID) override;
    TskResult CursorSetToEnd(TskCursorID cursorID) override;
    TskResult CursorSetToKey(TskCursorID cursorID, TskSearchAction searchAction, bool directKey,
                             std::uint32_t fieldCount, std::uint32_t partialLen,
                             const void *key) override;
    TskResult CursorSwitchToIndex(TskCursorID cursorID, const std::string &indexName,
                                  std::int32_t indexNumber, bool keepPosition) override;
    TskResult CursorSetFilter(TskCursorID cursorID, const void *expression,
                              std::int32_t timeout) override;
    TskResult RecordDelete(TskCursorID cursorID, void *data) override;
    TskResult RecordDeleteBatch(TskCursorID cursorID, std::uint32_t count,
                                std::uint32_t bookmarkSize, const void *bookmarks,
                                TskResult *errors) override;
    TskResult RecordExtractKey(TskCursorID cursorID, const void *data, void *key) override;
    TskResult RecordGet(TskCursorID cursorID, TskLockType lockType, void *data) override;
    TskResult RecordGetBatch(TskCursorID cursorID, std::uint32_t requestCount,
                             std::uint32_t recordLength, std::uint32_t &returnCount, void *data,
                             TskResult &error) override;
    TskResult RecordGetForKey(TskCursorID cursorID, bool directKey, std::uint32_t fieldCount,
                              std::uint32_t partialLen, const void *key, void *data,
                              bool firstCall) override;
    TskResult RecordGetNext(TskCursorID cursorID, TskLockType lockType, void *data) override;
    TskResult RecordGetPrior(TskCursorID cursorID, TskLockType lockType, void *data) override;
    TskResult RecordReadWithBookmark(TskCursorID cursorID, TskRecordMove move, TskLockType lockType,
                                     void *data, bool &bookmarkRead) override;
    bool CursorHasWireAddition(TskCursorID cursorID, TskWireAdditions addition) override;
    TskResult RecordInsert(TskCursorID cursorID, TskLockType lockType, const void *data) override;
    TskResult RecordInsertBatch(TskCursorID cursorID, std::uint32_t count,
                                std::uint32_t recordLength, const void *records,
                                TskResult *errors) override;
    TskResult RecordInsertBatchSend(TskCursorID cursorID, std::uint32_t count,
                                    std::uint32_t recordLength, const void *records,
                                    bool &sent) override;
    TskResult RecordInsertBatchResult(TskCursorID cursorID, std::uint32_t count,
                                      TskResult *errors) override;
    TskResult RecordIsLocked(TskCursorID cursorID, TskLockType lockType, bool &isLocked) override;
    TskResult RecordModify(TskCursorID cursorID, const void *data, bool releaseLock) override;
    TskResult RecordReleaseLock(TskCursorID cursorID, bool allLocks) override;
    TskResult BlobCreate(TskCursorID cursorID, TskBlobNumber &blobNumber) override;
    TskResult BlobDelete(TskCursorID cursorID, const TskBlobNumber &blobNumber) override;
    TskResult BlobRead(TskCursorID cursorID, const TskBlobNumber &blobNumber, std::uint32_t offset,
                       std::uint32_t length, void *buffer, std::uint32_t &bytesRead) override;
    TskResult BlobFree(TskCursorID cursorID, const TskBlobNumber &blobNumber,
                       bool readOnly) override;
    TskResult BlobGetLength(TskCursorID cursorID, const TskBlobNumber &blobNumber,
                            std::uint32_t &length) override;
    TskResult BlobTruncate(TskCursorID cursorID, const TskBlobNumber &blobNumber,
                           std::uint32_t length) override;
    TskResult BlobWrite(TskCursorID cursorID, const TskBlobNumber &blobNumber, std::uint32_t offset,
                        std::uint32_t length, const void *buffer) override;
    TskResult FileBlobAdd(TskCursorID cursorID, const std::string &fileName,
                          TskBlobNumber &blobNumber) override;
    TskResult SQLAlloc(TskClientID clientID, TskDatabaseID databaseID, std::int32_t timeout,
                       TskSqlStmtID &stmtID) override;
    TskResult SQLExec(TskSqlStmtID stmtID, TskOpenMode openMode, TskCursorID &cursorID,
                      TStream *stream) override;
    TskResult SQLExecDirect(TskClientID clientID, TskDatabaseID databaseID, const char *queryText,
                            std::int32_t timeout, TskOpenMode openMode, TskCursorID &cursorID,
                            TStream *stream) override;
    TskResult SQLFree(TskSqlStmtID stmtID) override;
    TskResult SQLPrepare(TskSqlStmtID stmtID, const char *queryText, TStream *stream) override;
    TskResult SQLSetParams(TskSqlStmtID stmtID, std::uint16_t paramCount,
                           const TskSqlParamDesc *paramDescs, const void *data,
                           std::uint32_t dataLength, TStream *stream) override;
    TskResult GetServerDateTime(double &dateTime) override;

    std::string ClassName() const override { return "TSKRemoteServerEngine"; }

protected:
    void EnterInitializing() override {}
    void EnterShuttingDown() override {}
    void EnterInactive() override {}
    void EnterStarting() override {}
    void Destroy() override;

private:
    // A new proxy client logged in by Login and registered; its handle in ClientID.
    TskResult AddClient(TskClientID &clientID, std::int32_t timeout,
                        const std::function<TskResult(TSKProxyClient &)> &login);

    TskBaseTransport *transport_ = nullptr;
    std::int32_t timeOut_ = 10000;
    TskProxyList<TSKProxyClient> proxyClients_;
};

// The local date and time as a day number (days since 30 December 1899, the fraction the time
// of day).
double LocalDateTimeNow();

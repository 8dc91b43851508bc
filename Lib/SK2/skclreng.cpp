// The remote server engine, its handle table and its proxies.
#include "skclreng.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "io/ByteReader.h"
#include "skdbbase.h"
#include "vcl/Classes.h"

// Connects the engine interface to a remote server: TSKRemoteServerEngine resolves each integer
// handle through a process-wide handle table to a proxy client, session, database, cursor or SQL
// statement, and that proxy encodes a request, sends it through its TSKProxyClient and the
// transport, and decodes the reply. Handles carry a slot, a generation and a kind, so a released
// handle, one of the wrong kind or one made by another engine resolves to nothing. The engine owns
// its clients, a client its sessions and databases, and a database its cursors and statements,
// each through a TskProxyList whose items free their proxies. Every waited request passes through
// TSKProxyClient::Exchange, which first collects a request sent ahead and replies a bundle brought
// ahead, and then allows one queued reply. A login may ask for wire additions, which later decide
// whether record reads carry bookmarks and whether work notices are accepted.
TskThreadList *RemoteServerEngineList = nullptr;

void skclrengInitialize()
{
    // Creates the list once; a later call keeps it. An engine constructed while the list is null
    // is not entered in it.
    if (!RemoteServerEngineList)
        RemoteServerEngineList = new TskThreadList;
}

void skclrengFinalize()
{
    // Frees the list and leaves the pointer null, so engines destroyed afterwards skip
    // unregistering.
    FreeAndNil(RemoteServerEngineList);
}

namespace {

// Holds what later logins ask for, already masked by the setter; relaxed ordering, as no other
// data is published through this value.
std::atomic<TskWireAdditions> wireAdditionsAskedFor{skwaClientUses};

} // namespace

TskWireAdditions WireAdditionsAskedFor()
{
    return wireAdditionsAskedFor.load(std::memory_order_relaxed);
}

void SetWireAdditionsAskedFor(TskWireAdditions additions)
{
    // Bits outside skwaClientUses are dropped, so a login asks for nothing beyond them.
    wireAdditionsAskedFor.store(additions & skwaClientUses, std::memory_order_relaxed);
}

namespace {

std::intptr_t KeyOf(const void *object)
{
    // Proxy and engine lists are keyed by object address.
    return reinterpret_cast<std::intptr_t>(object);
}

[[noreturn]] void AssertionFailure(const char *text)
{
    // Raised as a plain Exception carrying the text and this module's name.
    throw Exception(std::string("Assertion failure: ") + text + " (skclreng)");
}

// The close messages: after a lost connection they succeed without being sent, since the
// server object ended with the connection.
bool IsCloseMessage(std::uint32_t msgID)
{
    return msgID == sknmCursorClose || msgID == sknmDatabaseClose || msgID == sknmSessionRemove ||
           msgID == sknmSQLFree;
}

// The operations that create proxies turn every exception into a result code, so that a failed
// creation never reads as a success with a zero handle.
template <class F> TskResult Guarded(F &&body)
{
    TskResult code = 0;
    try {
        // The body's own result, including 0, comes back unchanged; only an exception is turned
        // into a code.
        return body();
    } catch (const EskException &e) {
        code = e.ErrorCode();
    } catch (const EskDatabaseError &e) {
        code = e.ErrorCode();
    } catch (const EskServerComponentError &e) {
        code = e.ErrorCode();
    } catch (...) {
        code = skcTransportError;
    }
    // A caught exception whose code is 0, or one of any other type, gives skcTransportError, so a
    // thrown failure never comes back as success.
    return code != 0 ? code : skcTransportError;
}

std::span<const std::uint8_t> BodyOf(const TskDataMessagePtr &reply)
{
    // A missing reply reads as an empty body, so decoders get no bytes rather than a null message.
    return reply ? reply->Body() : std::span<const std::uint8_t>();
}

// Sends Request as message MsgID through Client and hands the reply message back.
template <class Request>
TskResult Send(TSKProxyClient &client, std::uint32_t msgID, std::int32_t timeout,
               const Request &request, TskDataMessagePtr &reply)
{
    // The request is encoded into the client's scratch body and sent from it; an encoding failure
    // is returned before anything is sent.
    TskMessageBody &body = client.Scratch();
    TskResult result = EncodeRequest(request, body);
    if (result != 0)
        return result;
    // Data kind 0; the message-reply SendAndWait does not use it.
    return client.SendAndWait(msgID, timeout, body.data(), static_cast<std::int32_t>(body.size()),
                              0, reply);
}

// Sends Request and reads nothing of the reply but its code.
template <class Request>
TskResult Call(TSKProxyClient &client, std::uint32_t msgID, std::int32_t timeout,
               const Request &request)
{
    TskDataMessagePtr reply;
    // The reply message is dropped when the call returns; only its code counts.
    return Send(client, msgID, timeout, request, reply);
}

// Sends Request and, on success, decodes the reply body into Reply.
template <class Request, class Reply>
TskResult Exchange(TSKProxyClient &client, std::uint32_t msgID, std::int32_t timeout,
                   const Request &request, Reply &reply)
{
    TskDataMessagePtr message;
    TskResult result = Send(client, msgID, timeout, request, message);
    if (result != 0)
        return result;
    // Nothing is decoded from a failed exchange; otherwise the decoder's own result is returned as
    // it stands.
    return DecodeReply(BodyOf(message), reply);
}

// Sends Request with a stream reply.
template <class Request>
TskResult SendStream(TSKProxyClient &client, std::uint32_t msgID, std::int32_t timeout,
                     const Request &request, TStream *stream, std::uint8_t dataKind = 0)
{
    // Checked before encoding, so a missing stream raises before any request goes out.
    if (!stream)
        AssertionFailure("a stream is required for this reply");
    TskMessageBody &body = client.Scratch();
    TskResult result = EncodeRequest(request, body);
    if (result != 0)
        return result;
    std::int32_t replyLen = 0;
    return client.SendAndWait(msgID, timeout, body.data(), static_cast<std::int32_t>(body.size()),
                              dataKind, stream, replyLen);
}

TskByteView ViewOf(const void *data, std::size_t length)
{
    // A null pointer or zero length gives an empty view, so an absent key, bookmark or record adds
    // no bytes to the request.
    if (!data || length == 0)
        return TskByteView();
    return TskByteView(static_cast<const std::uint8_t *>(data), length);
}

// The bytes of a filter expression block: its second 16-bit word is its whole length.
TskByteView ExpressionView(const void *expression)
{
    if (!expression)
        return TskByteView();
    const auto *p = static_cast<const std::uint8_t *>(expression);
    // Bytes 2 and 3 read little-endian: 0x34, 0x01 give a block of 308 bytes, counted from the
    // block's first byte.
    std::uint16_t total = static_cast<std::uint16_t>(p[2] | (p[3] << 8));
    return TskByteView(p, total);
}

// Days from 1 March of year 0 of the proleptic Gregorian calendar's civil date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March so the leap day falls at their end; era is floor(y / 400) for
    // negative years too, doy counts from 1 March (1 March gives 0, 1 January 306), and each
    // 400-year era holds 146097 days.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe);
}

// ---- The handle table ------------------------------------------------------------------------

// Handle layout: bits 0-15 the slot, bits 16-28 the slot's generation, bits 29-31 the kind
// (never 0, so no handle is 0).
constexpr std::uint32_t kSlotBits = 16;
// 13 generation bits: a slot's generation runs from 0 to 8191 and then starts again at 0.
constexpr std::uint32_t kGenerationBits = 13;
// At most 65536 proxies hold handles at once; Acquire returns 0 when every slot is taken.
constexpr std::uint32_t kSlotCount = 1u << kSlotBits;
constexpr std::uint32_t kGenerationMask = (1u << kGenerationBits) - 1;

// A slot with a null Object is free; Engine ties a handle to the engine that made it, and
// Generation is advanced by each release.
struct HandleSlot {
    TskProxyObject *Object = nullptr;
    const void *Engine = nullptr;
    std::uint32_t Generation = 0;
    TskProxyKind Kind = TskProxyKind::Client;
};

// Every member is read and written only under Mutex; Live counts occupied slots.
struct HandleTable {
    std::mutex Mutex;
    std::vector<HandleSlot> Slots;
    // Freed slots are reused oldest first, which spreads the generations and keeps a stale
    // handle from meeting its slot's generation again soon.
    std::deque<std::uint32_t> Free;
    std::int32_t Live = 0;
};

HandleTable &Table()
{
    // A function-local static: built on first use, once even when first uses race.
    static HandleTable table;
    return table;
}

std::uint32_t MakeHandle(TskProxyKind kind, std::uint32_t slot, std::uint32_t generation)
{
    // Kind in bits 29-31, generation in 16-28, slot in 0-15: a kind of value 2, generation 3 and
    // slot 5 give 0x40030005.
    return static_cast<std::uint32_t>(kind) << (kSlotBits + kGenerationBits) |
           (generation & kGenerationMask) << kSlotBits | slot;
}

} // namespace

// =============================================================================================
// Handles

std::uint32_t TskProxyHandles::Acquire(TskProxyKind kind, TskProxyObject *object,
                                       const void *engine)
{
    // Takes the oldest freed slot before growing the table; a new slot starts at generation 0 and
    // a reused one carries the generation its release advanced, so handles from its earlier use no
    // longer match it.
    HandleTable &table = Table();
    std::lock_guard<std::mutex> lock(table.Mutex);
    std::uint32_t slot;
    if (!table.Free.empty()) {
        slot = table.Free.front();
        table.Free.pop_front();
    } else if (table.Slots.size() < kSlotCount) {
        slot = static_cast<std::uint32_t>(table.Slots.size());
        table.Slots.emplace_back();
    } else {
        // Every slot is taken: 0 goes back, which Register reports as failure.
        return 0;
    }
    HandleSlot &s = table.Slots[slot];
    s.Object = object;
    s.Engine = engine;
    s.Kind = kind;
    ++table.Live;
    return MakeHandle(kind, slot, s.Generation);
}

// A handle that is not the slot's current one (released already, of an earlier generation or out
// of range) is ignored, so releasing twice does nothing.
void TskProxyHandles::Release(std::uint32_t handle)
{
    HandleTable &table = Table();
    std::lock_guard<std::mutex> lock(table.Mutex);
    const std::uint32_t slot = handle & (kSlotCount - 1);
    if (slot >= table.Slots.size())
        return;
    HandleSlot &s = table.Slots[slot];
    if (!s.Object || MakeHandle(s.Kind, slot, s.Generation) != handle)
        return;
    // Clearing the slot and advancing its generation in one step makes every copy of the handle
    // stale: Find refuses it from here on.
    s = HandleSlot{nullptr, nullptr, (s.Generation + 1) & kGenerationMask, TskProxyKind::Client};
    table.Free.push_back(slot);
    --table.Live;
}

// A handle resolves only when its slot is occupied, kind and engine match and the generation is
// current, so one engine cannot reach another's proxies and a cursor handle is not taken for a
// database.
TskProxyObject *TskProxyHandles::Find(std::uint32_t handle, TskProxyKind kind, const void *engine)
{
    // Handle 0 is refused without taking the lock.
    if (handle == 0)
        return nullptr;
    HandleTable &table = Table();
    std::lock_guard<std::mutex> lock(table.Mutex);
    const std::uint32_t slot = handle & (kSlotCount - 1);
    if (slot >= table.Slots.size())
        return nullptr;
    const HandleSlot &s = table.Slots[slot];
    if (!s.Object || s.Kind != kind || s.Engine != engine ||
        MakeHandle(s.Kind, slot, s.Generation) != handle)
        return nullptr;
    return s.Object;
}

std::int32_t TskProxyHandles::LiveCount()
{
    HandleTable &table = Table();
    std::lock_guard<std::mutex> lock(table.Mutex);
    return table.Live;
}

// Gives the slot back, so a handle that outlives its proxy finds nothing.
TskProxyObject::~TskProxyObject()
{
    if (handle_)
        TskProxyHandles::Release(handle_);
}

// Registering twice keeps the first handle; false only when the handle table is full.
bool TskProxyObject::Register(TskProxyKind kind, const void *engine)
{
    if (handle_)
        return true;
    handle_ = TskProxyHandles::Acquire(kind, this, engine);
    return handle_ != 0;
}

// =============================================================================================
// Owning proxy lists

namespace {

// A list item that owns one proxy, keyed by its address, and frees it when destroyed unless
// Release took it out first.
template <class T> class ProxyListItem : public TskIntListItem {
public:
    explicit ProxyListItem(T *proxy) : TskIntListItem(KeyOf(proxy)), proxy_(proxy) {}
    ~ProxyListItem() override
    {
        if (proxy_)
            proxy_->Free();
    }
    T *Proxy() const { return proxy_; }
    // Hands ownership back, so the item's destruction no longer frees the proxy.
    T *Release()
    {
        T *proxy = proxy_;
        proxy_ = nullptr;
        return proxy;
    }

private:
    T *proxy_;
};

} // namespace

template <class T> TskProxyList<T>::TskProxyList() : list_(new TskThreadList)
{
    list_->SetSorted(false);
}

template <class T> TskProxyList<T>::~TskProxyList()
{
    list_->Free();
}

template <class T> void TskProxyList<T>::Add(TskOwned<T> proxy)
{
    // A null owner adds nothing.
    if (!proxy)
        return;
    list_->BeginWrite();
    // Ownership passes from the owner into the item under the write lock.
    list_->Insert(new ProxyListItem<T>(proxy.release()));
    list_->EndWrite();
}

// Detaches the item's proxy before deleting the item, so the item's destructor does not free it;
// an unknown pointer gives an empty owner.
template <class T> TskOwned<T> TskProxyList<T>::Take(T *proxy)
{
    TskOwned<T> taken;
    list_->BeginWrite();
    std::intptr_t key = KeyOf(proxy);
    std::int32_t index = list_->IndexOf(&key);
    if (index >= 0) {
        auto *item = static_cast<ProxyListItem<T> *>(list_->Items(index));
        taken.reset(item->Release());
        list_->DeleteAt(index);
    }
    list_->EndWrite();
    return taken;
}

template <class T> void TskProxyList<T>::Delete(T *proxy)
{
    // The proxy is released when taken goes out of scope, after Take has left the list's lock.
    TskOwned<T> taken = Take(proxy);
}

// Each round takes a fresh snapshot and deletes its last proxy; the loop ends when a snapshot is
// empty.
template <class T> void TskProxyList<T>::Clear()
{
    // Taken out one by one, so that no lock is held while a proxy goes.
    while (T *last = [this] {
        std::vector<T *> proxies = Snapshot();
        return proxies.empty() ? nullptr : proxies.back();
    }())
        Delete(last);
}

template <class T> bool TskProxyList<T>::Contains(const T *proxy) const
{
    list_->BeginRead();
    std::intptr_t key = KeyOf(proxy);
    // Compared by address alone.
    bool found = list_->IndexOf(&key) >= 0;
    list_->EndRead();
    return found;
}

template <class T> std::int32_t TskProxyList<T>::Count() const
{
    list_->BeginRead();
    std::int32_t count = list_->Count();
    list_->EndRead();
    return count;
}

template <class T> T *TskProxyList<T>::First() const
{
    list_->BeginRead();
    // Null for an empty list.
    T *first =
        list_->Count() > 0 ? static_cast<ProxyListItem<T> *>(list_->Items(0))->Proxy() : nullptr;
    list_->EndRead();
    return first;
}

template <class T> std::vector<T *> TskProxyList<T>::Snapshot() const
{
    // The pointers are copied under the read lock; each stays valid only while the list still owns
    // its proxy.
    std::vector<T *> proxies;
    list_->BeginRead();
    for (std::int32_t i = 0; i < list_->Count(); ++i)
        proxies.push_back(static_cast<ProxyListItem<T> *>(list_->Items(i))->Proxy());
    list_->EndRead();
    return proxies;
}

// Explicit instantiations: the member templates are defined in this file, so each proxy type's
// list is compiled here for the other files that use it.
template class TskProxyList<TSKProxyClient>;
template class TskProxyList<TSKProxySession>;
template class TskProxyList<TSKProxyDatabase>;
template class TskProxyList<TSKProxyCursor>;
template class TskProxyList<TskProxySQLStmt>;

double LocalDateTimeNow()
{
    timespec now{};
    // CLOCK_REALTIME gives wall-clock seconds and nanoseconds; localtime_r then breaks the seconds
    // into local calendar fields.
    clock_gettime(CLOCK_REALTIME, &now);
    std::time_t seconds = now.tv_sec;
    std::tm local{};
    localtime_r(&seconds, &local);
    // Whole days between the local date and 30 December 1899: 31 December 1899 gives 1.
    const std::int64_t days =
        DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday)) -
        DaysFromCivil(1899, 12, 30);
    // Fraction of the day, nanoseconds included: 18:00:00 gives 0.75.
    const double dayPart = (local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                            static_cast<double>(now.tv_nsec) / 1e9) /
                           86400.0;
    return static_cast<double>(days) + dayPart;
}

// =============================================================================================
// TSKProxyClient

TSKProxyClient::TSKProxyClient(TSKRemoteServerEngine *engine, TskBaseTransport *transport,
                               std::int32_t timeout)
    : engine_(engine), replyQueue_(new TskDataMessageQueue), transport_(transport),
      timeout_(timeout)
{
}

TSKProxyClient::~TSKProxyClient()
{
    currentSession_ = nullptr;
    // Only a client that logged on, was not force-closed and still has a transport hangs up; a
    // force-closed client's connection has gone already.
    if (!forceClosed_ && serverClientID_ != 0 && transport_) {
        try {
            transport_->TerminateConnection(serverClientID_);
        } catch (...) {
            // The connection goes with the client whatever the transport reports.
        }
    }
}

TskResult TSKProxyClient::Login(const std::string &userName, TskWord32 passwordHash)
{
    // Without a transport the call raises component error 1286.
    if (!transport_)
        RaiseComponentError(1286);
    // The user name is cut to skcNetNameMax characters.
    const std::string name = userName.substr(0, skcNetNameMax);
    return LogIn([&](std::uint32_t &serverClientID) {
        return transport_->ConnectAndAttach(name, passwordHash, timeout_, serverClientID);
    });
}

TskResult TSKProxyClient::LoginWithoutPassword(const std::string &userName)
{
    if (!transport_)
        RaiseComponentError(1286);
    const std::string name = userName.substr(0, skcNetNameMax);
    return LogIn([&](std::uint32_t &serverClientID) {
        return transport_->ConnectWithoutPassword(name, timeout_, serverClientID);
    });
}

// Runs connect at most twice: once, and once more only when the wire-additions request found the
// connection lost.
TskResult TSKProxyClient::LogIn(const std::function<TskResult(std::uint32_t &)> &connect)
{
    std::uint32_t serverClientID = 0;
    TskResult result = connect(serverClientID);
    result = LoggedIn(result, serverClientID);
    // A failed login returns its code; AskForWireAdditions gives true except after a lost
    // connection, and true keeps this login.
    if (result != 0 || AskForWireAdditions())
        return result;
    // The server hung up on the request (as one may that takes a message it does not know for
    // a fault): the login it ended is logged on again, once, and asks for nothing this time.
    serverClientID = 0;
    // The ended login's identifier is forgotten before connecting again.
    serverClientID_ = 0;
    // The transport can have been dropped since the first connect.
    if (!transport_)
        return skcConnectionLost;
    // The second attempt does not ask for additions again.
    result = connect(serverClientID);
    return LoggedIn(result, serverClientID);
}

TskResult TSKProxyClient::LoggedIn(TskResult result, std::uint32_t serverClientID)
{
    // A failed result passes through unchanged.
    if (result != 0)
        return result;
    // Every later request would carry a client identifier the server never gave.
    if (serverClientID == 0)
        return skcTransportError;
    serverClientID_ = serverClientID;
    return 0;
}

bool TSKProxyClient::AskForWireAdditions()
{
    // Reset first, so a failed or skipped request leaves no addition in force.
    wireAdditions_ = 0;
    const TskWireAdditions asked = WireAdditionsAskedFor();
    // Nothing asked: no request goes out and the login stands.
    if (asked == 0)
        return true;
    // A server that does not know the message answers it with an error code (or with a body
    // of its own): the login stands, and this client then speaks the protocol alone. One that
    // does not answer at all is not waited for longer than kWireAdditionsTimeout (and the
    // margin every wait has), whatever the client's own time-out: every login would wait so.
    const std::int32_t timeout =
        timeout_ > 0 ? std::min(timeout_, kWireAdditionsTimeout) : kWireAdditionsTimeout;
    const std::vector<std::uint8_t> body = EncodeWireAdditions(asked);
    TskDataMessagePtr reply;
    TskResult result = 0;
    try {
        // The member Exchange, with the encoded additions as raw bytes and the shortened time-out
        // above.
        result = Exchange(sknmWireAdditions, timeout, body.data(),
                          static_cast<std::int32_t>(body.size()), reply);
        // GrantedWireAdditions decides from what was asked, the result and the reply body which
        // additions hold.
        wireAdditions_ = GrantedWireAdditions(asked, result, BodyOf(reply));
    } catch (const EskException &) {
        // A raised client error leaves no addition in force.
        wireAdditions_ = 0;
    }
    // False sends LogIn back to connect again.
    if (result == skcConnectionLost)
        return false;
    // Work notices are accepted only when granted and while a transport remains.
    if (HasWireAddition(skwaWorkNotices) && transport_)
        transport_->AcceptWorkNotices(serverClientID_);
    return true;
}

void TSKProxyClient::ReplyCallback(std::int32_t msgID, TskResult errorCode,
                                   const std::uint8_t *replyData, std::int32_t replyLen,
                                   void *cookie)
{
    // The cookie is the client that sent the request; the reply is queued under its server
    // identifier as the first part of a message of replyLen bytes.
    auto *client = static_cast<TSKProxyClient *>(cookie);
    client->replyQueue_->AddFirstPart(static_cast<std::uint32_t>(msgID), client->serverClientID_, 0,
                                      0, errorCode, replyData, replyLen, replyLen);
}

void TSKProxyClient::TakeReply(std::int32_t msgID, TskResult errorCode, std::uint8_t *replyData,
                               std::int32_t replyLen, void *cookie)
{
    auto *client = static_cast<TSKProxyClient *>(cookie);
    // Queues the whole reply buffer with its code; RequestTaking is given this function and the
    // client as its cookie.
    client->replyQueue_->AddWhole(static_cast<std::uint32_t>(msgID), client->serverClientID_,
                                  errorCode, replyData, replyLen);
}

TskResult TSKProxyClient::Exchange(std::uint32_t msgID, std::int32_t timeout, const void *data,
                                   std::int32_t dataLen, TskDataMessagePtr &reply)
{
    // Cleared first, so a caller never sees an older reply.
    reply.reset();
    // The reply queue holds one reply at a time: a pending request is answered first.
    receivePending();
    // After a lost connection nothing is sent: close messages succeed so their proxies can go, and
    // every other message gets skcConnectionLost.
    if (forceClosed_)
        return IsCloseMessage(msgID) ? 0 : skcConnectionLost;

    // Replies are popped until one matches or the queue is empty; errors the pop reports while
    // draining are discarded.
    TskResult bundleError = 0;
    // A reply that a bundle brought ahead answers this request without sending it; replies
    // for other messages are stale and go.
    while (TskDataMessagePtr queued = replyQueue_->Pop(&bundleError)) {
        if (queued->MsgID == msgID) {
            reply = std::move(queued);
            return reply->ErrorCode;
        }
    }

    // Without a transport the call raises component error 1286.
    if (!transport_)
        RaiseComponentError(1286);
    // A large reply (a piece of a BLOB, a batch of records) is not copied on its way here.
    transport_->RequestTaking(serverClientID_, msgID, timeout, data, dataLen, &TakeReply, this);
    // After the request one reply may be queued; a second raises an assertion failure.
    if (replyQueue_->Count() > 1)
        AssertionFailure("Too many messages in the queue");
    // The reply just queued answers the request, or its absence gives the pop's error.
    return popReply(msgID, reply);
}

TskResult TSKProxyClient::popReply(std::uint32_t msgID, TskDataMessagePtr &reply)
{
    TskResult bundleError = 0;
    TskDataMessagePtr message = replyQueue_->Pop(&bundleError);
    // An empty queue gives the bundle's error when the pop reported one, else skcNoReply.
    if (!message)
        return bundleError != 0 ? bundleError : skcNoReply;
    // A reply for another message is consumed by the pop and not handed back.
    if (message->MsgID != msgID)
        return skcWrongReply;
    reply = std::move(message);
    // The reply's own error code is the result, and the message goes back to the caller either
    // way.
    return reply->ErrorCode;
}

bool TSKProxyClient::SendPending(const void *owner, std::uint32_t msgID, std::int32_t timeout,
                                 const void *data, std::int32_t dataLen)
{
    // A client holds one pending request: another owner's call is refused and nothing is sent.
    if (pendingOwner_ != nullptr && pendingOwner_ != owner)
        return false;
    // The same owner's earlier pending request is abandoned first.
    DropPending(owner);
    // A reply a bundle brought ahead, a lost connection or a transport that cannot send ahead:
    // the request is answered here, as SendAndWait answers it.
    if (!forceClosed_ && transport_ && replyQueue_->Count() == 0)
        pendingSend_ = transport_->BeginRequest(serverClientID_, msgID, timeout, data, dataLen);
    // Not begun (a queued reply, a lost connection, no transport, or BeginRequest gave nothing):
    // the request is exchanged now and its result kept for TakePending.
    if (!pendingSend_)
        pendingResult_ = Exchange(msgID, timeout, data, dataLen, pendingReply_);
    // The owner is recorded in both cases, so TakePending finds the result either way.
    pendingOwner_ = owner;
    pendingMsgID_ = msgID;
    return true;
}

void TSKProxyClient::receivePending()
{
    // Nothing begun, or already received: the stored result stands.
    if (!pendingSend_)
        return;
    // Moved out first, so the pending send is gone even if Finish raises.
    std::unique_ptr<TskPendingReply> sent = std::move(pendingSend_);
    // Finish hands the reply to ReplyCallback, which queues it for popReply.
    sent->Finish(&ReplyCallback, this);
    pendingResult_ = popReply(pendingMsgID_, pendingReply_);
}

TskResult TSKProxyClient::TakePending(const void *owner, TskDataMessagePtr &reply)
{
    reply.reset();
    // Another owner, or none, gets skcNoReply and leaves the pending request in place.
    if (owner == nullptr || pendingOwner_ != owner)
        return skcNoReply;
    // Waits for a request that was sent ahead; one answered at send time is stored already.
    receivePending();
    // Ownership is cleared, so a second TakePending gets skcNoReply.
    pendingOwner_ = nullptr;
    reply = std::move(pendingReply_);
    return pendingResult_;
}

void TSKProxyClient::DropPending(const void *owner)
{
    // Only the owner may abandon its request.
    if (owner == nullptr || pendingOwner_ != owner)
        return;
    // The sent request is dropped without waiting for its reply, and a stored reply is released
    // too.
    pendingSend_.reset();
    pendingReply_.reset();
    pendingOwner_ = nullptr;
}

// The data kind is not used; the reply comes back as a message.
TskResult TSKProxyClient::SendAndWait(std::uint32_t msgID, std::int32_t timeout, const void *data,
                                      std::int32_t dataLen, std::uint8_t, TskDataMessagePtr &reply)
{
    return Exchange(msgID, timeout, data, dataLen, reply);
}

// Writes the reply data into stream from position 0, even when the result is an error code, and
// reports its length; with no reply message replyLen is 0 and the stream is untouched.
TskResult TSKProxyClient::SendAndWait(std::uint32_t msgID, std::int32_t timeout, const void *data,
                                      std::int32_t dataLen, std::uint8_t, TStream *stream,
                                      std::int32_t &replyLen)
{
    if (!stream)
        AssertionFailure("a stream is required for this reply");
    TskDataMessagePtr reply;
    TskResult result = Exchange(msgID, timeout, data, dataLen, reply);
    replyLen = reply ? reply->DataLen : 0;
    if (reply) {
        stream->SetPosition(0);
        if (reply->DataLen > 0)
            stream->WriteBuffer(reply->Data, reply->DataLen);
    }
    return result;
}

TskResult TSKProxyClient::SetTimeout(std::int32_t value)
{
    // The same value sends nothing.
    if (value == timeout_)
        return 0;
    // Stored before sending, so the new value stands even when the server call fails; it is also
    // the time-out this call waits with.
    timeout_ = value;
    return Call(*this, sknmClientSetTimeout, value, TskTimeoutRequest{value});
}

TskResult TSKProxyClient::SessionAdd(TSKProxySession *&session, std::int32_t timeout)
{
    // Opened on the server first and registered next; a failed registration closes the server
    // session again, and the owner frees the proxy on each early return.
    return Guarded([&]() -> TskResult {
        TskOwned<TSKProxySession> created(new TSKProxySession(this, timeout));
        TskResult result = created->Open();
        if (result != 0)
            return result;
        if (!created->Register(TskProxyKind::Session, engine_)) {
            created->Close();
            return skcNoReply;
        }
        session = created.get();
        // From here the list owns the proxy; the first session added also becomes current.
        sessions_.Add(std::move(created));
        if (!currentSession_)
            currentSession_ = session;
        return 0;
    });
}

TSKProxySession *TSKProxyClient::SessionGetCurrent() const
{
    // With no current session the first one in the list is returned.
    return currentSession_ ? currentSession_ : sessions_.First();
}

TskResult TSKProxyClient::SessionRemove(TSKProxySession *session)
{
    if (!session)
        return skcInvalidHandle;
    // Detached before Close, so the proxy leaves the list whatever the server answers; it is freed
    // when taken goes out of scope.
    TskOwned<TSKProxySession> taken = sessions_.Take(session);
    if (!taken)
        return skcInvalidHandle;
    // A current session that is removed is forgotten, so SessionGetCurrent falls back to the first
    // one left.
    if (currentSession_ == session)
        currentSession_ = nullptr;
    taken->Close();
    return 0;
}

TskResult TSKProxyClient::SessionSetCurrent(TSKProxySession *session)
{
    // session must be non-null; it is read for its server identifier.
    TskResult result =
        Call(*this, sknmSessionSetCurrent, timeout_, TskSessionRequest{session->SessionID()});
    // Made current here whatever the server answers.
    currentSession_ = session;
    return result;
}

TskResult TSKProxyClient::OpenDatabase(const std::string &name, bool byAlias, TskOpenMode openMode,
                                       TskShareMode shareMode, std::int32_t timeout,
                                       TSKProxyDatabase *&database)
{
    // Same order as SessionAdd: open, register, and close the server database again if
    // registration fails.
    return Guarded([&]() -> TskResult {
        TskOwned<TSKProxyDatabase> created(new TSKProxyDatabase(this, timeout));
        TskResult result = created->Open(name, openMode, shareMode, byAlias);
        if (result != 0)
            return result;
        if (!created->Register(TskProxyKind::Database, engine_)) {
            created->Close();
            return skcNoReply;
        }
        database = created.get();
        databases_.Add(std::move(created));
        return 0;
    });
}

TskResult TSKProxyClient::DatabaseOpenByAlias(const std::string &alias, TskOpenMode openMode,
                                              TskShareMode shareMode, std::int32_t timeout,
                                              TSKProxyDatabase *&database)
{
    return OpenDatabase(alias, true, openMode, shareMode, timeout, database);
}

TskResult TSKProxyClient::DatabaseOpenByPath(const std::string &path, TskOpenMode openMode,
                                             TskShareMode shareMode, std::int32_t timeout,
                                             TSKProxyDatabase *&database)
{
    return OpenDatabase(path, false, openMode, shareMode, timeout, database);
}

TskResult TSKProxyClient::DatabaseClose(TSKProxyDatabase *database)
{
    // An unknown pointer gives skcInvalidHandle; a known one is closed on the server and freed.
    TskOwned<TSKProxyDatabase> taken = databases_.Take(database);
    if (!taken)
        return skcInvalidHandle;
    taken->Close();
    return 0;
}

TskResult TSKProxyClient::AliasAdd(const std::string &alias, const std::string &path)
{
    return Call(*this, sknmAliasAdd, timeout_, TskAliasPathRequest{alias, path});
}

TskResult TSKProxyClient::AliasSetPath(const std::string &alias, const std::string &path)
{
    return Call(*this, sknmAliasSetPath, timeout_, TskAliasPathRequest{alias, path});
}

TskResult TSKProxyClient::AliasDelete(const std::string &alias)
{
    return Call(*this, sknmAliasDelete, timeout_, TskAliasDeleteRequest{alias});
}

TskResult TSKProxyClient::AliasGetPath(const std::string &alias, std::string &path)
{
    TskPathReply reply;
    // Qualified with :: because the member Exchange hides this file's template of that name.
    TskResult result = ::Exchange(*this, sknmAliasGetPath, timeout_, TskAliasRequest{alias}, reply);
    // The path is cut to skcPathField - 1 characters.
    if (result == 0)
        path = reply.Path.substr(0, skcPathField - 1);
    return result;
}

TskResult TSKProxyClient::AliasModify(const std::string &alias, const std::string &newName,
                                      const std::string &newPath)
{
    // The client's server identifier travels with the request.
    return Call(*this, sknmAliasModify, timeout_,
                TskAliasModifyRequest{serverClientID_, alias, newName, newPath});
}

TskResult TSKProxyClient::AliasGetList(std::vector<TskAliasEntry> &list)
{
    // Emptied first, so a failure leaves no old entries.
    list.clear();
    TskAliasListReply reply;
    TskResult result = ::Exchange(*this, sknmAliasGetList, timeout_, TskNoBody{}, reply);
    if (result == 0)
        list = std::move(reply.Aliases);
    return result;
}

TskResult TSKProxyClient::RebuildGetStatus(std::int32_t rebuildID, bool &isPresent,
                                           TskRebuildStatus &status)
{
    TskRebuildStatusReply reply;
    TskResult result =
        ::Exchange(*this, sknmRebuildGetStatus, timeout_,
                   TskRebuildStatusRequest{static_cast<std::uint32_t>(rebuildID)}, reply);
    // Both outputs keep their values on failure.
    if (result == 0) {
        status = reply.Status;
        isPresent = reply.Present;
    }
    return result;
}

bool TSKProxyClient::GetIsReadOnly()
{
    TskFlagReply reply;
    // A failed request reads as not read-only.
    return ::Exchange(*this, sknmServerIsReadOnly, timeout_, TskNoBody{}, reply) == 0 &&
           reply.Value;
}

TskResult TSKProxyClient::GetServerDateTime(double &dateTime)
{
    // Local time is written first, so dateTime holds a value even when the request fails.
    dateTime = LocalDateTimeNow();
    TskDateTimeReply reply;
    TskResult result = ::Exchange(*this, sknmGetServerDateTime, timeout_, TskNoBody{}, reply);
    if (result == 0)
        dateTime = reply.DateTime;
    return result;
}

// =============================================================================================
// TSKProxySession

TSKProxySession::TSKProxySession(TSKProxyClient *client, std::int32_t timeout)
    : client_(client), timeout_(timeout)
{
}

TskResult TSKProxySession::Open()
{
    TskSessionIDReply reply;
    TskResult result =
        ::Exchange(*client_, sknmSessionAdd, timeout_, TskTimeoutRequest{timeout_}, reply);
    if (result != 0)
        return result;
    // Identifier 0 is refused: Close takes 0 for a session never opened.
    if (reply.SessionID == 0)
        return skcInvalidParameter;
    sessionID_ = reply.SessionID;
    return 0;
}

void TSKProxySession::Close()
{
    // A closed or never opened session sends nothing.
    if (sessionID_ == 0)
        return;
    try {
        Call(*client_, sknmSessionRemove, timeout_, TskSessionRequest{sessionID_});
    } catch (...) {
        // The session goes on this side whatever the server answers.
    }
    // Cleared whatever happened, so a second Close sends nothing.
    sessionID_ = 0;
}

TskResult TSKProxySession::SetTimeout(std::int32_t value)
{
    if (value == timeout_)
        return 0;
    timeout_ = value;
    // As in TSKProxyClient::SetTimeout, the value is stored before the server answers.
    return Call(*client_, sknmSessionSetTimeout, value,
                TskSessionTimeoutRequest{sessionID_, value});
}

// =============================================================================================
// TSKProxyDatabase

TSKProxyDatabase::TSKProxyDatabase(TSKProxyClient *client, std::int32_t timeout)
    : client_(client), timeout_(timeout)
{
}

TskResult TSKProxyDatabase::Open(const std::string &name, TskOpenMode openMode,
                                 TskShareMode shareMode, bool byAlias)
{
    TskDatabaseIDReply reply;
    // Both forms send the name, both modes and the database's time-out; only the message and
    // request type differ.
    TskResult result =
        byAlias
            ? ::Exchange(*client_, sknmDatabaseOpenByAlias, timeout_,
                         TskDatabaseOpenByAliasRequest{name, openMode, shareMode, timeout_}, reply)
            : ::Exchange(*client_, sknmDatabaseOpenByPath, timeout_,
                         TskDatabaseOpenByPathRequest{name, openMode, shareMode, timeout_}, reply);
    if (result != 0)
        return result;
    // Identifier 0 is refused: Close takes it for a database never opened.
    if (reply.DatabaseID == 0)
        return skcInvalidParameter;
    databaseID_ = reply.DatabaseID;
    return 0;
}

void TSKProxyDatabase::Close()
{
    if (databaseID_ == 0)
        return;
    try {
        Call(*client_, sknmDatabaseClose, timeout_, TskDatabaseRequest{databaseID_});
    } catch (...) {
        // The database goes on this side whatever the server answers.
    }
    databaseID_ = 0;
}

TskResult TSKProxyDatabase::SetTimeout(std::int32_t value)
{
    if (value == timeout_)
        return 0;
    timeout_ = value;
    return Call(*client_, sknmDatabaseSetTimeout, value,
                TskDatabaseTimeoutRequest{databaseID_, value});
}

// The server's open reply is written into stream before the cursor is checked; the new cursor
// registers under the client's engine.
TskResult TSKProxyDatabase::TableOpen(const std::string &tableName, bool flag,
                                      const std::string &indexName, std::int32_t indexNumber,
                                      TskOpenMode openMode, TskShareMode shareMode,
                                      std::int32_t timeout, TSKProxyCursor *&cursor,
                                      TStream *stream)
{
    if (!stream)
        AssertionFailure("TableOpen needs a stream for its reply");
    return Guarded([&]() -> TskResult {
        TskOwned<TSKProxyCursor> created(
            new TSKProxyCursor(this, tableName, flag, shareMode, timeout, false));
        TskResult result = created->OpenTable(indexName, indexNumber, openMode, stream);
        if (result != 0)
            return result;
        if (!created->Register(TskProxyKind::Cursor, client_->Engine())) {
            created->Close();
            return skcNoReply;
        }
        cursor = created.get();
        cursors_.Add(std::move(created));
        return 0;
    });
}

// Takes ownership of a cursor made elsewhere, a clone or an SQL result.
void TSKProxyDatabase::AdoptCursor(TskOwned<TSKProxyCursor> cursor)
{
    cursors_.Add(std::move(cursor));
}

TskResult TSKProxyDatabase::CursorClose(TSKProxyCursor *cursor)
{
    TskOwned<TSKProxyCursor> taken = cursors_.Take(cursor);
    if (!taken)
        return skcInvalidHandle;
    taken->Close();
    return 0;
}

TskResult TSKProxyDatabase::SQLAlloc(std::int32_t timeout, TskProxySQLStmt *&stmt)
{
    return Guarded([&]() -> TskResult {
        TskOwned<TskProxySQLStmt> created(new TskProxySQLStmt(this, timeout));
        TskResult result = created->Open();
        if (result != 0)
            return result;
        if (!created->Register(TskProxyKind::Statement, client_->Engine())) {
            created->Close();
            return skcNoReply;
        }
        stmt = created.get();
        statements_.Add(std::move(created));
        return 0;
    });
}

TskResult TSKProxyDatabase::SQLFree(TskProxySQLStmt *stmt)
{
    TskOwned<TskProxySQLStmt> taken = statements_.Take(stmt);
    if (!taken)
        return skcInvalidHandle;
    taken->Close();
    return 0;
}

namespace {

// Makes the proxy cursor of an SQL result from a cursor-open reply body, registers it and hands
// it to its database.
TskResult AdoptSqlResult(TSKProxyDatabase *database, std::span<const std::uint8_t> body,
                         std::int32_t timeout, TSKProxyCursor *&cursor)
{
    TskOwned<TSKProxyCursor> created(new TSKProxyCursor(database, "", false, 1, timeout, true));
    // A failed reading closes any server cursor the reply named.
    TskResult result = created->ReadOpenReply(body);
    if (result != 0)
        return result;
    if (!created->Register(TskProxyKind::Cursor, database->Client()->Engine())) {
        created->Close();
        return skcNoReply;
    }
    cursor = created.get();
    database->AdoptCursor(std::move(created));
    return 0;
}

} // namespace

TskResult TSKProxyDatabase::SQLExecDirect(const char *queryText, TskOpenMode openMode,
                                          TStream *stream, TSKProxyCursor *&cursor,
                                          std::int32_t timeout)
{
    if (!stream)
        AssertionFailure("SQLExecDirect needs a stream for its reply");
    return Guarded([&]() -> TskResult {
        TskDataMessagePtr reply;
        // The request carries the caller's time-out for the query; the wait uses the database's
        // own.
        TskResult result =
            Send(*client_, sknmSQLExecDirect, timeout_,
                 TskSQLExecDirectRequest{databaseID_, timeout, openMode,
                                         queryText ? std::string(queryText) : std::string()},
                 reply);
        // The reply data reaches the stream whether or not the query succeeded.
        if (reply) {
            stream->SetPosition(0);
            if (reply->DataLen > 0)
                stream->WriteBuffer(reply->Data, reply->DataLen);
        }
        if (result != 0)
            return result;
        return AdoptSqlResult(this, BodyOf(reply), timeout, cursor);
    });
}

// Unlike the other calls here, a refusal is raised as an EskDatabaseError rather than returned.
TskResult TSKProxyDatabase::TransactionStart(bool failSafe)
{
    TskResult result = Call(*client_, sknmTransactionStart, timeout_,
                            TskTransactionStartRequest{databaseID_, failSafe});
    if (result != 0)
        throw EskDatabaseError::CreateForResult(result);
    return 0;
}

TskResult TSKProxyDatabase::TransactionCommit()
{
    // Commit and rollback share one message, told apart by the flag.
    return Call(*client_, sknmTransactionEnd, timeout_,
                TskTransactionEndRequest{databaseID_, true});
}

TskResult TSKProxyDatabase::TransactionRollback()
{
    return Call(*client_, sknmTransactionEnd, timeout_,
                TskTransactionEndRequest{databaseID_, false});
}

TskResult TSKProxyDatabase::TableBuild(bool overwrite, const std::string &tableName,
                                       TskDataDictionary &dictionary)
{
    std::vector<std::uint8_t> stream;
    // Dictionary errors become result codes: an exception with code 0, or a plain Exception, gives
    // skcInvalidParameter.
    try {
        dictionary.WriteToStream(stream);
    } catch (const EskException &e) {
        return e.ErrorCode() != 0 ? e.ErrorCode() : skcInvalidParameter;
    } catch (const Exception &) {
        return skcInvalidParameter;
    }
    return Call(*client_, sknmTableBuild, timeout_,
                TskTableBuildRequest{databaseID_, overwrite, tableName, TskByteView(stream)});
}

TskResult TSKProxyDatabase::TableDelete(const std::string &tableName)
{
    return Call(*client_, sknmTableDelete, timeout_, TskTableDeleteRequest{databaseID_, tableName});
}

// serverCursorID 0 names no cursor (see OptionalCursor).
TskResult TSKProxyDatabase::TableEmpty(std::uint32_t serverCursorID, const std::string &tableName)
{
    return Call(*client_, sknmTableEmpty, timeout_,
                TskTableEmptyRequest{databaseID_, serverCursorID, tableName});
}

TskResult TSKProxyDatabase::TableExists(const std::string &tableName, bool &exists)
{
    TskFlagReply reply;
    TskResult result = ::Exchange(*client_, sknmTableExists, timeout_,
                                  TskTableNameRequest{databaseID_, tableName}, reply);
    if (result == 0)
        exists = reply.Value;
    return result;
}

TskResult TSKProxyDatabase::TableGetList(const std::string &mask, std::vector<std::string> &list)
{
    list.clear();
    TskTableListReply reply;
    TskResult result = ::Exchange(*client_, sknmTableGetList, timeout_,
                                  TskTableGetListRequest{databaseID_, mask}, reply);
    if (result == 0)
        list = std::move(reply.Tables);
    return result;
}

TskResult TSKProxyDatabase::TableLockedExclusive(const std::string &tableName, bool &locked)
{
    TskFlagReply reply;
    TskResult result = ::Exchange(*client_, sknmTableLockedExclusive, timeout_,
                                  TskTableNameRequest{databaseID_, tableName}, reply);
    if (result == 0)
        locked = reply.Value;
    return result;
}

TskResult TSKProxyDatabase::TableGetDictionary(const std::string &tableName, TStream *stream)
{
    if (!stream)
        AssertionFailure("TableGetDictionary needs a stream for its reply");
    // Rewound first, so the dictionary is written from the stream's start.
    stream->SetPosition(0);
    return SendStream(*client_, sknmTableGetDictionary, timeout_,
                      TskTableNameRequest{databaseID_, ExtractTableName(tableName)}, stream);
}

TskResult TSKProxyDatabase::TablePack(const std::string &tableName, std::int32_t &rebuildID)
{
    // -1 stays when the request fails.
    rebuildID = -1;
    TskRebuildIDReply reply;
    TskResult result = ::Exchange(*client_, sknmTablePack, timeout_,
                                  TskTableNameRequest{databaseID_, tableName}, reply);
    if (result == 0)
        rebuildID = static_cast<std::int32_t>(reply.RebuildID);
    return result;
}

TskResult TSKProxyDatabase::IndexRebuild(const std::string &tableName, const std::string &indexName,
                                         std::int32_t indexNumber, std::int32_t &rebuildID)
{
    rebuildID = -1;
    TskRebuildIDReply reply;
    TskResult result =
        ::Exchange(*client_, sknmIndexRebuild, timeout_,
                   TskIndexRebuildRequest{databaseID_, tableName, indexName, indexNumber}, reply);
    if (result == 0)
        rebuildID = static_cast<std::int32_t>(reply.RebuildID);
    return result;
}

TskResult TSKProxyDatabase::TableRename(const std::string &oldName, const std::string &newName)
{
    return Call(*client_, sknmTableRename, timeout_,
                TskTableRenameRequest{databaseID_, oldName, newName});
}

TskResult TSKProxyDatabase::TableRestructure(const std::string &tableName,
                                             TskDataDictionary &dictionary,
                                             const std::vector<std::string> *fieldMap,
                                             std::int32_t &rebuildID)
{
    rebuildID = -1;
    std::vector<std::uint8_t> stream;
    try {
        dictionary.WriteToStream(stream);
    } catch (const EskException &e) {
        return e.ErrorCode() != 0 ? e.ErrorCode() : skcInvalidParameter;
    } catch (const Exception &) {
        return skcInvalidParameter;
    }
    // A null field map sends an empty list.
    TskTableRestructureRequest request{databaseID_, tableName, TskByteView(stream),
                                       fieldMap ? *fieldMap : std::vector<std::string>()};
    TskRebuildIDReply reply;
    TskResult result = ::Exchange(*client_, sknmTableRestructure, timeout_, request, reply);
    if (result == 0)
        rebuildID = static_cast<std::int32_t>(reply.RebuildID);
    return result;
}

TskResult TSKProxyDatabase::IndexAdd(std::uint32_t serverCursorID, const std::string &tableName,
                                     const TskIndexDescriptor &index)
{
    // The index descriptor travels in its encoded form.
    return Call(
        *client_, sknmIndexAdd, timeout_,
        TskIndexAddRequest{databaseID_, serverCursorID, tableName, EncodeIndexDescriptor(index)});
}

TskResult TSKProxyDatabase::IndexDrop(std::uint32_t serverCursorID, const std::string &tableName,
                                      const std::string &indexName, std::int32_t indexNumber)
{
    return Call(
        *client_, sknmIndexDrop, timeout_,
        TskIndexDropRequest{databaseID_, serverCursorID, tableName, indexName, indexNumber});
}

TskResult TSKProxyDatabase::DatabaseQueryValue(std::uint32_t &value)
{
    TskValueReply reply;
    TskResult result = ::Exchange(*client_, sknmDatabaseQueryValue, timeout_,
                                  TskDatabaseRequest{databaseID_}, reply);
    if (result == 0)
        value = reply.Value;
    return result;
}

// =============================================================================================
// TSKProxyCursor

TSKProxyCursor::TSKProxyCursor(TSKProxyDatabase *database, const std::string &tableName, bool flag,
                               TskShareMode shareMode, std::int32_t timeout, bool sqlResult)
    : client_(database->Client()), flag_(flag), shareMode_(shareMode),
      tableName_(tableName.substr(0, skcNetNameMax)), timeout_(timeout), database_(database),
      dictionary_(std::make_unique<TskDataDictionary>(sqlResult ? 65536 : 4096)),
      noKeyInBookmark_(sqlResult)
{
}

// Destruction sends nothing to the server; closing the server cursor is Close's work, and the base
// destructor releases the handle.
TSKProxyCursor::~TSKProxyCursor() = default;

TskResult TSKProxyCursor::OpenTable(const std::string &indexName, std::int32_t indexNumber,
                                    TskOpenMode openMode, TStream *stream)
{
    if (!stream)
        AssertionFailure("TableOpen needs a stream for its reply");
    TskDataMessagePtr reply;
    TskResult result =
        Send(*client_, sknmTableOpen, timeout_,
             TskTableOpenRequest{database_->DatabaseID(), ExtractTableName(tableName_), indexName,
                                 indexNumber, openMode, shareMode_, timeout_},
             reply);
    // The reply reaches the stream even for a failed open.
    if (reply) {
        stream->SetPosition(0);
        if (reply->DataLen > 0)
            stream->WriteBuffer(reply->Data, reply->DataLen);
    }
    if (result != 0)
        return result;
    // The cursor comes from the decoded reply; a bad reply closes it again.
    return ReadOpenReply(BodyOf(reply));
}

TskResult TSKProxyCursor::ReadOpenReply(std::span<const std::uint8_t> body)
{
    TskCursorOpenReply reply;
    TskResult result = DecodeReply(body, reply, *dictionary_);
    // A cursor identifier of 0 or an index outside the dictionary's range is refused as
    // skcInvalidParameter.
    if (result == 0 && (reply.CursorID == 0 || reply.IndexNumber < 0 ||
                        reply.IndexNumber >= dictionary_->IndexCount()))
        result = skcInvalidParameter;
    if (result != 0) {
        // The server may have opened a cursor all the same: it is closed again rather than
        // left open with no proxy to close it.
        if (body.size() >= 4)
            cursorID_ = LoadLE32(body.data());
        // Close sends nothing while the identifier is 0.
        Close();
        return result;
    }
    // Nothing is stored until the reply has been checked.
    cursorID_ = reply.CursorID;
    indexNumber_ = reply.IndexNumber;
    indexName_ = dictionary_->IndexName(indexNumber_);
    recordLength_ = dictionary_->RecordLength();
    return 0;
}

void TSKProxyCursor::Close()
{
    if (cursorID_ == 0)
        return;
    // A batch request sent ahead for this cursor is abandoned, so the close does not first wait
    // for its reply in Exchange.
    client_->DropPending(this);
    try {
        Call(*client_, sknmCursorClose, timeout_, TskCursorRequest{cursorID_});
    } catch (...) {
        // The cursor goes on this side whatever the server answers.
    }
    // Cleared whatever the server answered.
    cursorID_ = 0;
}

std::uint32_t TSKProxyCursor::KeyLength() const
{
    // An out-of-range index, as before an open, gives key length 0.
    if (indexNumber_ < 0 || indexNumber_ >= dictionary_->IndexCount())
        return 0;
    return dictionary_->IndexKeyLength(indexNumber_);
}

std::uint32_t TSKProxyCursor::BookmarkSize() const
{
    // 24 bytes plus the current index's key: a 10-byte key gives 34; cursors of SQL results take
    // 24.
    return noKeyInBookmark_ ? 24 : 24 + KeyLength();
}

std::uint32_t TSKProxyCursor::KeyArgLength(bool directKey, const void *key) const
{
    if (!key)
        return 0;
    // A direct key has the index's key length, any other key argument is a whole record; no key,
    // no bytes.
    return directKey ? KeyLength() : recordLength_;
}

bool TSKProxyCursor::RecordIndex(const std::string &indexName, std::int32_t indexNumber)
{
    std::int32_t number = indexNumber;
    // A name, when given, decides over the number.
    if (!indexName.empty())
        number = dictionary_->GetIndexFromName(indexName);
    // An unknown name or an out-of-range number leaves the cursor's index unchanged.
    if (number < 0 || number >= dictionary_->IndexCount())
        return false;
    indexNumber_ = number;
    // Keeps the caller's spelling of the name.
    indexName_ = indexName.empty() ? dictionary_->IndexName(number) : indexName;
    return true;
}

TskResult TSKProxyCursor::SetTimeout(std::int32_t value)
{
    if (value == timeout_)
        return 0;
    timeout_ = value;
    return Call(*client_, sknmCursorSetTimeout, value, TskCursorTimeoutRequest{cursorID_, value});
}

TskResult TSKProxyCursor::CursorClone(TskOpenMode openMode, TSKProxyCursor *&newCursor)
{
    return Guarded([&]() -> TskResult {
        TskCursorIDReply reply;
        // The server clones first; a proxy is built only for a nonzero cursor identifier.
        TskResult result = ::Exchange(*client_, sknmCursorClone, timeout_,
                                      TskCursorCloneRequest{cursorID_, openMode}, reply);
        if (result != 0)
            return result;
        if (reply.CursorID == 0)
            return skcInvalidParameter;
        // The clone keeps the original's bookmark form and database, and copies its dictionary and
        // index below.
        TskOwned<TSKProxyCursor> clone(
            new TSKProxyCursor(database_, "", false, 1, timeout_, noKeyInBookmark_));
        clone->cursorID_ = reply.CursorID;
        try {
            clone->dictionary_->Assign(*dictionary_);
            clone->RecordIndex(indexName_, indexNumber_);
            clone->recordLength_ = clone->dictionary_->RecordLength();
            if (!clone->Register(TskProxyKind::Cursor, client_->Engine())) {
                clone->Close();
                return skcNoReply;
            }
        } catch (...) {
            // The server's clone would otherwise stay open with no proxy to close it.
            clone->Close();
            // Guarded turns the rethrown exception into a code.
            throw;
        }
        newCursor = clone.get();
        database_->AdoptCursor(std::move(clone));
        return 0;
    });
}

TskResult TSKProxyCursor::CursorSwitchToIndex(const std::string &indexName,
                                              std::int32_t indexNumber, bool keepPosition)
{
    TskResult result =
        Call(*client_, sknmCursorSwitchToIndex, timeout_,
             TskCursorSwitchToIndexRequest{cursorID_, indexName, indexNumber, keepPosition});
    // Only a switch the server made changes the cursor: bookmark and key sizes must follow the
    // index the server is on.
    if (result == 0)
        RecordIndex(indexName, indexNumber);
    return result;
}

TskResult TSKProxyCursor::CursorSetToBegin()
{
    return Call(*client_, sknmCursorSetToBegin, timeout_, TskCursorRequest{cursorID_});
}

TskResult TSKProxyCursor::CursorSetToEnd()
{
    return Call(*client_, sknmCursorSetToEnd, timeout_, TskCursorRequest{cursorID_});
}

TskResult TSKProxyCursor::CursorResetRange()
{
    return Call(*client_, sknmCursorResetRange, timeout_, TskCursorRequest{cursorID_});
}

TskResult TSKProxyCursor::CursorRestoreFilter()
{
    return Call(*client_, sknmCursorRestoreFilter, timeout_, TskCursorRequest{cursorID_});
}

TskResult TSKProxyCursor::CursorGetBookmark(void *bookmark)
{
    // The request names the bookmark size the cursor's current index needs.
    TskCursorGetBookmarkRequest request{cursorID_, BookmarkSize()};
    TskDataMessagePtr message;
    TskResult result = Send(*client_, sknmCursorGetBookmark, timeout_, request, message);
    if (result != 0)
        return result;
    TskBookmarkReply reply;
    result = DecodeReply(BodyOf(message), request, reply);
    // The decoded bookmark is copied at the length it has; a null buffer still sends the request.
    if (result == 0 && bookmark && !reply.Bookmark.empty())
        std::memcpy(bookmark, reply.Bookmark.data(), reply.Bookmark.size());
    return result;
}

TskResult TSKProxyCursor::CursorSetToBookmark(const void *bookmark)
{
    // The bookmark is read for BookmarkSize bytes.
    return Call(*client_, sknmCursorSetToBookmark, timeout_,
                TskCursorSetToBookmarkRequest{cursorID_, ViewOf(bookmark, BookmarkSize())});
}

TskResult TSKProxyCursor::CursorCompareBookmarks(const void *bookmark1, const void *bookmark2,
                                                 std::int32_t &compareResult)
{
    TskCompareReply reply;
    TskResult result =
        ::Exchange(*client_, sknmCursorCompareBookmarks, timeout_,
                   TskCursorCompareBookmarksRequest{cursorID_, ViewOf(bookmark1, BookmarkSize()),
                                                    ViewOf(bookmark2, BookmarkSize())},
                   reply);
    if (result == 0)
        compareResult = reply.Comparison;
    return result;
}

TskResult TSKProxyCursor::CursorSetToKey(TskSearchAction searchAction, bool directKey,
                                         std::uint32_t fieldCount, std::uint32_t partialLen,
                                         const void *key)
{
    // The key's length follows its form (KeyArgLength); a null key sends none.
    return Call(*client_, sknmCursorSetToKey, timeout_,
                TskCursorSetToKeyRequest{cursorID_, searchAction, directKey, fieldCount, partialLen,
                                         ViewOf(key, KeyArgLength(directKey, key))});
}

TskResult TSKProxyCursor::CursorSetRange(bool directKey, std::uint32_t fieldCount1,
                                         std::uint32_t partialLen1, const void *key1, bool keyIncl1,
                                         std::uint32_t fieldCount2, std::uint32_t partialLen2,
                                         const void *key2, bool keyIncl2)
{
    return Call(*client_, sknmCursorSetRange, timeout_,
                TskCursorSetRangeRequest{cursorID_, directKey, fieldCount1, partialLen1,
                                         ViewOf(key1, KeyArgLength(directKey, key1)), keyIncl1,
                                         fieldCount2, partialLen2,
                                         ViewOf(key2, KeyArgLength(directKey, key2)), keyIncl2});
}

TskResult TSKProxyCursor::CursorSetToCursor(TSKProxyCursor *source)
{
    // Both server identifiers go in one request; source must be a live proxy.
    return Call(*client_, sknmCursorSetToCursor, timeout_,
                TskCursorSetToCursorRequest{cursorID_, source->cursorID_});
}

TskResult TSKProxyCursor::CursorSetFilter(std::uint32_t msgID, const void *expression,
                                          std::int32_t timeout)
{
    // msgID picks setting or overriding the filter; the request carries the timeout argument,
    // while the wait uses the cursor's own.
    return Call(*client_, msgID, timeout_,
                TskCursorFilterRequest{cursorID_, timeout, ExpressionView(expression)});
}

TskResult TSKProxyCursor::CursorPairRequest(TSKProxyCursor *first, bool flag)
{
    // The first cursor's identifier goes first, this cursor's second.
    return Call(*client_, sknmCursorPairRequest, timeout_,
                TskCursorPairRequest{first->cursorID_, cursorID_, flag});
}

TskResult TSKProxyCursor::TableGetAutoInc(std::uint32_t &value)
{
    TskValueReply reply;
    TskResult result =
        ::Exchange(*client_, sknmTableGetAutoInc, timeout_, TskCursorRequest{cursorID_}, reply);
    if (result == 0)
        value = reply.Value;
    return result;
}

TskResult TSKProxyCursor::TableSetAutoInc(std::uint32_t value)
{
    return Call(*client_, sknmTableSetAutoInc, timeout_,
                TskTableSetAutoIncRequest{cursorID_, value});
}

TskResult TSKProxyCursor::TableGetRecordCount(std::uint32_t &count)
{
    TskValueReply reply;
    TskResult result =
        ::Exchange(*client_, sknmTableGetRecordCount, timeout_, TskCursorRequest{cursorID_}, reply);
    if (result == 0)
        count = reply.Value;
    return result;
}

TskResult TSKProxyCursor::TableIsLocked(TskLockType lockType, bool &isLocked)
{
    TskFlagReply reply;
    TskResult result = ::Exchange(*client_, sknmTableIsLocked, timeout_,
                                  TskCursorLockRequest{cursorID_, lockType}, reply);
    if (result == 0)
        isLocked = reply.Value;
    return result;
}

TskResult TSKProxyCursor::TableLockAcquire(TskLockType lockType)
{
    return Call(*client_, sknmTableLockAcquire, timeout_,
                TskCursorLockRequest{cursorID_, lockType});
}

TskResult TSKProxyCursor::TableLockRelease(TskLockType lockType)
{
    return Call(*client_, sknmTableLockRelease, timeout_,
                TskTableLockReleaseRequest{cursorID_, lockType});
}

namespace {

// Copies a decoded record into the caller's buffer (never more than the record length).
TskResult CopyRecord(TskResult result, const TskRecordReply &reply, void *data)
{
    if (result == 0 && data && !reply.Record.empty())
        std::memcpy(data, reply.Record.data(), reply.Record.size());
    return result;
}

} // namespace

TskResult TSKProxyCursor::RecordRead(std::uint32_t msgID, TskLockType lockType, void *data,
                                     bool *bookmarkRead)
{
    // Cleared first, so it is false on every early return.
    if (bookmarkRead)
        *bookmarkRead = false;
    // A null buffer asks for no record and no bookmark.
    TskRecordReadRequest request{cursorID_, data ? recordLength_ : 0u, data ? BookmarkSize() : 0u,
                                 lockType};
    TskDataMessagePtr message;
    TskResult result = Send(*client_, msgID, timeout_, request, message);
    if (result != 0)
        return result;
    TskRecordReply reply;
    result = CopyRecord(DecodeReply(BodyOf(message), request, reply), reply, data);
    // Only a caller that said its buffer has room for it gets the bookmark: the others give
    // buffers of the record's length.
    if (result == 0 && bookmarkRead && data && !reply.Record.empty() && !reply.Bookmark.empty()) {
        // The bookmark goes right after the record in the caller's buffer.
        std::memcpy(static_cast<std::uint8_t *>(data) + reply.Record.size(), reply.Bookmark.data(),
                    reply.Bookmark.size());
        *bookmarkRead = true;
    }
    return result;
}

TskResult TSKProxyCursor::RecordGetForKey(bool directKey, std::uint32_t fieldCount,
                                          std::uint32_t partialLen, const void *key, void *data)
{
    // Sizes are asked for as in RecordRead; the key's length comes from KeyArgLength.
    TskRecordGetForKeyRequest request{cursorID_,
                                      directKey,
                                      fieldCount,
                                      partialLen,
                                      data ? recordLength_ : 0u,
                                      data ? BookmarkSize() : 0u,
                                      ViewOf(key, KeyArgLength(directKey, key))};
    TskDataMessagePtr message;
    TskResult result = Send(*client_, sknmRecordGetForKey, timeout_, request, message);
    if (result != 0)
        return result;
    TskRecordReply reply;
    return CopyRecord(DecodeReply(BodyOf(message), request, reply), reply, data);
}

TskResult TSKProxyCursor::RecordDelete(void *data)
{
    // A null buffer asks for no record back.
    TskRecordDeleteRequest request{cursorID_, data ? recordLength_ : 0u};
    TskDataMessagePtr message;
    TskResult result = Send(*client_, sknmRecordDelete, timeout_, request, message);
    if (result != 0)
        return result;
    TskRecordReply reply;
    return CopyRecord(DecodeReply(BodyOf(message), request, reply), reply, data);
}

TskResult TSKProxyCursor::RecordInsert(TskLockType lockType, const void *data)
{
    // A record is needed: null is refused before sending.
    if (!data)
        return skcInvalidParameter;
    return Call(
        *client_, sknmRecordInsert, timeout_,
        TskRecordInsertRequest{cursorID_, BookmarkSize(), lockType, ViewOf(data, recordLength_)});
}

TskResult TSKProxyCursor::RecordModify(const void *data, bool releaseLock)
{
    if (!data)
        return skcInvalidParameter;
    return Call(*client_, sknmRecordModify, timeout_,
                TskRecordModifyRequest{cursorID_, BookmarkSize(), releaseLock,
                                       ViewOf(data, recordLength_)});
}

TskResult TSKProxyCursor::RecordExtractKey(const void *data, void *key)
{
    // A null record goes out as an empty view with its flag set.
    TskRecordExtractKeyRequest request{cursorID_, KeyLength(), data == nullptr, recordLength_,
                                       ViewOf(data, recordLength_)};
    TskDataMessagePtr message;
    TskResult result = Send(*client_, sknmRecordExtractKey, timeout_, request, message);
    if (result != 0)
        return result;
    TskKeyReply reply;
    result = DecodeReply(BodyOf(message), request, reply);
    if (result == 0 && key && !reply.Key.empty())
        std::memcpy(key, reply.Key.data(), reply.Key.size());
    return result;
}

TskResult TSKProxyCursor::RecordGetBatch(std::uint32_t requestCount, std::uint32_t recordLength,
                                         std::uint32_t &returnCount, void *data, TskResult &error)
{
    // Set first, so a failure reports no records.
    returnCount = 0;
    TskRecordGetBatchRequest request{cursorID_, recordLength, requestCount};
    TskDataMessagePtr message;
    TskResult result = Send(*client_, sknmRecordGetBatch, timeout_, request, message);
    if (result != 0)
        return result;
    TskRecordBatchReply reply;
    result = DecodeReply(BodyOf(message), request, reply);
    if (result != 0)
        return result;
    // Records are copied at the decoded length; error is set only once the batch reply decoded.
    if (data && !reply.Records.empty())
        std::memcpy(data, reply.Records.data(), reply.Records.size());
    returnCount = reply.ReturnCount;
    error = reply.BatchError;
    return 0;
}

namespace {

TskResult CopyResults(const TskResultListReply &reply, std::uint32_t count, TskResult *errors)
{
    if (errors) {
        // Copies no more results than count; the first failure becomes the result.
        const std::size_t n = std::min<std::size_t>(reply.Results.size(), count);
        std::copy_n(reply.Results.begin(), n, errors);
    }
    return FirstFailure(reply);
}

} // namespace

TskResult TSKProxyCursor::RecordInsertBatch(std::uint32_t count, std::uint32_t recordLength,
                                            const void *records, TskResult *errors)
{
    // The limit is checked here as well as by the encoder, so that count x length cannot
    // overflow while the records are measured.
    if (recordLength == 0 || skcMaxBatchBytes / recordLength < count)
        return skcRowFetchLimit;
    // The view covers count times recordLength bytes, which the check above keeps within
    // skcMaxBatchBytes.
    TskRecordInsertBatchRequest request{cursorID_, recordLength, count,
                                        ViewOf(records, std::size_t{count} * recordLength)};
    TskDataMessagePtr message;
    TskResult result = Send(*client_, sknmRecordInsertBatch, timeout_, request, message);
    if (result != 0)
        return result;
    TskResultListReply reply;
    result = DecodeReply(BodyOf(message), request, reply);
    return result != 0 ? result : CopyResults(reply, count, errors);
}

TskResult TSKProxyCursor::RecordInsertBatchSend(std::uint32_t count, std::uint32_t recordLength,
                                                const void *records, bool &sent)
{
    // False until SendPending accepts the request.
    sent = false;
    if (recordLength == 0 || skcMaxBatchBytes / recordLength < count)
        return skcRowFetchLimit;
    TskRecordInsertBatchRequest request{cursorID_, recordLength, count,
                                        ViewOf(records, std::size_t{count} * recordLength)};
    TskMessageBody &body = client_->Scratch();
    TskResult result = EncodeRequest(request, body);
    if (result != 0)
        return result;
    // A refused send (another owner's request pending) still returns 0; the caller learns it from
    // sent.
    sent = client_->SendPending(this, sknmRecordInsertBatch, timeout_, body.data(),
                                static_cast<std::int32_t>(body.size()));
    return 0;
}

TskResult TSKProxyCursor::RecordInsertBatchResult(std::uint32_t count, TskResult *errors)
{
    TskDataMessagePtr message;
    // skcNoReply unless this cursor sent a request ahead.
    TskResult result = client_->TakePending(this, message);
    if (result != 0)
        return result;
    // A request naming only this cursor and the count goes to the decoder with the reply.
    const TskRecordInsertBatchRequest request{cursorID_, 0, count, TskByteView()};
    TskResultListReply reply;
    result = DecodeReply(BodyOf(message), request, reply);
    return result != 0 ? result : CopyResults(reply, count, errors);
}

TskResult TSKProxyCursor::RecordDeleteBatch(std::uint32_t count, std::uint32_t bookmarkSize,
                                            const void *bookmarks, TskResult *errors)
{
    // As for inserts: bookmarkSize 0 or a batch over skcMaxBatchBytes is refused before sending.
    if (bookmarkSize == 0 || skcMaxBatchBytes / bookmarkSize < count)
        return skcRowFetchLimit;
    TskRecordDeleteBatchRequest request{cursorID_, count, bookmarkSize,
                                        ViewOf(bookmarks, std::size_t{count} * bookmarkSize)};
    TskDataMessagePtr message;
    TskResult result = Send(*client_, sknmRecordDeleteBatch, timeout_, request, message);
    if (result != 0)
        return result;
    TskResultListReply reply;
    result = DecodeReply(BodyOf(message), request, reply);
    return result != 0 ? result : CopyResults(reply, count, errors);
}

TskResult TSKProxyCursor::RecordIsLocked(TskLockType lockType, bool &isLocked)
{
    TskFlagReply reply;
    TskResult result = ::Exchange(*client_, sknmRecordIsLocked, timeout_,
                                  TskCursorLockRequest{cursorID_, lockType}, reply);
    if (result == 0)
        isLocked = reply.Value;
    return result;
}

TskResult TSKProxyCursor::RecordReleaseLock(bool allLocks)
{
    return Call(*client_, sknmRecordReleaseLock, timeout_,
                TskRecordReleaseLockRequest{cursorID_, allLocks});
}

TskResult TSKProxyCursor::BlobCreate(TskBlobNumber &blobNumber)
{
    TskBlobNumberReply reply;
    TskResult result =
        ::Exchange(*client_, sknmBlobCreate, timeout_, TskCursorRequest{cursorID_}, reply);
    if (result == 0)
        blobNumber = reply.BlobNumber;
    return result;
}

TskResult TSKProxyCursor::BlobDelete(const TskBlobNumber &blobNumber)
{
    return Call(*client_, sknmBlobDelete, timeout_, TskBlobRequest{cursorID_, blobNumber});
}

TskResult TSKProxyCursor::BlobRead(const TskBlobNumber &blobNumber, std::uint32_t offset,
                                   std::uint32_t length, void *buffer, std::uint32_t &bytesRead)
{
    // Set before anything is sent: callers move their position by it on "End of BLOB." too.
    bytesRead = 0;
    TskBlobReadRequest request{cursorID_, blobNumber, offset, length};
    TskDataMessagePtr message;
    TskResult result = Send(*client_, sknmBlobRead, timeout_, request, message);
    if (result != 0)
        return result;
    TskBlobReadReply reply;
    result = DecodeReply(BodyOf(message), request, reply);
    if (result != 0)
        return result;
    // Copied at the decoded length, which bytesRead then reports.
    if (buffer && !reply.Data.empty())
        std::memcpy(buffer, reply.Data.data(), reply.Data.size());
    bytesRead = static_cast<std::uint32_t>(reply.Data.size());
    return 0;
}

TskResult TSKProxyCursor::BlobFree(const TskBlobNumber &blobNumber, bool readOnly)
{
    return Call(*client_, sknmBlobFree, timeout_,
                TskBlobFreeRequest{cursorID_, blobNumber, readOnly});
}

TskResult TSKProxyCursor::BlobGetLength(const TskBlobNumber &blobNumber, std::uint32_t &length)
{
    TskValueReply reply;
    TskResult result = ::Exchange(*client_, sknmBlobGetLength, timeout_,
                                  TskBlobRequest{cursorID_, blobNumber}, reply);
    if (result == 0)
        length = reply.Value;
    return result;
}

TskResult TSKProxyCursor::BlobTruncate(const TskBlobNumber &blobNumber, std::uint32_t length)
{
    return Call(*client_, sknmBlobTruncate, timeout_,
                TskBlobTruncateRequest{cursorID_, blobNumber, length});
}

TskResult TSKProxyCursor::BlobWrite(const TskBlobNumber &blobNumber, std::uint32_t offset,
                                    std::uint32_t length, const void *buffer)
{
    // A null buffer or length 0 sends no data.
    return Call(*client_, sknmBlobWrite, timeout_,
                TskBlobWriteRequest{cursorID_, blobNumber, offset, ViewOf(buffer, length)});
}

TskResult TSKProxyCursor::FileBlobAdd(const std::string &fileName, TskBlobNumber &blobNumber)
{
    TskBlobNumberReply reply;
    TskResult result = ::Exchange(*client_, sknmFileBlobAdd, timeout_,
                                  TskFileBlobAddRequest{cursorID_, fileName}, reply);
    if (result == 0)
        blobNumber = reply.BlobNumber;
    return result;
}

// =============================================================================================
// TskProxySQLStmt

TskProxySQLStmt::TskProxySQLStmt(TSKProxyDatabase *database, std::int32_t timeout)
    : client_(database->Client()), database_(database), timeout_(timeout)
{
}

TskResult TskProxySQLStmt::Open()
{
    TskStmtIDReply reply;
    TskResult result =
        ::Exchange(*client_, sknmSQLAlloc, timeout_,
                   TskDatabaseTimeoutRequest{database_->DatabaseID(), timeout_}, reply);
    if (result != 0)
        return result;
    // Identifier 0 is refused: Close takes it for a statement never allocated.
    if (reply.StmtID == 0)
        return skcInvalidParameter;
    stmtID_ = reply.StmtID;
    return 0;
}

void TskProxySQLStmt::Close()
{
    if (stmtID_ == 0)
        return;
    try {
        Call(*client_, sknmSQLFree, timeout_, TskStmtRequest{stmtID_});
    } catch (...) {
        // The statement goes on this side whatever the server answers.
    }
    stmtID_ = 0;
}

TskResult TskProxySQLStmt::SQLExec(TskOpenMode openMode, TSKProxyCursor *&cursor, TStream *stream)
{
    if (!stream)
        AssertionFailure("SQLExec needs a stream for its reply");
    return Guarded([&]() -> TskResult {
        TskDataMessagePtr reply;
        TskResult result =
            Send(*client_, sknmSQLExec, timeout_, TskSQLExecRequest{stmtID_, openMode}, reply);
        // The reply data reaches the stream even for a failed execution.
        if (reply) {
            stream->SetPosition(0);
            if (reply->DataLen > 0)
                stream->WriteBuffer(reply->Data, reply->DataLen);
        }
        if (result != 0)
            return result;
        // A result cursor goes to the statement's database.
        return AdoptSqlResult(database_, BodyOf(reply), timeout_, cursor);
    });
}

TskResult TskProxySQLStmt::SQLPrepare(const char *queryText, TStream *stream)
{
    // A null query text is sent as an empty one.
    return SendStream(*client_, sknmSQLPrepare, timeout_,
                      TskSQLPrepareRequest{stmtID_, queryText ? queryText : ""}, stream);
}

TskResult TskProxySQLStmt::SQLSetParams(std::uint16_t paramCount, const TskSqlParamDesc *paramDescs,
                                        const void *data, std::uint32_t dataLength, TStream *stream)
{
    TskSQLSetParamsRequest request;
    request.StmtID = stmtID_;
    // A null descriptor array sends no parameters, whatever paramCount says.
    if (paramDescs)
        request.Params.assign(paramDescs, paramDescs + paramCount);
    request.Data = ViewOf(data, dataLength);
    // Data kind 1 is passed on, though SendAndWait does not use it.
    return SendStream(*client_, sknmSQLSetParams, timeout_, request, stream, 1);
}

// =============================================================================================
// TSKRemoteServerEngine

TSKRemoteServerEngine::TSKRemoteServerEngine(TComponent *owner) : TskIntermediateServerEngine(owner)
{
    // Registered only when skclrengInitialize has made the list.
    if (RemoteServerEngineList) {
        RemoteServerEngineList->BeginWrite();
        RemoteServerEngineList->Insert(new TskIntListItem(KeyOf(this)));
        RemoteServerEngineList->EndWrite();
    }
}

void TSKRemoteServerEngine::Destroy()
{
    // Dependents are told first, while the transport and clients still exist.
    NotifyDependents(dnDestroy);
    SetState(sksInactive);
    if (RemoteServerEngineList) {
        RemoteServerEngineList->BeginWrite();
        std::intptr_t key = KeyOf(this);
        RemoteServerEngineList->Delete(&key);
        RemoteServerEngineList->EndWrite();
    }
    // The logins still held are ended here (their connections hung up, nothing sent) rather
    // than left behind with no owner.
    proxyClients_.Clear();
    // The transport is let go only after the clients are gone.
    SetTransport(nullptr);
    TskIntermediateServerEngine::Destroy();
}

void TSKRemoteServerEngine::SetTransport(TskBaseTransport *transport)
{
    // The same transport changes nothing, and dependents are not told.
    if (transport == transport_)
        return;
    // Dependents are deactivated before the transport changes under them.
    NotifyDependents(dnDeactivate);
    if (transport_)
        transport_->RemoveDependent(this);
    transport_ = transport;
    if (transport_)
        transport_->AddDependent(this);
}

TSKProxyClient *TSKRemoteServerEngine::FindProxyClient(std::uint32_t serverClientID) const
{
    // Searches a snapshot, so the list's read lock is left before the caller acts on the result.
    for (TSKProxyClient *client : proxyClients_.Snapshot()) {
        if (client->ServerClientID() == serverClientID)
            return client;
    }
    return nullptr;
}

void TSKRemoteServerEngine::DependentNotification(std::uint8_t how, TskComponent *sender,
                                                  std::int32_t data)
{
    // Only notices from this engine's own transport count.
    if (!sender || sender != transport_)
        return;
    switch (how) {
    case dnDestroy:
    case dnRemove:
        NotifyDependents(dnDeactivate);
        // The proxies must not reach a transport that is going.
        for (TSKProxyClient *client : proxyClients_.Snapshot())
            client->DropTransport();
        // Cleared after the proxies dropped it, so AddClient raises until SetTransport gives
        // another.
        transport_ = nullptr;
        break;
    case dnDeactivate:
        NotifyDependents(dnDeactivate);
        break;
    case dnConnectionLost: {
        // Found under the list's read lock, removed after it is left: the removal takes the
        // write lock.
        TSKProxyClient *client = FindProxyClient(static_cast<std::uint32_t>(data));
        if (!client)
            break;
        // Marked first: its close messages then succeed without sending, and its destructor does
        // not hang up again.
        client->SetForceClosed(true);
        // Read before ClientRemove frees the client.
        const TskClientID handle = client->Handle();
        ClientRemove(handle);
        NotifyDependentsEx(dnConnectionLost, static_cast<std::int32_t>(handle));
        break;
    }
    default:
        break;
    }
}

TskResult TSKRemoteServerEngine::CheckClientHandle(TskClientID clientID,
                                                   TSKProxyClient *&client) const
{
    // Only handles this engine made resolve.
    client =
        static_cast<TSKProxyClient *>(TskProxyHandles::Find(clientID, TskProxyKind::Client, this));
    return client ? 0 : skcInvalidHandle;
}

TskResult TSKRemoteServerEngine::CheckSessionHandle(TskClientID clientID, TskSessionID sessionID,
                                                    TSKProxyClient *&client,
                                                    TSKProxySession *&session) const
{
    session = nullptr;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    auto *found = static_cast<TSKProxySession *>(
        TskProxyHandles::Find(sessionID, TskProxyKind::Session, this));
    // The session must belong to that client.
    if (!found || found->Client() != client)
        return skcInvalidHandle;
    session = found;
    return 0;
}

TskResult TSKRemoteServerEngine::CheckDatabaseHandle(TskDatabaseID databaseID,
                                                     TSKProxyDatabase *&database) const
{
    database = static_cast<TSKProxyDatabase *>(
        TskProxyHandles::Find(databaseID, TskProxyKind::Database, this));
    return database ? 0 : skcInvalidHandle;
}

TskResult TSKRemoteServerEngine::CheckCursorHandle(TskCursorID cursorID,
                                                   TSKProxyCursor *&cursor) const
{
    cursor =
        static_cast<TSKProxyCursor *>(TskProxyHandles::Find(cursorID, TskProxyKind::Cursor, this));
    return cursor ? 0 : skcInvalidHandle;
}

TskResult TSKRemoteServerEngine::CheckStmtHandle(TskSqlStmtID stmtID, TskProxySQLStmt *&stmt) const
{
    stmt = static_cast<TskProxySQLStmt *>(
        TskProxyHandles::Find(stmtID, TskProxyKind::Statement, this));
    return stmt ? 0 : skcInvalidHandle;
}

bool TSKRemoteServerEngine::GetIsReadOnly()
{
    // The first client answers for the engine; with none the engine reads as not read-only.
    TSKProxyClient *client = proxyClients_.First();
    return client ? client->GetIsReadOnly() : false;
}

TskResult TSKRemoteServerEngine::GetServerNames(std::vector<std::string> *list,
                                                std::int32_t timeout)
{
    // No transport: the list is emptied and skcNoReply returned.
    if (!transport_) {
        if (list)
            list->clear();
        return skcNoReply;
    }
    transport_->GetServerNames(list, timeout);
    return 0;
}

// ---- Clients and sessions ----------------------------------------------------------------------

TskResult TSKRemoteServerEngine::ClientAdd(TskClientID &clientID, const std::string &,
                                           const std::string &userName, std::int32_t timeout,
                                           TskWord32 &passwordHash)
{
    // The unnamed server-name argument is not used.
    return AddClient(clientID, timeout,
                     [&](TSKProxyClient &client) { return client.Login(userName, passwordHash); });
}

TskResult TSKRemoteServerEngine::ClientAddWithoutPassword(TskClientID &clientID,
                                                          const std::string &userName,
                                                          std::int32_t timeout)
{
    return AddClient(clientID, timeout,
                     [&](TSKProxyClient &client) { return client.LoginWithoutPassword(userName); });
}

TskResult TSKRemoteServerEngine::AddClient(TskClientID &clientID, std::int32_t timeout,
                                           const std::function<TskResult(TSKProxyClient &)> &login)
{
    // No transport raises, which Guarded turns into a code.
    return Guarded([&]() -> TskResult {
        if (!transport_)
            RaiseComponentError(1286);
        TskOwned<TSKProxyClient> client(new TSKProxyClient(this, transport_, timeout));
        // A failed login frees the client when its owner goes out of scope; its destructor hangs
        // up only if it got a server identifier.
        TskResult result = login(*client);
        if (result != 0)
            return result;
        if (!client->Register(TskProxyKind::Client, this))
            return skcNoReply; // the client's release hangs the connection up
        // The caller keeps the client's handle, not its server identifier.
        clientID = client->Handle();
        proxyClients_.Add(std::move(client));
        return 0;
    });
}

TskResult TSKRemoteServerEngine::ClientRemove(TskClientID clientID)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    // Its sessions, databases, cursors and statements go with it: their server objects end
    // with the connection.
    proxyClients_.Delete(client);
    return 0;
}

TskResult TSKRemoteServerEngine::ClientAbandon(TskClientID clientID)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    // The connection is abandoned at the transport; the proxy client stays in the list.
    if (TskBaseTransport *transport = client->Transport())
        transport->AbandonConnection(client->ServerClientID());
    return 0;
}

TskResult TSKRemoteServerEngine::ClientSetTimeout(TskClientID clientID, std::int32_t timeout)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    return client->SetTimeout(timeout);
}

TskResult TSKRemoteServerEngine::SessionAdd(TskClientID clientID, std::int32_t timeout,
                                            TskSessionID &sessionID)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    TSKProxySession *session = nullptr;
    TskResult result = client->SessionAdd(session, timeout);
    // The session's handle, not its server identifier, goes back.
    if (result == 0)
        sessionID = session->Handle();
    return result;
}

TskResult TSKRemoteServerEngine::SessionCount(TskClientID clientID, std::int32_t &count)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    count = client->SessionCount();
    return 0;
}

TskResult TSKRemoteServerEngine::SessionGetCurrent(TskClientID clientID, TskSessionID &sessionID)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    TSKProxySession *session = client->SessionGetCurrent();
    // 0 when the client has no session.
    sessionID = session ? session->Handle() : 0;
    return 0;
}

TskResult TSKRemoteServerEngine::SessionRemove(TskClientID clientID, TskSessionID sessionID)
{
    TSKProxyClient *client;
    TSKProxySession *session;
    if (CheckSessionHandle(clientID, sessionID, client, session) != 0)
        return skcInvalidHandle;
    return client->SessionRemove(session);
}

TskResult TSKRemoteServerEngine::SessionSetCurrent(TskClientID clientID, TskSessionID sessionID)
{
    TSKProxyClient *client;
    TSKProxySession *session;
    if (CheckSessionHandle(clientID, sessionID, client, session) != 0)
        return skcInvalidHandle;
    return client->SessionSetCurrent(session);
}

TskResult TSKRemoteServerEngine::SessionSetTimeout(TskClientID clientID, TskSessionID sessionID,
                                                   std::int32_t timeout)
{
    TSKProxyClient *client;
    TSKProxySession *session;
    if (CheckSessionHandle(clientID, sessionID, client, session) != 0)
        return skcInvalidHandle;
    return session->SetTimeout(timeout);
}

// ---- Aliases and databases --------------------------------------------------------------------

TskResult TSKRemoteServerEngine::AliasAdd(const std::string &alias, const std::string &path,
                                          TskClientID clientID)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    return client->AliasAdd(alias, path);
}

TskResult TSKRemoteServerEngine::AliasGetList(std::vector<TskAliasEntry> &list,
                                              TskClientID clientID)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    return client->AliasGetList(list);
}

TskResult TSKRemoteServerEngine::RecoveryAliasList()
{
    // Logged and answered with skcNotSupported rather than raised.
    LogMsg("Assertion failure: RecoveryAliasList unsupported for TskRemoteServerEngine.");
    return skcNotSupported;
}

TskResult TSKRemoteServerEngine::AliasSetPath(const std::string &alias, const std::string &path,
                                              TskClientID clientID)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    return client->AliasSetPath(alias, path);
}

TskResult TSKRemoteServerEngine::DatabaseClose(TskDatabaseID databaseID)
{
    TSKProxyDatabase *database;
    if (CheckDatabaseHandle(databaseID, database) != 0)
        return skcInvalidHandle;
    // Closed through the client that owns it.
    return database->Client()->DatabaseClose(database);
}

TskResult TSKRemoteServerEngine::AliasDelete(const std::string &alias, TskClientID clientID)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    return client->AliasDelete(alias);
}

TskResult TSKRemoteServerEngine::AliasGetPath(const std::string &alias, std::string &path,
                                              TskClientID clientID)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    return client->AliasGetPath(alias, path);
}

TskResult TSKRemoteServerEngine::DatabaseQueryValue(TskDatabaseID databaseID, std::uint32_t &value)
{
    TSKProxyDatabase *database;
    if (CheckDatabaseHandle(databaseID, database) != 0)
        return skcInvalidHandle;
    return database->DatabaseQueryValue(value);
}

TskResult TSKRemoteServerEngine::AliasModify(TskClientID clientID, const std::string &alias,
                                             const std::string &newName, const std::string &newPath)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    return client->AliasModify(alias, newName, newPath);
}

TskResult TSKRemoteServerEngine::DatabaseOpenByAlias(TskClientID clientID, const std::string &alias,
                                                     TskOpenMode openMode, TskShareMode shareMode,
                                                     std::int32_t timeout,
                                                     TskDatabaseID &databaseID)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    TSKProxyDatabase *database = nullptr;
    TskResult result = client->DatabaseOpenByAlias(alias, openMode, shareMode, timeout, database);
    // The caller gets the handle, not the server's database identifier.
    if (result == 0)
        databaseID = database->Handle();
    return result;
}

TskResult TSKRemoteServerEngine::DatabaseOpenByPath(TskClientID clientID, const std::string &path,
                                                    TskOpenMode openMode, TskShareMode shareMode,
                                                    std::int32_t timeout, TskDatabaseID &databaseID)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    TSKProxyDatabase *database = nullptr;
    TskResult result = client->DatabaseOpenByPath(path, openMode, shareMode, timeout, database);
    if (result == 0)
        databaseID = database->Handle();
    return result;
}

TskResult TSKRemoteServerEngine::RebuildGetStatus(std::int32_t rebuildID, TskClientID clientID,
                                                  bool &isPresent, TskRebuildStatus &status)
{
    TSKProxyClient *client;
    if (CheckClientHandle(clientID, client) != 0)
        return skcInvalidHandle;
    return client->RebuildGetStatus(rebuildID, isPresent, status);
}

TskResult TSKRemoteServerEngine::GetServerDateTime(double &dateTime)
{
    // The first client asks the server; with none the call fails and dateTime keeps its value.
    TSKProxyClient *client = proxyClients_.First();
    if (!client)
        return skcInvalidHandle;
    return client->GetServerDateTime(dateTime);
}

// ---- Operations on a database -----------------------------------------------------------------

// Each checks the database handle and hands the call to the proxy database.
#define SK_WITH_DATABASE(id)                                                                       \
    TSKProxyDatabase *database;                                                                    \
    if (CheckDatabaseHandle(id, database) != 0)                                                    \
        return skcInvalidHandle;

TskResult TSKRemoteServerEngine::TransactionCommit(TskDatabaseID databaseID)
{
    SK_WITH_DATABASE(databaseID)
    return database->TransactionCommit();
}

TskResult TSKRemoteServerEngine::TransactionRollback(TskDatabaseID databaseID)
{
    SK_WITH_DATABASE(databaseID)
    return database->TransactionRollback();
}

TskResult TSKRemoteServerEngine::TransactionStart(TskDatabaseID databaseID, bool failSafe)
{
    // Raises rather than returning when the server refuses (see
    // TSKProxyDatabase::TransactionStart).
    SK_WITH_DATABASE(databaseID)
    return database->TransactionStart(failSafe);
}

TskResult TSKRemoteServerEngine::DatabaseSetTimeout(TskDatabaseID databaseID, std::int32_t timeout)
{
    SK_WITH_DATABASE(databaseID)
    return database->SetTimeout(timeout);
}

TskResult TSKRemoteServerEngine::TableExists(TskDatabaseID databaseID, const std::string &tableName,
                                             bool &exists)
{
    SK_WITH_DATABASE(databaseID)
    return database->TableExists(tableName, exists);
}

TskResult TSKRemoteServerEngine::TableGetList(TskDatabaseID databaseID, const std::string &mask,
                                              std::vector<std::string> &list)
{
    SK_WITH_DATABASE(databaseID)
    return database->TableGetList(mask, list);
}

TskResult TSKRemoteServerEngine::TableLockedExclusive(TskDatabaseID databaseID,
                                                      const std::string &tableName, bool &locked)
{
    SK_WITH_DATABASE(databaseID)
    return database->TableLockedExclusive(tableName, locked);
}

namespace {

// The server identifier of an optional cursor argument: 0 for none, else the cursor's own.
TskResult OptionalCursor(const TSKRemoteServerEngine &engine, TskCursorID cursorID,
                         std::uint32_t &serverCursorID)
{
    // 0 names no cursor and is passed on as 0; any other value must be a live cursor handle of
    // this engine.
    serverCursorID = 0;
    if (cursorID == 0)
        return 0;
    TSKProxyCursor *cursor;
    if (engine.CheckCursorHandle(cursorID, cursor) != 0)
        return skcInvalidHandle;
    // The server's identifier, not the handle, goes into the request.
    serverCursorID = cursor->CursorID();
    return 0;
}

} // namespace

TskResult TSKRemoteServerEngine::IndexAdd(TskDatabaseID databaseID, TskCursorID cursorID,
                                          const std::string &tableName,
                                          const TskIndexDescriptor &index)
{
    SK_WITH_DATABASE(databaseID)
    std::uint32_t serverCursorID;
    if (OptionalCursor(*this, cursorID, serverCursorID) != 0)
        return skcInvalidHandle;
    return database->IndexAdd(serverCursorID, tableName, index);
}

TskResult TSKRemoteServerEngine::TableBuild(TskDatabaseID databaseID, bool overwrite,
                                            const std::string &tableName, bool,
                                            TskDataDictionary &dictionary)
{
    // The unnamed flag is not used.
    SK_WITH_DATABASE(databaseID)
    return database->TableBuild(overwrite, tableName, dictionary);
}

TskResult TSKRemoteServerEngine::TableDelete(TskDatabaseID databaseID, const std::string &tableName)
{
    SK_WITH_DATABASE(databaseID)
    return database->TableDelete(tableName);
}

TskResult TSKRemoteServerEngine::IndexDrop(TskDatabaseID databaseID, TskCursorID cursorID,
                                           const std::string &tableName,
                                           const std::string &indexName, std::int32_t indexNumber)
{
    SK_WITH_DATABASE(databaseID)
    std::uint32_t serverCursorID;
    if (OptionalCursor(*this, cursorID, serverCursorID) != 0)
        return skcInvalidHandle;
    return database->IndexDrop(serverCursorID, tableName, indexName, indexNumber);
}

TskResult TSKRemoteServerEngine::TableEmpty(TskDatabaseID databaseID, TskCursorID cursorID,
                                            const std::string &tableName)
{
    SK_WITH_DATABASE(databaseID)
    std::uint32_t serverCursorID;
    if (OptionalCursor(*this, cursorID, serverCursorID) != 0)
        return skcInvalidHandle;
    return database->TableEmpty(serverCursorID, tableName);
}

TskResult TSKRemoteServerEngine::TableGetDictionary(TskDatabaseID databaseID,
                                                    const std::string &tableName, bool,
                                                    TStream *stream)
{
    // The unnamed flag is not used.
    SK_WITH_DATABASE(databaseID)
    return database->TableGetDictionary(tableName, stream);
}

TskResult TSKRemoteServerEngine::TableOpen(TskDatabaseID databaseID, const std::string &tableName,
                                           bool flag, const std::string &indexName,
                                           std::int32_t indexNumber, TskOpenMode openMode,
                                           TskShareMode shareMode, std::int32_t timeout,
                                           TskCursorID &cursorID, TStream *stream)
{
    SK_WITH_DATABASE(databaseID)
    TSKProxyCursor *cursor = nullptr;
    TskResult result = database->TableOpen(tableName, flag, indexName, indexNumber, openMode,
                                           shareMode, timeout, cursor, stream);
    // The cursor's handle goes back to the caller.
    if (result == 0)
        cursorID = cursor->Handle();
    return result;
}

TskResult TSKRemoteServerEngine::TablePack(TskDatabaseID databaseID, const std::string &tableName,
                                           std::int32_t &rebuildID)
{
    SK_WITH_DATABASE(databaseID)
    return database->TablePack(tableName, rebuildID);
}

TskResult TSKRemoteServerEngine::IndexRebuild(TskDatabaseID databaseID,
                                              const std::string &tableName,
                                              const std::string &indexName,
                                              std::int32_t indexNumber, std::int32_t &rebuildID)
{
    SK_WITH_DATABASE(databaseID)
    return database->IndexRebuild(tableName, indexName, indexNumber, rebuildID);
}

TskResult TSKRemoteServerEngine::TableRename(TskDatabaseID databaseID, const std::string &oldName,
                                             const std::string &newName)
{
    SK_WITH_DATABASE(databaseID)
    return database->TableRename(oldName, newName);
}

TskResult TSKRemoteServerEngine::TableRestructure(TskDatabaseID databaseID,
                                                  const std::string &tableName,
                                                  TskDataDictionary &dictionary,
                                                  const std::vector<std::string> *fieldMap,
                                                  std::int32_t &rebuildID)
{
    SK_WITH_DATABASE(databaseID)
    return database->TableRestructure(tableName, dictionary, fieldMap, rebuildID);
}

TskResult TSKRemoteServerEngine::SQLAlloc(TskClientID, TskDatabaseID databaseID,
                                          std::int32_t timeout, TskSqlStmtID &stmtID)
{
    // The client argument is not used: the database handle decides the client.
    SK_WITH_DATABASE(databaseID)
    TskProxySQLStmt *stmt = nullptr;
    TskResult result = database->SQLAlloc(timeout, stmt);
    if (result == 0)
        stmtID = stmt->Handle();
    return result;
}

TskResult TSKRemoteServerEngine::SQLExecDirect(TskClientID, TskDatabaseID databaseID,
                                               const char *queryText, std::int32_t timeout,
                                               TskOpenMode openMode, TskCursorID &cursorID,
                                               TStream *stream)
{
    SK_WITH_DATABASE(databaseID)
    TSKProxyCursor *cursor = nullptr;
    // As in SQLAlloc, the client argument is not used.
    TskResult result = database->SQLExecDirect(queryText, openMode, stream, cursor, timeout);
    if (result == 0)
        cursorID = cursor->Handle();
    return result;
}

#undef SK_WITH_DATABASE

// ---- Operations on a cursor -------------------------------------------------------------------

// Each checks the cursor handle and hands the call to the proxy cursor.
#define SK_WITH_CURSOR(id)                                                                         \
    TSKProxyCursor *cursor;                                                                        \
    if (CheckCursorHandle(id, cursor) != 0)                                                        \
        return skcInvalidHandle;

TskResult TSKRemoteServerEngine::TableGetAutoInc(TskCursorID cursorID, std::uint32_t &value)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->TableGetAutoInc(value);
}

TskResult TSKRemoteServerEngine::TableGetRecordCount(TskCursorID cursorID, std::uint32_t &count)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->TableGetRecordCount(count);
}

TskResult TSKRemoteServerEngine::TableSetAutoInc(TskCursorID cursorID, std::uint32_t value)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->TableSetAutoInc(value);
}

TskResult TSKRemoteServerEngine::TableIsLocked(TskCursorID cursorID, TskLockType lockType,
                                               bool &isLocked)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->TableIsLocked(lockType, isLocked);
}

TskResult TSKRemoteServerEngine::TableLockAcquire(TskCursorID cursorID, TskLockType lockType)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->TableLockAcquire(lockType);
}

TskResult TSKRemoteServerEngine::TableLockRelease(TskCursorID cursorID, TskLockType lockType)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->TableLockRelease(lockType);
}

TskResult TSKRemoteServerEngine::CursorClone(TskCursorID cursorID, TskOpenMode openMode,
                                             TskCursorID &newCursorID)
{
    SK_WITH_CURSOR(cursorID)
    TSKProxyCursor *clone = nullptr;
    TskResult result = cursor->CursorClone(openMode, clone);
    if (result == 0)
        newCursorID = clone->Handle();
    return result;
}

TskResult TSKRemoteServerEngine::CursorClose(TskCursorID cursorID)
{
    // Closed through the database that owns it.
    SK_WITH_CURSOR(cursorID)
    return cursor->Database()->CursorClose(cursor);
}

TskResult TSKRemoteServerEngine::CursorCompareBookmarks(TskCursorID cursorID, const void *bookmark1,
                                                        const void *bookmark2,
                                                        std::int32_t &compareResult)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->CursorCompareBookmarks(bookmark1, bookmark2, compareResult);
}

TskResult TSKRemoteServerEngine::CursorPairRequest(TskCursorID cursorID1, TskCursorID cursorID2,
                                                   bool flag)
{
    TSKProxyCursor *second;
    // The second cursor is checked first; the request is made on it and names the first.
    if (CheckCursorHandle(cursorID2, second) != 0)
        return skcInvalidHandle;
    TSKProxyCursor *first;
    if (CheckCursorHandle(cursorID1, first) != 0)
        return skcInvalidHandle;
    return second->CursorPairRequest(first, flag);
}

TskResult TSKRemoteServerEngine::CursorGetBookmark(TskCursorID cursorID, void *bookmark)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->CursorGetBookmark(bookmark);
}

TskResult TSKRemoteServerEngine::CursorGetBookmarkSize(TskCursorID cursorID, std::uint32_t &size)
{
    SK_WITH_CURSOR(cursorID)
    size = cursor->BookmarkSize();
    return 0;
}

TskResult TSKRemoteServerEngine::CursorOverrideFilter(TskCursorID cursorID, const void *expression,
                                                      std::int32_t timeout)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->CursorSetFilter(sknmCursorOverrideFilter, expression, timeout);
}

TskResult TSKRemoteServerEngine::CursorResetRange(TskCursorID cursorID)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->CursorResetRange();
}

TskResult TSKRemoteServerEngine::CursorRestoreFilter(TskCursorID cursorID)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->CursorRestoreFilter();
}

TskResult TSKRemoteServerEngine::CursorSetRange(TskCursorID cursorID, bool directKey,
                                                std::uint32_t fieldCount1,
                                                std::uint32_t partialLen1, const void *key1,
                                                bool keyIncl1, std::uint32_t fieldCount2,
                                                std::uint32_t partialLen2, const void *key2,
                                                bool keyIncl2)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->CursorSetRange(directKey, fieldCount1, partialLen1, key1, keyIncl1, fieldCount2,
                                  partialLen2, key2, keyIncl2);
}

TskResult TSKRemoteServerEngine::CursorSetTimeout(TskCursorID cursorID, std::int32_t timeout)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->SetTimeout(timeout);
}

TskResult TSKRemoteServerEngine::CursorSetToBegin(TskCursorID cursorID)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->CursorSetToBegin();
}

TskResult TSKRemoteServerEngine::CursorSetToBookmark(TskCursorID cursorID, const void *bookmark)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->CursorSetToBookmark(bookmark);
}

TskResult TSKRemoteServerEngine::CursorSetToCursor(TskCursorID destCursorID,
                                                   TskCursorID sourceCursorID)
{
    TSKProxyCursor *dest;
    if (CheckCursorHandle(destCursorID, dest) != 0)
        return skcInvalidHandle;
    TSKProxyCursor *source;
    // Both handles must resolve before anything is sent.
    if (CheckCursorHandle(sourceCursorID, source) != 0)
        return skcInvalidHandle;
    return dest->CursorSetToCursor(source);
}

TskResult TSKRemoteServerEngine::CursorSetToEnd(TskCursorID cursorID)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->CursorSetToEnd();
}

TskResult TSKRemoteServerEngine::CursorSetToKey(TskCursorID cursorID, TskSearchAction searchAction,
                                                bool directKey, std::uint32_t fieldCount,
                                                std::uint32_t partialLen, const void *key)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->CursorSetToKey(searchAction, directKey, fieldCount, partialLen, key);
}

TskResult TSKRemoteServerEngine::CursorSwitchToIndex(TskCursorID cursorID,
                                                     const std::string &indexName,
                                                     std::int32_t indexNumber, bool keepPosition)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->CursorSwitchToIndex(indexName, indexNumber, keepPosition);
}

TskResult TSKRemoteServerEngine::CursorSetFilter(TskCursorID cursorID, const void *expression,
                                                 std::int32_t timeout)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->CursorSetFilter(sknmCursorSetFilter, expression, timeout);
}

TskResult TSKRemoteServerEngine::RecordDelete(TskCursorID cursorID, void *data)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordDelete(data);
}

TskResult TSKRemoteServerEngine::RecordDeleteBatch(TskCursorID cursorID, std::uint32_t count,
                                                   std::uint32_t bookmarkSize,
                                                   const void *bookmarks, TskResult *errors)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordDeleteBatch(count, bookmarkSize, bookmarks, errors);
}

TskResult TSKRemoteServerEngine::RecordExtractKey(TskCursorID cursorID, const void *data, void *key)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordExtractKey(data, key);
}

TskResult TSKRemoteServerEngine::RecordGet(TskCursorID cursorID, TskLockType lockType, void *data)
{
    // Reads without asking for a bookmark.
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordRead(sknmRecordGet, lockType, data);
}

TskResult TSKRemoteServerEngine::RecordGetBatch(TskCursorID cursorID, std::uint32_t requestCount,
                                                std::uint32_t recordLength,
                                                std::uint32_t &returnCount, void *data,
                                                TskResult &error)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordGetBatch(requestCount, recordLength, returnCount, data, error);
}

TskResult TSKRemoteServerEngine::RecordGetForKey(TskCursorID cursorID, bool directKey,
                                                 std::uint32_t fieldCount, std::uint32_t partialLen,
                                                 const void *key, void *data, bool)
{
    // The trailing flag is not used.
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordGetForKey(directKey, fieldCount, partialLen, key, data);
}

TskResult TSKRemoteServerEngine::RecordGetNext(TskCursorID cursorID, TskLockType lockType,
                                               void *data)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordRead(sknmRecordGetNext, lockType, data);
}

TskResult TSKRemoteServerEngine::RecordGetPrior(TskCursorID cursorID, TskLockType lockType,
                                                void *data)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordRead(sknmRecordGetPrior, lockType, data);
}

// Current, next and prior map to the get, get-next and get-prior messages.
TskResult TSKRemoteServerEngine::RecordReadWithBookmark(TskCursorID cursorID, TskRecordMove move,
                                                        TskLockType lockType, void *data,
                                                        bool &bookmarkRead)
{
    // Cleared before the handle check, so it is false even for an invalid handle.
    bookmarkRead = false;
    SK_WITH_CURSOR(cursorID)
    const std::uint32_t msgID = move == TskRecordMove::Current ? sknmRecordGet
                                : move == TskRecordMove::Next  ? sknmRecordGetNext
                                                               : sknmRecordGetPrior;
    // Without the addition the server sends the record alone; a record followed by more is
    // then no bookmark this client asked for.
    if (!cursor->Client()->HasWireAddition(skwaRecordBookmark))
        return cursor->RecordRead(msgID, lockType, data);
    return cursor->RecordRead(msgID, lockType, data, &bookmarkRead);
}

bool TSKRemoteServerEngine::CursorHasWireAddition(TskCursorID cursorID, TskWireAdditions addition)
{
    TSKProxyCursor *cursor = nullptr;
    // An invalid handle reads as not having the addition.
    return CheckCursorHandle(cursorID, cursor) == 0 && cursor->Client()->HasWireAddition(addition);
}

TskResult TSKRemoteServerEngine::RecordInsert(TskCursorID cursorID, TskLockType lockType,
                                              const void *data)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordInsert(lockType, data);
}

TskResult TSKRemoteServerEngine::RecordInsertBatch(TskCursorID cursorID, std::uint32_t count,
                                                   std::uint32_t recordLength, const void *records,
                                                   TskResult *errors)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordInsertBatch(count, recordLength, records, errors);
}

TskResult TSKRemoteServerEngine::RecordInsertBatchSend(TskCursorID cursorID, std::uint32_t count,
                                                       std::uint32_t recordLength,
                                                       const void *records, bool &sent)
{
    // Cleared before the handle check, so an invalid handle reports nothing sent.
    sent = false;
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordInsertBatchSend(count, recordLength, records, sent);
}

TskResult TSKRemoteServerEngine::RecordInsertBatchResult(TskCursorID cursorID, std::uint32_t count,
                                                         TskResult *errors)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordInsertBatchResult(count, errors);
}

TskResult TSKRemoteServerEngine::RecordIsLocked(TskCursorID cursorID, TskLockType lockType,
                                                bool &isLocked)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordIsLocked(lockType, isLocked);
}

TskResult TSKRemoteServerEngine::RecordModify(TskCursorID cursorID, const void *data,
                                              bool releaseLock)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordModify(data, releaseLock);
}

TskResult TSKRemoteServerEngine::RecordReleaseLock(TskCursorID cursorID, bool allLocks)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->RecordReleaseLock(allLocks);
}

TskResult TSKRemoteServerEngine::BlobCreate(TskCursorID cursorID, TskBlobNumber &blobNumber)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->BlobCreate(blobNumber);
}

TskResult TSKRemoteServerEngine::BlobDelete(TskCursorID cursorID, const TskBlobNumber &blobNumber)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->BlobDelete(blobNumber);
}

TskResult TSKRemoteServerEngine::BlobRead(TskCursorID cursorID, const TskBlobNumber &blobNumber,
                                          std::uint32_t offset, std::uint32_t length, void *buffer,
                                          std::uint32_t &bytesRead)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->BlobRead(blobNumber, offset, length, buffer, bytesRead);
}

TskResult TSKRemoteServerEngine::BlobFree(TskCursorID cursorID, const TskBlobNumber &blobNumber,
                                          bool readOnly)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->BlobFree(blobNumber, readOnly);
}

TskResult TSKRemoteServerEngine::BlobGetLength(TskCursorID cursorID,
                                               const TskBlobNumber &blobNumber,
                                               std::uint32_t &length)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->BlobGetLength(blobNumber, length);
}

TskResult TSKRemoteServerEngine::BlobTruncate(TskCursorID cursorID, const TskBlobNumber &blobNumber,
                                              std::uint32_t length)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->BlobTruncate(blobNumber, length);
}

TskResult TSKRemoteServerEngine::BlobWrite(TskCursorID cursorID, const TskBlobNumber &blobNumber,
                                           std::uint32_t offset, std::uint32_t length,
                                           const void *buffer)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->BlobWrite(blobNumber, offset, length, buffer);
}

TskResult TSKRemoteServerEngine::FileBlobAdd(TskCursorID cursorID, const std::string &fileName,
                                             TskBlobNumber &blobNumber)
{
    SK_WITH_CURSOR(cursorID)
    return cursor->FileBlobAdd(fileName, blobNumber);
}

#undef SK_WITH_CURSOR

// ---- Operations on a statement ----------------------------------------------------------------

TskResult TSKRemoteServerEngine::SQLExec(TskSqlStmtID stmtID, TskOpenMode openMode,
                                         TskCursorID &cursorID, TStream *stream)
{
    TskProxySQLStmt *stmt;
    if (CheckStmtHandle(stmtID, stmt) != 0)
        return skcInvalidHandle;
    TSKProxyCursor *cursor = nullptr;
    TskResult result = stmt->SQLExec(openMode, cursor, stream);
    if (result == 0)
        cursorID = cursor->Handle();
    return result;
}

TskResult TSKRemoteServerEngine::SQLFree(TskSqlStmtID stmtID)
{
    TskProxySQLStmt *stmt;
    if (CheckStmtHandle(stmtID, stmt) != 0)
        return skcInvalidHandle;
    // Freed through the database that owns it.
    return stmt->Database()->SQLFree(stmt);
}

TskResult TSKRemoteServerEngine::SQLPrepare(TskSqlStmtID stmtID, const char *queryText,
                                            TStream *stream)
{
    TskProxySQLStmt *stmt;
    if (CheckStmtHandle(stmtID, stmt) != 0)
        return skcInvalidHandle;
    return stmt->SQLPrepare(queryText, stream);
}

TskResult TSKRemoteServerEngine::SQLSetParams(TskSqlStmtID stmtID, std::uint16_t paramCount,
                                              const TskSqlParamDesc *paramDescs, const void *data,
                                              std::uint32_t dataLength, TStream *stream)
{
    TskProxySQLStmt *stmt;
    if (CheckStmtHandle(stmtID, stmt) != 0)
        return skcInvalidHandle;
    return stmt->SQLSetParams(paramCount, paramDescs, data, dataLength, stream);
}

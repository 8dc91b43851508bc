// The legacy transport: its thread, requests and replies, lost connections, the handshake and
// the listening role.
#include "sklllgcy.h"

#include <cstring>
#include <exception>
#include <mutex>

#include "skllexcp.h"
#include "skllprot.h"
#include "skllprotsock.h"
#include "skllprotsu.h"
#include "skllthrd.h"
#include "skllwsck.h"
#include "win/Sync.h"

namespace {

// How long a starter waits for the protocol to start on the transport's thread, and a stop
// for the thread to end.
constexpr std::uint32_t kStartWaitMs = 2000;
constexpr std::uint32_t kStopWaitMs = 5000;
// The longest the idle transport thread waits before it looks around again: queued requests,
// the stop, socket notifications and timers all end the wait at once, so this is only a
// safety net and not a polling interval.
constexpr std::uint32_t kIdleWaitMs = 250;

// Listening mode: incoming requests being reassembled at once, and their bytes, in all.
constexpr std::size_t kMaxPendingMessages = 64;
constexpr std::int64_t kMaxPendingBytes = 64 * 1024 * 1024;

// "Operation not applicable.": a handshake reply that cannot be used, an attach that cannot be
// taken. "Unknown user name or password.", and the listener's "No AddClient handler".
constexpr TskResult kNoReply = 10756;
constexpr TskResult kBadLogin = 10036;
constexpr TskResult kNoAddClientHandler = 15448;
// "Cannot locate or connect to network server.", and the codes of a connection that broke
// under a request (lost; failed send).
constexpr TskResult kCannotConnect = 11278;
constexpr TskResult kConnectionLost = 292;
constexpr TskResult kTransportFailure = 293;

bool ConnectionBroke(TskResult code)
{
    return code == kConnectionLost || code == kTransportFailure;
}

std::string MessageOf(const std::exception &e)
{
    return e.what();
}

// The attach reply of a handshake step, when its request holds one whole.
bool ReadAttachReply(const TskRequest *request, TskAttachReply &reply)
{
    return request->ReplyData() && request->ReplyLen() >= skcAttachReplySize &&
           DecodeAttachReply(request->ReplyData(), static_cast<std::size_t>(request->ReplyLen()),
                             reply);
}

} // namespace

// =============================================================================================
// TskLegacyTransportThread

TskLegacyTransportThread::TskLegacyTransportThread(TskLegacyTransport *transport)
    : transport_(transport)
{
}

TskLegacyTransportThread::~TskLegacyTransportThread()
{
    // The body uses the transport, which outlives this object; end the thread before going.
    TerminateAndWait();
}

void TskLegacyTransportThread::Execute()
{
    transport_->ThreadBody(this);
}

// =============================================================================================
// TskLegacyTransport

TskLegacyTransport::TskLegacyTransport(TComponent *owner) : TskThreadedTransport(owner)
{
    window_ = AllocateHWnd([this](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        return WindowProcedure(message, wParam, lParam);
    });
}

LRESULT TskLegacyTransport::WindowProcedure(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == skwmCommsNotify) {
        if (OnConnectionLost)
            OnConnectionLost(this, static_cast<std::uint32_t>(wParam));
        return 0;
    }
    if (message == WM_QUERYENDSESSION)
        return 1;
    return DefWindowProc(window_, message, wParam, lParam);
}

void TskLegacyTransport::SetProtocol(TskProtocolType protocol)
{
    CheckInactive();
    protocol_ = protocol;
    if (protocol == ptSingleUser) {
        SetServerNameRequired(false);
        SetServerName("Local");
    }
    if (!Supported())
        SetState(sksUnsupported);
    else if (State() != sksInactive)
        SetState(sksInactive);
}

TskCommsProtocolClass TskLegacyTransport::ProtocolClass() const
{
    TskProtocolType protocol = protocol_;
    if (protocol == ptRegistry)
        protocol = ReadClientProtocol().Protocol;
    switch (protocol) {
    case ptTCPIP:
        return TskTCPIPProtocol::Class();
    case ptIPXSPX:
        return TskIPXSPXProtocol::Class();
    default:
        return TskSingleUserProtocol::Class();
    }
}

void TskLegacyTransport::SetServerName(const std::string &name)
{
    TskThreadedTransport::SetServerName(name);
    SplitNetName(ServerName(), namePart_, addressPart_);
}

void TskLegacyTransport::SetRespondToBroadcasts(bool value)
{
    bool changed = value != RespondToBroadcasts();
    TskThreadedTransport::SetRespondToBroadcasts(value);
    if (!changed || State() != sksStarted || !protocolObject_)
        return;
    if (value)
        protocolObject_->ReceiveDatagrams();
    else
        protocolObject_->StopReceivingDatagrams();
}

void TskLegacyTransport::SetEventLog(TskBaseLog *log)
{
    TskThreadedTransport::SetEventLog(log);
    if (protocolObject_)
        protocolObject_->SetEventLog(EventLog());
}

void TskLegacyTransport::SetEventLogEnabled(bool value)
{
    TskThreadedTransport::SetEventLogEnabled(value);
    if (protocolObject_)
        protocolObject_->SetLogEnabled(value);
}

void TskLegacyTransport::Notification(TskComponent *component, TOperation operation)
{
    TskThreadedTransport::Notification(component, operation);
    // The protocol writes to the transport's log too: it must not outlive it there.
    if (operation == opRemove && protocolObject_ && component != nullptr &&
        protocolObject_->EventLog() == component)
        protocolObject_->SetEventLog(nullptr);
}

void TskLegacyTransport::LogMsg(const std::string &text)
{
    if (LogOption(sktpLogErrors))
        EventLog()->WriteString(text);
}

std::uint32_t TskLegacyTransport::GetConnectionID(std::int32_t index)
{
    return protocolObject_ ? protocolObject_->GetClientIDOfConnection(index) : 0;
}

std::int32_t TskLegacyTransport::ConnectionCount()
{
    return protocolObject_ ? protocolObject_->ConnectionCount() : 0;
}

std::string TskLegacyTransport::GetProtocolName()
{
    return ProtocolClass()->ProtocolName();
}

bool TskLegacyTransport::Supported()
{
    return ProtocolClass()->Supported();
}

bool TskLegacyTransport::IsConnected()
{
    return State() == sksStarted && protocolObject_ && protocolObject_->ConnectionCount() > 0;
}

void TskLegacyTransport::TerminateConnection(std::uint32_t clientID)
{
    if (protocolObject_)
        protocolObject_->HangUpByClientID(clientID);
}

void TskLegacyTransport::AbandonConnection(std::uint32_t clientID)
{
    if (!protocolObject_ || !protocolObject_->FindConnection(clientID))
        return;
    TerminateConnection(clientID);
    // Announced as a loss is, on the creating thread once its waits are over: whoever owns the
    // login learns that it is gone and may log in again.
    if (window_ != 0)
        PostMessage(window_, skwmCommsNotify, clientID, 0);
}

void TskLegacyTransport::AcceptWorkNotices(std::uint32_t clientID)
{
    if (protocolObject_)
        if (TskConnectionPtr connection = protocolObject_->FindConnection(clientID))
            connection->SetTakesWorkNotices(true);
}

void TskLegacyTransport::GetServerNames(std::vector<std::string> *list, std::int32_t timeout)
{
    if (!list)
        return;
    auto query = [&] {
        if (protocolObject_)
            protocolObject_->GetServerNames(list, timeout);
        else
            list->clear();
    };
    if (State() == sksStarted) {
        query();
        return;
    }
    // A query needs a running protocol but no server to talk to: start for it, then return to
    // where the transport was.
    TskState previous = State();
    bool required = ServerNameRequired();
    SetServerNameRequired(false);
    try {
        SetState(sksStarted);
        query();
    } catch (...) {
        SetServerNameRequired(required);
        try {
            SetState(previous);
        } catch (...) {
        }
        throw;
    }
    SetServerNameRequired(required);
    SetState(previous);
}

// ---- Lifecycle ------------------------------------------------------------------------------

void TskLegacyTransport::EnterInitializing()
{
    if (protocolObject_ && protocolObject_->Started()) {
        EnterShuttingDown();
        EnterInactive();
    }
    if (Mode() == sktmSend)
        RequireServerName();

    TskCommsProtocolClass protocolClass = ProtocolClass();
    pending_.clear();
    pendingBytes_ = 0;
    {
        std::lock_guard<std::mutex> guard(pendingMutex_);
        removedClients_.clear();
    }

    protocolObject_ = protocolClass->Create(ServerName(), Mode() == sktmListen);
    TskBaseCommsProtocol *protocol = protocolObject_.get();
    protocol->OnMessageReceived = [this](TskBaseCommsProtocol *, std::uint32_t clientID,
                                         std::uint8_t *data, std::int32_t length) {
        return MessageReceived(clientID, data, length);
    };
    protocol->OnAddClient = nullptr;
    if (Mode() == sktmSend) {
        protocol->OnConnectionLost = [this](TskBaseCommsProtocol *, std::uint32_t clientID) {
            ConnectionLost(clientID);
        };
        // A connection hung up here (terminated, given up, silent for too long) answers none
        // of its requests any more: their callers stop waiting at once rather than at their
        // time-outs (or never, for those that wait without limit). Nothing is announced: the
        // side that hung up knows.
        protocol->OnHangUp = [this](TskBaseCommsProtocol *, std::uint32_t clientID) {
            FailWaiting(clientID, kConnectionLost);
        };
        protocol->OnDatagramReceived = nullptr;
    } else {
        auto remove = [this](TskBaseCommsProtocol *, std::uint32_t clientID) {
            RemoveClient(clientID, false);
        };
        protocol->OnConnectionLost = remove;
        protocol->OnHangUp = remove;
        protocol->OnDatagramReceived = [this](TskBaseCommsProtocol *, const std::string &address,
                                              const std::uint8_t *, std::int32_t) {
            LogRequestText(Format("Rcvd datagram from %s", {address}));
        };
    }
    protocol->SetEventLog(EventLog());
    protocol->SetLogEnabled(EventLogEnabled());
    if (Mode() == sktmListen) {
        StoreServerName(protocol->GetNetName());
        SplitNetName(ServerName(), namePart_, addressPart_);
    }

    sendBufferSize_ = protocol->MaxMessageSize();
    PoolGetMem(sendBuffer_, static_cast<std::size_t>(sendBufferSize_));

    if (thread_) {
        thread_->Free();
        thread_ = nullptr;
    }
    thread_ = new TskLegacyTransportThread(this);
}

void TskLegacyTransport::EnterStarting()
{
    thread_->Resume();
    if (!thread_->Finished())
        protocolObject_->StartedEvent()->WaitFor(kStartWaitMs);
    if (!protocolObject_->Started())
        RaiseTableError<EskException>(SK_GENERAL_STRINGS, 291,
                                      {protocolObject_->GetProtocolName()});
}

void TskLegacyTransport::EnterShuttingDown()
{
    StopThread();
}

void TskLegacyTransport::EnterInactive()
{
    StopThread();
    // Requests still queued or waiting can no longer be answered.
    FailAllRequests(292);
    FreeProtocol();
}

void TskLegacyTransport::StopThread()
{
    if (!thread_)
        return;
    thread_->Terminate();
    // The thread may be waiting for input: the stop must not wait for its next look around.
    if (protocolObject_)
        protocolObject_->WakeProtocolThread();
    // On the main thread messages sent to it meanwhile are served (a protocol's hang-up may
    // need that), and each of them starts the wait again.
    thread_->WaitForQuietly(kStopWaitMs);
    TskLegacyTransportThread *thread = thread_;
    thread_ = nullptr;
    thread->Free();
}

void TskLegacyTransport::FreeProtocol()
{
    // Messages handed to a thread pool may still be running.
    while (poolJobs_.load() > 0)
        win::Sleep(1);
    // A caller that is sending right now finishes first.
    std::lock_guard<std::mutex> sending(sendMutex_);
    if (sendBuffer_) {
        PoolFreeMem(sendBuffer_, static_cast<std::size_t>(sendBufferSize_));
        sendBuffer_ = nullptr;
        sendBufferSize_ = 0;
    }
    pending_.clear();
    pendingBytes_ = 0;
    protocolObject_.reset();
}

void TskLegacyTransport::Destroy()
{
    NotifyDependents(dnDestroy);
    StopThread();
    if (window_) {
        DeallocateHWnd(window_);
        window_ = 0;
    }
    TskThreadedTransport::Destroy();
}

void TskLegacyTransport::ThreadBody(TskLegacyTransportThread *thread)
{
    TskBaseCommsProtocol *protocol = protocolObject_.get();
    const std::string name = protocol->GetProtocolName();
    try {
        // The starter goes on once the protocol is ready for its peers: a listener that reported
        // itself started before it listened would refuse the first clients.
        protocol->Startup(false);
        if (Mode() == sktmListen)
            protocol->Listen();
        if (RespondToBroadcasts())
            protocol->ReceiveDatagrams();
        protocol->StartedEvent()->SignalEvent();
    } catch (const std::exception &e) {
        LogMsg(Format("Transport thread startup (%s) error: %s", {name, MessageOf(e)}));
        // A protocol that started but could not listen is no use: the starter must see it
        // stopped.
        try {
            protocol->Shutdown();
        } catch (...) {
        }
        protocol->StartedEvent()->SignalEvent();
        return;
    }

    stepping_.store(true, std::memory_order_release);
    while (!thread->Terminated()) {
        try {
            ThreadStep();
        } catch (const std::exception &e) {
            LogMsg(Format("Transport thread (%s) error: %s", {name, MessageOf(e)}));
        } catch (...) {
            LogMsg(Format("Transport thread (%s) error: %s", {name, "unknown exception"}));
        }
    }

    stepping_.store(false, std::memory_order_release);
    try {
        if (EventLogEnabled() && EventLog() &&
            (EventLogOptions().Contains(sktpLogRequests) ||
             EventLogOptions().Contains(sktpLogReplies)))
            EventLog()->WriteString(Format("Transport thread (%s) shut down.", {name}));
        protocol->Shutdown();
    } catch (const std::exception &e) {
        protocol->StartedEvent()->SignalEvent();
        LogMsg(Format("Transport thread startup (%s) error: %s", {name, MessageOf(e)}));
    }
}

void TskLegacyTransport::ThreadStep()
{
    protocolObject_->PumpMessages(kIdleWaitMs);
    SendQueuedRequests();
}

// ---- Requests ---------------------------------------------------------------------------------

void TskLegacyTransport::QueueRequest(TskRequest *request, std::int32_t timeout,
                                      std::uintptr_t wakeUp)
{
    TskThreadedTransport::QueueRequest(request, timeout, wakeUp);
}

void TskLegacyTransport::WakeUp(std::uintptr_t wakeUp)
{
    // The posted message ends the transport thread's 1 ms wait at once.
    if (wakeUp != 0)
        PostMessage(static_cast<HWND>(wakeUp), WM_NULL, 0, 0);
}

std::uintptr_t TskLegacyTransport::WakeUpTarget()
{
    return protocolObject_ ? static_cast<std::uintptr_t>(protocolObject_->NotifyWindow()) : 0;
}

bool TskLegacyTransport::SendDirect(TskRequest *request)
{
    // Only a request that can go out now, in its turn, on this thread: the connect step and
    // protocols whose sends wait for their peer stay with the transport thread, and so does a
    // request that would overtake queued ones or meet another sender.
    if (Mode() != sktmSend || request->MsgID() == sknmConnect ||
        !stepping_.load(std::memory_order_acquire))
        return false;
    std::unique_lock<std::mutex> sending(sendMutex_, std::try_to_lock);
    if (!sending.owns_lock() || !protocolObject_ || !protocolObject_->SendsWithoutWaiting() ||
        !sendBuffer_ || QueuedCount() != 0)
        return false;
    if (BeginDirectSend(request))
        SendRequest(request);
    else
        FinishSending(request, 0);
    sending.unlock();
    // A request queued while this one went out found the sender busy: the transport thread
    // sends it.
    if (QueuedCount() != 0)
        WakeUp(WakeUpTarget());
    return true;
}

void TskLegacyTransport::SendQueuedRequests()
{
    std::unique_lock<std::mutex> sending(sendMutex_, std::try_to_lock);
    if (!sending.owns_lock())
        return; // a caller is sending; it wakes this thread when it leaves work behind
    while (TskRequest *request = TakeNextRequest())
        SendRequest(request);
}

TskResult TskLegacyTransport::SendRequest(TskRequest *request)
{
    LogRequest(request, ReplyModeTag(request->ReplyMode()));
    if (request->MsgID() == sknmConnect) {
        SendConnect(request);
        return 0;
    }
    bool wantsReply = request->ReplyMode() == skrmRequest;
    if (wantsReply && !EnterWaiting(request)) {
        FinishSending(request, 0); // its caller gave up meanwhile: nothing goes out
        return 0;
    }

    TskResult result = 0;
    request->Lock();
    try {
        TskMsgHeader header;
        header.MsgType = skmtRequest;
        header.MsgID = request->MsgID();
        header.ClientID = request->ClientID();
        header.RequestID = request->RequestID();
        header.Timeout = request->Timeout();
        TskBaseCommsProtocol *protocol = protocolObject_.get();
        result = SendMessageBlocks(
            header, request->RequestData(), request->RequestDataLen(), sendBufferSize_, sendBuffer_,
            [&](const std::uint8_t *block, std::int32_t blockLen) {
                TskResult sent = protocol->SendMsg(request->ClientID(), block, blockLen);
                if (sent == 0)
                    request->AdvanceSent(blockLen - skcMsgHeaderSize);
                return sent;
            });
    } catch (const EskWinsockException &e) {
        result = 293;
        LogMsg(Format("Transport failure %d: %s", {e.ErrorCode(), MessageOf(e)}));
    } catch (const EskException &e) {
        result = e.ErrorCode();
        LogMsg(Format("tpSendRequest exception %d: %s", {e.ErrorCode(), MessageOf(e)}));
    } catch (const std::exception &e) {
        result = 293;
        LogMsg(Format("tpSendRequest general exception %s:", {MessageOf(e)}));
    }
    request->Unlock();
    FinishSending(request, result);
    return result;
}

void TskLegacyTransport::SendConnect(TskRequest *request)
{
    std::string address;
    DecodeConnectRequest(
        request->RequestData(),
        static_cast<std::size_t>(request->RequestDataLen() > 0 ? request->RequestDataLen() : 0),
        address);
    std::uint32_t clientID = 0;
    TskResult result = 0;
    try {
        result = protocolObject_->ConnectToAddress(address, request->Timeout(), clientID);
    } catch (const EskWinsockException &e) {
        result = 293;
        LogMsg(Format("Transport failure %d: %s", {e.ErrorCode(), MessageOf(e)}));
    } catch (const EskException &e) {
        result = e.ErrorCode();
        LogMsg(Format("tpSendRequest exception %d: %s", {e.ErrorCode(), MessageOf(e)}));
    } catch (const std::exception &e) {
        result = 293;
        LogMsg(Format("tpSendRequest general exception %s:", {MessageOf(e)}));
    }
    if (result != 0)
        clientID = 0;
    std::uint8_t reply[skcConnectReplySize];
    EncodeConnectReply(clientID, reply);
    bool answered = CompleteDirect(request, [&](TskRequest *r) {
        r->SetReply(static_cast<std::int32_t>(sknmConnect), result, reply, skcConnectReplySize);
    });
    if (answered) {
        LogReply(request);
        request->Signal();
    } else if (clientID != 0) {
        // Nobody waits for this connection any more: it must not live on unused.
        protocolObject_->HangUpByClientID(clientID);
    }
    FinishSending(request, 0);
}

// ---- Incoming blocks ------------------------------------------------------------------------

bool TskLegacyTransport::TakesWorkNotices(std::uint32_t clientID) const
{
    const TskConnectionPtr connection =
        protocolObject_ ? protocolObject_->FindConnection(clientID) : nullptr;
    return connection && connection->TakesWorkNotices();
}

bool TskLegacyTransport::MessageReceived(std::uint32_t clientID, std::uint8_t *data,
                                         std::int32_t length)
{
    TskMsgHeader header;
    if (length < skcMsgHeaderSize ||
        !DecodeMsgHeader(data, static_cast<std::size_t>(length), header))
        return false;
    switch (header.MsgType) {
    case skmtReply:
        return HandleReply(clientID, data, length);
    case skmtRequest:
        return HandleRequest(clientID, data, length);
    case skmtWorkNotice:
        // Only from a server that was asked for them; from any other it is a type no peer
        // should send, and handled as such below.
        if (Mode() == sktmSend && TakesWorkNotices(clientID)) {
            // A notice that names another connection holds nothing, whatever request it names.
            if (header.ClientID == clientID)
                NoteWork(header.RequestID, header.MsgID, clientID);
            return true;
        }
        [[fallthrough]];
    default:
        LogMsg(Format("Bad msg type %d, Clnt %d, Msg %d",
                      {header.MsgType, header.ClientID, header.MsgID}));
        return HandleRequest(clientID, data, length);
    }
}

bool TskLegacyTransport::HandleReply(std::uint32_t clientID, std::uint8_t *data,
                                     std::int32_t length)
{
    TskMsgHeader header;
    DecodeMsgHeader(data, static_cast<std::size_t>(length), header);
    const std::uint8_t *part = data + skcMsgHeaderSize;
    std::int32_t partLen = length - skcMsgHeaderSize;

    TskRequest *request = BeginReply(header.RequestID);
    if (!request) {
        LogMsg(Format("Could not find Request %d, msgID %d", {header.RequestID, header.MsgID}));
        return true;
    }
    TskResult result = header.FirstPart
                           ? request->StartReply(static_cast<std::int32_t>(header.MsgID),
                                                 header.ErrorCode, part, header.TotalLen, partLen)
                           : request->AddToReply(part, partLen);
    bool complete = header.LastPart;
    if (result == 0 && complete && !request->ReplyComplete())
        result = 293; // the last part came before the whole reply: its tail would be garbage
    bool broken = result != 0;
    if (broken) {
        LogMsg(Format("Bad reply for Request %d, msgID %d, Len %d",
                      {header.RequestID, header.MsgID, header.TotalLen}));
        request->FailReply(293);
        complete = true;
    }
    if (complete)
        LogReply(request);
    EndReply(request, complete);
    // A peer that sends replies that cannot be true cannot be trusted with the next one.
    if (broken)
        protocolObject_->HangUpByClientID(clientID);
    return true;
}

bool TskLegacyTransport::HandleRequest(std::uint32_t clientID, std::uint8_t *data,
                                       std::int32_t length)
{
    TskMsgHeader header;
    DecodeMsgHeader(data, static_cast<std::size_t>(length), header);
    if (Mode() == sktmSend) {
        // A client never receives requests: whatever a server sends that is not a reply is
        // dropped rather than collected.
        LogMsg(Format("Dropped msg type %d from server, Clnt %d, Msg %d",
                      {header.MsgType, clientID, header.MsgID}));
        return true;
    }
    if (header.MsgID != sknmAttach && header.ClientID != clientID) {
        if (LogOption(sktpLogErrors))
            EventLog()->WriteStrings({"Hanging up due to bad client password",
                                      Format("  ClientID (actual) %d", {clientID}),
                                      Format("  ClientID (msg)    %d", {header.ClientID}),
                                      Format("  MsgID             %d", {header.MsgID})});
        protocolObject_->HangUpByClientID(clientID);
        return false;
    }
    const std::uint8_t *part = data + skcMsgHeaderSize;
    std::int32_t partLen = length - skcMsgHeaderSize;
    LogRequest("Req", header.RequestID, header.ClientID, header.MsgID, part, partLen,
               header.Timeout);

    TskTransportMessage complete;
    switch (Reassemble(clientID, header, part, partLen, complete)) {
    case Reassembly::Complete:
        DispatchComplete(complete);
        break;
    case Reassembly::Bad:
        LogMsg(Format("Bad request from Clnt %d, Msg %d, Len %d",
                      {clientID, header.MsgID, header.TotalLen}));
        protocolObject_->HangUpByClientID(clientID);
        break;
    case Reassembly::Incomplete:
        LogMsg(Format("Incomplete request from Clnt %d, Msg %d", {clientID, header.MsgID}));
        break;
    case Reassembly::Pending:
    case Reassembly::Dropped:
        break;
    }
    return true;
}

TskLegacyTransport::Reassembly TskLegacyTransport::Reassemble(std::uint32_t clientID,
                                                              const TskMsgHeader &header,
                                                              const std::uint8_t *part,
                                                              std::int32_t partLen,
                                                              TskTransportMessage &complete)
{
    std::lock_guard<std::mutex> guard(pendingMutex_);
    // Requests are keyed by the connection they arrived on, never by what the header claims.
    PendingKey key{header.MsgID, clientID, header.RequestID};
    if (header.FirstPart) {
        auto old = pending_.find(key);
        if (old != pending_.end()) {
            pendingBytes_ -= static_cast<std::int64_t>(old->second.Message.Data.size());
            pending_.erase(old);
        }
        if (header.TotalLen < 0 || header.TotalLen > skcMaxReplyLen ||
            pending_.size() >= kMaxPendingMessages)
            return Reassembly::Bad;
        PendingMessage message;
        message.Message.MsgID = header.MsgID;
        message.Message.ClientID = clientID;
        message.Message.RequestID = header.RequestID;
        message.Message.ErrorCode = header.ErrorCode;
        message.Message.Timeout = header.Timeout;
        message.TotalLen = header.TotalLen;
        std::int32_t count = partLen < header.TotalLen ? partLen : header.TotalLen;
        if (count == header.TotalLen) {
            message.Message.Data.assign(part, part + count);
            complete = std::move(message.Message);
            return Reassembly::Complete;
        }
        if (header.LastPart)
            return Reassembly::Incomplete;
        if (pendingBytes_ + count > kMaxPendingBytes)
            return Reassembly::Bad;
        message.Message.Data.assign(part, part + count);
        pendingBytes_ += count;
        pending_.emplace(key, std::move(message));
        return Reassembly::Pending;
    }
    auto found = pending_.find(key);
    if (found == pending_.end())
        return Reassembly::Dropped; // a part of nothing
    PendingMessage &message = found->second;
    auto &bytes = message.Message.Data;
    std::int32_t room = message.TotalLen - static_cast<std::int32_t>(bytes.size());
    std::int32_t count = partLen < room ? partLen : room;
    if (pendingBytes_ + count > kMaxPendingBytes) {
        pendingBytes_ -= static_cast<std::int64_t>(bytes.size());
        pending_.erase(found);
        return Reassembly::Bad;
    }
    bytes.insert(bytes.end(), part, part + count);
    pendingBytes_ += count;
    if (static_cast<std::int32_t>(bytes.size()) == message.TotalLen) {
        pendingBytes_ -= static_cast<std::int64_t>(bytes.size());
        complete = std::move(message.Message);
        pending_.erase(found);
        return Reassembly::Complete;
    }
    if (!header.LastPart)
        return Reassembly::Pending;
    pendingBytes_ -= static_cast<std::int64_t>(bytes.size());
    pending_.erase(found);
    return Reassembly::Incomplete;
}

void TskLegacyTransport::DispatchComplete(TskTransportMessage &message)
{
    TskThreadPool *pool = ThreadPool();
    if (!pool) {
        ProcessMessage(message);
        return;
    }
    auto shared = std::make_shared<TskTransportMessage>(std::move(message));
    ++poolJobs_;
    try {
        pool->ProcessThreadRequest(
            [this, shared](std::int32_t) {
                try {
                    ProcessMessage(*shared);
                } catch (const std::exception &e) {
                    LogMsg(Format("Transport thread (%s) error: %s",
                                  {protocolObject_->GetProtocolName(), MessageOf(e)}));
                }
                --poolJobs_;
            },
            static_cast<std::int32_t>(shared->RequestID));
    } catch (...) {
        --poolJobs_;
        throw;
    }
}

void TskLegacyTransport::ProcessMessage(TskTransportMessage &message)
{
    SetCurrentRequest(this, message.ClientID, message.RequestID);
    // Holding the connection keeps it whole while its message is handled, even if it is hung
    // up meanwhile. Its padlock is not taken here: the attach and the replies take the
    // protocol's padlock, which always comes before a connection's.
    TskConnectionPtr connection = protocolObject_->FindConnection(message.ClientID);
    if (!connection)
        return;
    if (message.MsgID == sknmAttach)
        ListenerAttach(message);
    else if (message.MsgID == sknmClientDetach)
        RemoveClient(message.ClientID, true);
    else
        Process(message);
}

void TskLegacyTransport::ListenerAttach(TskTransportMessage &message)
{
    if (!OnAddClient) {
        Reply(sknmAttach, kNoAddClientHandler, nullptr, 0);
        return;
    }
    TskAttachRequest request;
    if (!DecodeAttachRequest(message.Data.data(), message.Data.size(), request)) {
        Reply(sknmAttach, kNoReply, nullptr, 0);
        return;
    }
    TskWord32 passwordHash = 0;
    std::uint32_t assigned = 0;
    std::int32_t errorCode = 0;
    bool isSecure = false;
    std::int32_t serverVersion = 0;
    OnAddClient(this, request.UserID, request.Timeout, request.ClientVersion, passwordHash,
                assigned, errorCode, isSecure, serverVersion);
    if (errorCode == 0 && assigned == 0)
        errorCode = kNoReply;

    TskAttachReply reply;
    reply.ClientID = assigned;
    reply.ServerVersion = serverVersion;
    reply.ScrambleCode = AttachScrambleCode(protocolObject_->GetScrambleCode(message.ClientID),
                                            passwordHash, isSecure);
    reply.LastMsgInterval = skcLastMsgInterval;
    reply.KeepAliveInterval = skcKeepAliveInterval;
    reply.KeepAliveRetries = skcKeepAliveRetries;
    reply.IsSecure = isSecure;
    std::uint8_t bytes[skcAttachReplySize];

    // The connection is re-keyed before the reply leaves: the client sends its next block as
    // soon as the reply is in, and a block read before the re-keying would be refused as one
    // from a stranger. Identifiers must stay unique among the listener's connections, which
    // ChangeClientID refuses to break. The reply itself still goes out under the identifier
    // the client knows until it reads it.
    if (!stepping_.load(std::memory_order_acquire))
        RaiseComponentError(1286);
    std::uint32_t target = message.ClientID;
    if (errorCode == 0) {
        if (protocolObject_->ChangeClientID(message.ClientID, assigned)) {
            target = assigned;
            SetCurrentRequest(this, assigned, message.RequestID);
        } else {
            errorCode = kNoReply;
        }
    }
    EncodeAttachReply(reply, bytes);
    SendReply(target, message.RequestID, sknmAttach, errorCode, bytes, skcAttachReplySize,
              message.ClientID);
}

TskResult TskLegacyTransport::Reply(std::uint32_t msgID, TskResult errorCode, const void *data,
                                    std::int32_t length)
{
    // Called on the transport's thread (or a pool thread), which must not read the state the
    // owner's thread is changing: a running step loop is what "started" means here.
    if (!stepping_.load(std::memory_order_acquire))
        RaiseComponentError(1286);
    return SendReply(CurrentClientID(), CurrentRequestID(), msgID, errorCode, data, length);
}

TskResult TskLegacyTransport::SendReply(std::uint32_t clientID, std::uint32_t requestID,
                                        std::uint32_t msgID, TskResult errorCode, const void *data,
                                        std::int32_t length, std::uint32_t shownID)
{
    const std::uint32_t headerClientID = shownID != 0 ? shownID : clientID;
    LogReply(requestID, headerClientID, static_cast<std::int32_t>(msgID), data, length, errorCode);
    TskBaseCommsProtocol *protocol = protocolObject_.get();
    if (!protocol)
        return 292;
    std::int32_t size = protocol->MaxMessageSize();
    // One block buffer per replying thread, kept for its next reply.
    thread_local std::vector<std::uint8_t> buffer;
    if (buffer.size() < static_cast<std::size_t>(size))
        buffer.resize(static_cast<std::size_t>(size));
    TskResult result = 0;
    try {
        TskMsgHeader header;
        header.MsgType = skmtReply;
        header.MsgID = msgID;
        header.ClientID = headerClientID;
        header.RequestID = requestID;
        header.ErrorCode = errorCode;
        result =
            SendMessageBlocks(header, static_cast<const std::uint8_t *>(data), length, size,
                              buffer.data(), [&](const std::uint8_t *block, std::int32_t blockLen) {
                                  return protocol->SendMsgAs(clientID, shownID, block, blockLen);
                              });
    } catch (const EskWinsockException &e) {
        result = 293;
        LogMsg(Format("Transport failure %d: %s", {e.ErrorCode(), MessageOf(e)}));
    } catch (const EskException &e) {
        result = e.ErrorCode();
    }
    return result;
}

void TskLegacyTransport::RemoveClient(std::uint32_t clientID, bool detached)
{
    {
        std::lock_guard<std::mutex> guard(pendingMutex_);
        // A client that detached is reported then; the hang-up that follows only clears the
        // mark.
        if (detached) {
            if (!removedClients_.insert(clientID).second)
                return;
        } else if (removedClients_.erase(clientID) != 0) {
            return;
        }
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (std::get<1>(it->first) == clientID) {
                pendingBytes_ -= static_cast<std::int64_t>(it->second.Message.Data.size());
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (OnRemoveClient) {
        std::int32_t errorCode = 0;
        OnRemoveClient(this, clientID, errorCode);
    } else {
        LogMsg(Format("No remove-client handler assigned; client %d removed", {clientID}));
    }
}

void TskLegacyTransport::ConnectionLost(std::uint32_t clientID)
{
    // The creating thread hears of it through its window once its wait is over.
    if (window_ != 0)
        PostMessage(window_, skwmCommsNotify, clientID, 0);
    FailFirstWaiting(clientID, 292);
}

// ---- Handshake --------------------------------------------------------------------------------

TskResult TskLegacyTransport::HandshakeRequest(std::uint32_t clientID, std::uint32_t msgID,
                                               const void *data, std::int32_t length,
                                               std::int32_t timeout, TskRequest *&request)
{
    request = new TskRequest(clientID, msgID, data, length, timeout, skrmRequest);
    try {
        QueueRequest(request, timeout, WakeUpTarget());
    } catch (const EskException &e) {
        return e.ErrorCode();
    }
    return request->ErrorCode();
}

TskResult TskLegacyTransport::ConnectAndAttach(const std::string &userName, TskWord32 passwordHash,
                                               std::int32_t timeout, std::uint32_t &clientID)
{
    return Attach(userName, passwordHash, false, timeout, clientID);
}

TskResult TskLegacyTransport::ConnectWithoutPassword(const std::string &userName,
                                                     std::int32_t timeout, std::uint32_t &clientID)
{
    return Attach(userName, 0, true, timeout, clientID);
}

TskResult TskLegacyTransport::Attach(const std::string &userName, TskWord32 passwordHash,
                                     bool withoutPassword, std::int32_t timeout,
                                     std::uint32_t &clientID)
{
    RequireSendMode();
    RequireServerName();
    CheckStarted();
    if (timeout < 0)
        timeout = 0;

    struct Held {
        TskRequest *request = nullptr;
        ~Held() { reset(); }
        void reset()
        {
            if (request)
                request->Release();
            request = nullptr;
        }
    } held;

    // Connect: the transport thread connects the protocol; nothing goes on the wire.
    std::uint8_t connect[skcConnectRequestSize];
    EncodeConnectRequest(addressPart_, connect);
    TskResult result = HandshakeRequest(clientID, sknmConnect, connect, skcConnectRequestSize,
                                        timeout, held.request);
    if (result != 0)
        return result;
    std::uint32_t provisional = 0;
    if (!held.request->ReplyData() ||
        !DecodeConnectReply(held.request->ReplyData(),
                            static_cast<std::size_t>(held.request->ReplyLen()), provisional) ||
        provisional == 0)
        return kNoReply;
    held.reset();
    clientID = provisional;

    // From here on a failed step hangs the new connection up: none is left behind.
    auto fail = [&](TskResult code) {
        TerminateConnection(provisional);
        return code;
    };

    // Attach: the login, never scrambled.
    std::uint8_t attach[skcAttachRequestSize];
    EncodeAttachRequest(userName, timeout, attach);
    result = HandshakeRequest(provisional, sknmAttach, attach, skcAttachRequestSize, timeout,
                              held.request);
    // A peer that ends the connection before it answers the login is no server we can reach;
    // a refusal is only what a server says in its reply.
    if (ConnectionBroke(result))
        return fail(kCannotConnect);
    if (result != 0)
        return fail(result);
    TskAttachReply reply;
    if (!ReadAttachReply(held.request, reply))
        return fail(kNoReply);
    held.reset();
    // A server that checks passwords says so here, before anything depends on one: the login
    // ends without one, as a refused password would.
    if (withoutPassword && reply.IsSecure)
        return fail(kBadLogin);

    // Re-key to the server's identifier and scramble code; adopt workable keep-alive values.
    ClampKeepAliveSettings(reply);
    if (!protocolObject_->ChangeClientID(provisional, reply.ClientID))
        return fail(kNoReply);
    clientID = reply.ClientID;
    auto failAssigned = [&](TskResult code) {
        TerminateConnection(reply.ClientID);
        return code;
    };
    // Only obfuscation: the code travels in clear, XORed with the password hash.
    protocolObject_->SetScrambleCode(
        reply.ClientID, AttachScrambleCode(reply.ScrambleCode, passwordHash, reply.IsSecure));
    protocolObject_->SetKeepAliveInterval(reply.KeepAliveInterval);
    protocolObject_->SetKeepAliveRetries(reply.KeepAliveRetries);
    protocolObject_->SetLastMsgInterval(reply.LastMsgInterval);

    // Check: the first scrambled request. A server that descrambles it with another table
    // finds a wrong client identifier and hangs up.
    result = HandshakeRequest(reply.ClientID, sknmCheckSecure, nullptr, 0, timeout, held.request);
    if (result == 0)
        return 0;
    bool answered = !held.request->Aborted() && held.request->ReplyLen() >= 0;
    held.reset();
    // A server refuses a wrong password by hanging up, but a server that went away (stopped,
    // or shutting down under this login) breaks the connection just the same. Only a server
    // that still takes connections has refused: otherwise the user would be asked for a
    // password that was never the problem.
    if (ConnectionBroke(result)) {
        TerminateConnection(reply.ClientID);
        return ProbeServer(timeout) == 0 ? kBadLogin : kCannotConnect;
    }
    // The server's own error code for the check is its refusal; a time-out or a failure to
    // queue says nothing about the password.
    return failAssigned(answered ? kBadLogin : result);
}

TskResult TskLegacyTransport::ProbeServer(std::int32_t timeout)
{
    RequireSendMode();
    RequireServerName();
    CheckStarted();
    if (timeout < 0)
        timeout = 0;
    std::uint8_t connect[skcConnectRequestSize];
    EncodeConnectRequest(addressPart_, connect);
    TskRequest *request = nullptr;
    TskResult result =
        HandshakeRequest(0, sknmConnect, connect, skcConnectRequestSize, timeout, request);
    std::uint32_t probe = 0;
    if (result == 0 && request->ReplyData())
        DecodeConnectReply(request->ReplyData(), static_cast<std::size_t>(request->ReplyLen()),
                           probe);
    request->Release();
    // The probe only asks whether anyone answers: its connection goes at once.
    if (probe != 0)
        TerminateConnection(probe);
    return result;
}

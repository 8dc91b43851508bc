// One client connection of the server, without its socket.
#include "net/connection.h"

#include <new>
#include <thread>

#include "base/log.h"
#include "base/result_codes.h"
#include "net/connection_slots.h"
#include "net/login_throttle.h"
#include "net/wire_additions.h"
#include "net/work_notices.h"
#include "vcl/SysUtils.h"

namespace sk2server {

namespace {

constexpr TskResult kUnknownUserOrPassword = 10036; // "Unknown user name or password."
constexpr TskResult kInternalFailure = 15570;       // "... Internal server failure"
constexpr TskResult kTooManyConnections = 15522;    // "... Too many connections"

// A reply larger than this is a fault of the handler; the client gets an error instead.
constexpr std::size_t kMaxReplySize = 256u << 20;

std::string text(const char *format, std::initializer_list<FormatArg> args)
{
    return Format(format, args);
}

} // namespace

ServerConnection::ServerConnection(std::uint32_t clientId, Keys keys, std::string peerAddress,
                                   const ConnectionSettings &settings, RequestHandler &handler,
                                   Writer writer, Logger logger, Clock::time_point now,
                                   TestHooks *hooks)
    : keys_(keys), settings_(settings), handler_(handler), writer_(std::move(writer)),
      logger_(std::move(logger)), hooks_(hooks), cutter_(skcMaxWinsockMsgSize),
      assembler_(settings.limits), created_(now), lastMessage_(now)
{
    client_.clientId = clientId;
    client_.peerAddress = std::move(peerAddress);
    // The server keeps the table of the code it hands out; a client that knows the password
    // hash derives the same one (the code travels XORed with the hash).
    BuildScrambleTable(keys_.scrambleCode, table_);
}

ServerConnection::~ServerConnection()
{
    Close();
}

void ServerConnection::Close()
{
    if (state_ == State::Closed)
        return;
    state_ = State::Closed;
    if (!opened_)
        return;
    opened_ = false;
    try {
        handler_.ConnectionClosed(client_.clientId);
    } catch (const std::exception &e) {
        log(std::string("releasing the client's objects failed: ") + e.what());
    }
}

void ServerConnection::PeerClosed(bool report)
{
    if (report && state_ != State::Closed)
        log("connection closed by the client");
    Close();
}

bool ServerConnection::CommitRead(std::size_t count, Clock::time_point now)
{
    if (state_ == State::Closed)
        return false;
    cutter_.Commit(count);
    return cutAndHandle(now);
}

bool ServerConnection::Receive(const std::uint8_t *data, std::size_t size, Clock::time_point now)
{
    while (size > 0 && state_ != State::Closed) {
        std::size_t taken = cutter_.Append(data, size);
        data += taken;
        size -= taken;
        if (!cutAndHandle(now))
            return false;
        if (taken == 0)
            return hangUp("receive buffer full");
    }
    return state_ != State::Closed;
}

bool ServerConnection::cutAndHandle(Clock::time_point now)
{
    TskCutResult result = cutter_.Cut(
        [&] { onKeepAlive(now); },
        [&](std::uint8_t *block, std::int32_t blockLen) { return onBlock(block, blockLen, now); });
    if (state_ == State::Closed)
        return false;
    switch (result) {
    case TskCutResult::Ok:
        return true;
    case TskCutResult::BadBlockLen:
        return hangUp(text("Message size %d too large.", {cutter_.BadBlockLen()}));
    case TskCutResult::Refused:
        break;
    }
    return hangUp("block refused");
}

void ServerConnection::onKeepAlive(Clock::time_point now)
{
    keepAliveCount_ = 0;
    lastMessage_ = now;
    keepAliveDue_ = true;
}

bool ServerConnection::onBlock(std::uint8_t *block, std::int32_t blockLen, Clock::time_point now)
{
    if (state_ == State::Closed)
        return false;
    keepAliveCount_ = 0;
    lastMessage_ = now;
    keepAliveDue_ = false;

    try {
        auto size = static_cast<std::size_t>(blockLen);
        ScrambleBlock(block, size, table_);
        TskMsgHeader header;
        if (!DecodeMsgHeader(block, size, header))
            return hangUp("short block");
        std::span<const std::uint8_t> part(block + skcMsgHeaderSize, size - skcMsgHeaderSize);

        if (header.MsgType != skmtRequest && !badTypeLogged_) {
            // Handled as a request all the same; logged once so a client cannot flood the log.
            badTypeLogged_ = true;
            log(text("Bad msg type %d, Clnt %d, Msg %d",
                     {header.MsgType, header.ClientID, header.MsgID}));
        }
        if (header.MsgID == sknmAttach)
            return handleAttach(header, part, now);
        // Every block after the attach is scrambled with the table both sides derived from
        // the password hash: with another hash the descrambled identifier does not match.
        if (header.ClientID != client_.clientId) {
            if (state_ == State::AwaitCheck && !knownUser_)
                return refuseLogin("login refused: unknown user " + Quoted(client_.userName), now);
            if (state_ == State::AwaitCheck)
                return refuseLogin("Hanging up due to bad client password (user " +
                                       Quoted(client_.userName) + ")",
                                   now);
            return hangUp(
                text("bad client identifier %d in message %d", {header.ClientID, header.MsgID}));
        }
        switch (state_) {
        case State::AwaitAttach:
            return hangUp(text("message %d before the login", {header.MsgID}));
        case State::AwaitCheck:
            if (header.MsgID != sknmCheckSecure)
                return hangUp(text("message %d before the login check", {header.MsgID}));
            return handleCheck(header, part, now);
        case State::Ready:
            return handleRequestPart(header, part);
        case State::Closed:
            break;
        }
        return false;
    } catch (const std::bad_alloc &) {
        return hangUp("out of memory while receiving");
    } catch (const std::exception &e) {
        return hangUp(std::string("failure while receiving: ") + e.what());
    }
}

bool ServerConnection::handleAttach(const TskMsgHeader &header, std::span<const std::uint8_t> part,
                                    Clock::time_point now)
{
    if (state_ != State::AwaitAttach || heldAttach_)
        return hangUp("second login on one connection");
    if (settings_.connectionSlots)
        settings_.connectionSlots->Attached(client_.clientId);
    // The attach request is small and always travels in one block.
    bool whole = header.FirstPart && header.TotalLen >= 0 &&
                 static_cast<std::size_t>(header.TotalLen) == part.size();
    AttachDecision decision =
        DecideAttach(whole ? part : std::span<const std::uint8_t>(), settings_.login,
                     client_.clientId, keys_.scrambleCode, keys_.decoyHash);
    if (decision.errorCode == 0 && hooks_) {
        int refuse = hooks_->refuseLogins.load();
        while (refuse > 0 && !hooks_->refuseLogins.compare_exchange_weak(refuse, refuse - 1)) {
        }
        if (refuse > 0) {
            decision.errorCode = kUnknownUserOrPassword;
            decision.body.clear();
        }
    }
    if (decision.errorCode == 0 && settings_.connectionSlots &&
        !settings_.connectionSlots->HasRoomForLogin()) {
        decision.errorCode = kTooManyConnections;
        decision.body.clear();
    }
    client_.userName = decision.userName;

    // After failed logins from this address or as this user the answer waits (the connection
    // thread goes on serving the socket meanwhile), or is refused at once when the turns of
    // those guessed at are taken too far ahead: its password is not tried then.
    attachDue_ = now;
    if (settings_.throttle) {
        const LoginThrottle::Admission admission =
            settings_.throttle->Admit(HostOf(client_.peerAddress), client_.userName, now);
        if (admission.refused && decision.errorCode == 0) {
            decision.errorCode = kTooManyConnections;
            decision.body.clear();
        }
        attachDue_ += admission.delay;
    }
    heldAttach_ = HeldAttach{header.RequestID, header.ClientID, std::move(decision)};
    return attachDue_ > now || answerAttach();
}

bool ServerConnection::answerAttach()
{
    HeldAttach held = std::move(*heldAttach_);
    heldAttach_.reset();
    // The reply carries the identifier the client used so far; it is never scrambled.
    TskResult code = held.decision.errorCode;
    Reply reply{code, std::move(held.decision.body), 0};
    if (!sendReply(sknmAttach, held.requestId, held.headerClientId, reply))
        return false;
    if (code != 0)
        return hangUp(text("login of user %s refused with %d", {Quoted(client_.userName), code}));
    knownUser_ = held.decision.knownUser;
    state_ = State::AwaitCheck;
    return true;
}

bool ServerConnection::refuseLogin(const std::string &why, Clock::time_point now)
{
    if (settings_.throttle)
        settings_.throttle->Failed(HostOf(client_.peerAddress), client_.userName, now);
    return hangUp(why);
}

bool ServerConnection::handleCheck(const TskMsgHeader &header, std::span<const std::uint8_t>,
                                   Clock::time_point now)
{
    // The identifier matched, so the client knows the hash it was given for; for an unknown
    // user that was a decoy, and the login is refused all the same.
    if (!knownUser_)
        return refuseLogin("login refused: unknown user " + Quoted(client_.userName), now);
    if (settings_.connectionSlots && !settings_.connectionSlots->LogIn(client_.clientId))
        return hangUp("login of user " + Quoted(client_.userName) +
                      " refused: every connection slot is taken");
    state_ = State::Ready;
    opened_ = true;
    if (settings_.throttle)
        settings_.throttle->Succeeded(HostOf(client_.peerAddress), client_.userName, now);
    try {
        handler_.ConnectionOpened(client_);
    } catch (const std::exception &e) {
        return hangUp(std::string("the client could not be registered: ") + e.what());
    }
    log("user " + Quoted(client_.userName) + " logged in");
    return sendReply(sknmCheckSecure, header.RequestID, client_.clientId, Reply{});
}

bool ServerConnection::handleRequestPart(const TskMsgHeader &header,
                                         std::span<const std::uint8_t> part)
{
    RequestAssembler::Message message;
    switch (assembler_.Add(header, part, message)) {
    case RequestAssembler::Outcome::Pending:
    case RequestAssembler::Outcome::Dropped:
        return true;
    case RequestAssembler::Outcome::Complete:
        return dispatch(message);
    case RequestAssembler::Outcome::TooLarge:
        log(text("message %d of %d bytes refused", {header.MsgID, header.TotalLen}));
        return sendReply(message.msgId, message.requestId, client_.clientId,
                         Reply{kRequestMalformed, {}, 0});
    case RequestAssembler::Outcome::Malformed:
        return hangUp(text("malformed block: message %d, length %d, part of %d bytes",
                           {header.MsgID, header.TotalLen, static_cast<int>(part.size())}));
    case RequestAssembler::Outcome::Overloaded:
        return hangUp("too many unfinished requests");
    case RequestAssembler::Outcome::NoMemory:
        log(text("message %d of %d bytes refused: the server holds as much of unfinished "
                 "requests as it may",
                 {message.msgId, header.TotalLen}));
        return sendReply(message.msgId, message.requestId, client_.clientId,
                         Reply{kOutOfMemory, {}, 0});
    }
    return false;
}

bool ServerConnection::dispatch(RequestAssembler::Message &message)
{
    ++requestCount_;
    if (hooks_) {
        if (hooks_->onRequest)
            hooks_->onRequest(client_.clientId, message.msgId, message.body);
        int after = hooks_->hangUpAfterRequests.load();
        if (after > 0 && requestCount_ >= after)
            return hangUp(text("hanging up at request %d (test)", {requestCount_}));
    }
    if (message.msgId == sknmClientDetach)
        return hangUp("client detached");
    if (message.msgId == sknmCheckSecure) // a repeated check: the login stands
        return sendReply(message.msgId, message.requestId, client_.clientId, Reply{});
    if (message.msgId == sknmWireAdditions)
        return sendReply(message.msgId, message.requestId, client_.clientId,
                         AnswerWireAdditions(client_, message.body,
                                             !settings_.grantWireAdditions ||
                                                 (hooks_ && hooks_->refuseWireAdditions.load())));

    Reply reply;
    {
        // While the request runs, the client hears now and then that the server works on it,
        // so that a long one (a commit, a large batch) is not taken for a silent server.
        WorkNotices::Scope working(
            noticeWriter_ ? settings_.workNotices : nullptr, message.timeout,
            [this, blocks = (client_.wireAdditions & skwaWorkNotices) != 0, msgId = message.msgId,
             requestId = message.requestId] { sendNotice(blocks, msgId, requestId); });
        try {
            if (!hooks_ || !forcedFailure(message.msgId, reply))
                reply = handler_.Handle(client_, IncomingRequest{message.msgId, message.requestId,
                                                                 message.timeout, message.body});
        } catch (const EskException &e) {
            reply = Reply{e.ErrorCode() != 0 ? e.ErrorCode() : kInternalFailure, {}, 0};
            log(text("message %d failed: %s", {message.msgId, std::string(e.Message())}));
        } catch (const std::bad_alloc &) {
            reply = Reply{kOutOfMemory, {}, 0};
            log(text("message %d failed: out of memory", {message.msgId}));
        } catch (const std::exception &e) {
            reply = Reply{kInternalFailure, {}, 0};
            log(text("message %d failed: %s", {message.msgId, std::string(e.what())}));
        }
        if (hooks_) {
            // Read again while it runs, so that a test can cut a long delay short.
            const Clock::time_point delayed = Clock::now();
            while (Clock::now() - delayed < std::chrono::milliseconds(hooks_->replyDelayMs.load()))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::uint32_t replyId = reply.msgId != 0 ? reply.msgId : message.msgId;
    if (hooks_) {
        std::uint32_t cut = hooks_->hangUpAfterHandling.load();
        if (cut != 0 && cut == message.msgId &&
            hooks_->hangUpAfterHandling.compare_exchange_strong(cut, 0))
            return hangUp(
                text("hanging up after message %d instead of answering (test)", {message.msgId}));
        if (hooks_->dropReplies.load())
            return true;
        if (hooks_->wrongReplyMsgId.load())
            ++replyId;
    }
    reply.msgId = replyId;
    return sendReply(replyId, message.requestId, client_.clientId, reply);
}

bool ServerConnection::forcedFailure(std::uint32_t msgId, Reply &reply)
{
    if (msgId != hooks_->failMessage.load())
        return false;
    int count = hooks_->failCount.load();
    while (count > 0 && !hooks_->failCount.compare_exchange_weak(count, count - 1)) {
    }
    if (count <= 0)
        return false;
    reply = Reply{hooks_->failResult.load(), {}, 0};
    return true;
}

bool ServerConnection::sendReply(std::uint32_t msgId, std::uint32_t requestId,
                                 std::uint32_t headerClientId, const Reply &reply)
{
    const Reply *toSend = &reply;
    Reply tooLarge;
    if (reply.body.size() > kMaxReplySize) {
        log(text("reply to message %d too large (%d MiB)",
                 {msgId, static_cast<int>(reply.body.size() >> 20)}));
        tooLarge.errorCode = kInternalFailure;
        toSend = &tooLarge;
    }
    TskMsgHeader header;
    header.MsgID = msgId;
    header.ClientID = headerClientId;
    header.RequestID = requestId;
    header.ErrorCode = toSend->errorCode;
    header.Timeout = 0;
    header.MsgType = skmtReply;
    auto dataLen = static_cast<std::int32_t>(toSend->body.size());
    // All blocks of the reply are built back to back and go out in one write.
    std::size_t wireSize = MessageWireSize(dataLen, skcMaxWinsockMsgSize);
    if (sendBuffer_.size() < wireSize)
        sendBuffer_.resize(wireSize);
    std::size_t built = BuildMessage(header, toSend->body.data(), dataLen, skcMaxWinsockMsgSize,
                                     sendBuffer_.data(), &table_);
    bool sent = built == wireSize && write(sendBuffer_.data(), built);
    // A buffer left by one huge reply is not kept for the life of the connection.
    if (sendBuffer_.size() > (1u << 20))
        std::vector<std::uint8_t>().swap(sendBuffer_);
    return sent || hangUp(text("reply to message %d could not be sent", {msgId}));
}

bool ServerConnection::Tick(Clock::time_point now)
{
    if (state_ == State::Closed)
        return false;
    using std::chrono::milliseconds;
    if (!Due(now))
        return false;
    if (state_ == State::Ready) {
        try {
            handler_.Idle(client_.clientId, now);
        } catch (const std::exception &e) {
            log(std::string("idle work failed: ") + e.what());
        }
    }
    if (settings_.login.keepAliveRetries > keepAliveCount_) {
        bool due = keepAliveDue_;
        keepAliveDue_ = false;
        if (!due && now - lastMessage_ < milliseconds(settings_.login.lastMsgInterval))
            return true;
        std::uint8_t value[skcKeepAliveSize];
        EncodeKeepAlive(value);
        ++keepAliveCount_;
        return write(value, sizeof value) || hangUp("keep-alive could not be sent");
    }
    return hangUp(text("no answer to %d keep-alives", {keepAliveCount_}));
}

ServerConnection::Clock::time_point ServerConnection::NextDue() const
{
    if (heldAttach_)
        return attachDue_;
    if (state_ == State::AwaitAttach || state_ == State::AwaitCheck)
        return created_ + std::chrono::milliseconds(settings_.loginTimeout);
    return Clock::time_point::max();
}

bool ServerConnection::Due(Clock::time_point now)
{
    if (state_ == State::Closed)
        return false;
    if (state_ != State::Ready &&
        now - created_ >= std::chrono::milliseconds(settings_.loginTimeout))
        return hangUp(text("no login within %d ms", {settings_.loginTimeout}));
    if (heldAttach_ && now >= attachDue_)
        return answerAttach();
    return true;
}

void ServerConnection::sendNotice(bool block, std::uint32_t msgId, std::uint32_t requestId)
{
    // A client that asked for notices gets the block that names the request; any other the
    // bare keep-alive, which it takes as such.
    std::uint8_t notice[skcMsgHeaderSize];
    std::size_t size = skcKeepAliveSize;
    if (block) {
        EncodeWorkNotice(msgId, client_.clientId, requestId, notice);
        // The table is the login's, made before the first request and never changed after.
        ScrambleBlock(notice, skcMsgHeaderSize, table_);
        size = skcMsgHeaderSize;
    } else {
        EncodeKeepAlive(notice);
    }
    // A notice that cannot go is not worth a hang-up: the next one may, and a connection that
    // is really gone shows at the reply.
    (void)noticeWriter_(notice, size);
}

bool ServerConnection::write(const std::uint8_t *data, std::size_t size)
{
    return state_ != State::Closed && writer_ && writer_(data, size);
}

bool ServerConnection::hangUp(const std::string &why)
{
    if (state_ != State::Closed)
        log("hanging up: " + why);
    Close();
    return false;
}

void ServerConnection::log(const std::string &line)
{
    if (!logger_)
        return;
    std::string full = text("client %d (%s): %s", {client_.clientId, client_.peerAddress, line});
    // Before the login anyone can make a connection say something, as often as it likes.
    if (state_ != State::Ready && settings_.preLoginLog &&
        !settings_.preLoginLog->Allow(HostOf(client_.peerAddress), Clock::now(), full))
        return;
    logger_(full);
}

} // namespace sk2server

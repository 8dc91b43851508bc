// One client connection of the server, without its socket: the byte stream cut into blocks,
// descrambled and checked, the login, the keep-alive, reassembly of requests, their dispatch
// to the request handler and the replies. The socket thread feeds it; tests and the fuzzer
// drive it directly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/handshake.h"
#include "net/request_assembler.h"
#include "dispatch/request_handler.h"
#include "skllprot.h"

namespace sk2server {

class ConnectionSlots;
class LoginThrottle;
class LogLimiter;
class WorkNotices;

struct ConnectionSettings {
    // Login rules and the keep-alive settings sent to the client (and used here).
    LoginPolicy login;
    // A connection that has not logged in by then is hung up (milliseconds). Short: a client
    // logs in at once, and a connection that waits takes a place of the small budget of those
    // that have not logged in.
    std::int32_t loginTimeout = 8000;
    AssemblerLimits limits;
    // Shared by the connections of one listener; each may be null (no limit).
    // Where logged-in and waiting connections are counted; a login beyond the limit is
    // refused "Too many connections".
    ConnectionSlots *connectionSlots = nullptr;
    // Slows the logins of addresses and users with recent failures.
    LoginThrottle *throttle = nullptr;
    // Bounds the lines written, per address, by connections that have not logged in.
    LogLimiter *preLoginLog = nullptr;
    // Tells a client waiting for a long request that the server is working on it (with the
    // connection's notice writer, see ServerConnection::SetNoticeWriter); nil: nothing is sent.
    WorkNotices *workNotices = nullptr;
    // False: the request for the wire additions is answered as a server built to the protocol
    // alone answers it, and no connection gets any (sk2server --no-additions).
    bool grantWireAdditions = true;
};

// Faults a test program can inject to exercise the client's failure handling. They exist only
// in-process: no command-line option reaches them. Set them before or while the server runs.
struct TestHooks {
    std::atomic<int> refuseLogins{0};         // the next N attaches are answered 10036
    std::atomic<int> hangUpAfterRequests{0};  // > 0: hang up instead of answering request N
    // Every request takes this much longer, as a slow one would (its client hears meanwhile
    // that the server works on it); lowered while a request is delayed, its delay is cut short.
    std::atomic<int> replyDelayMs{0};
    std::atomic<bool> dropReplies{false};     // requests are handled but never answered
    std::atomic<bool> wrongReplyMsgId{false}; // replies carry another message identifier
    // The next request of this message is handled, then the connection is hung up instead of
    // answered: the client never learns the result of what was done.
    std::atomic<std::uint32_t> hangUpAfterHandling{0};
    // The next failCount requests of message failMessage are answered failResult, unhandled.
    std::atomic<std::uint32_t> failMessage{0};
    std::atomic<std::int32_t> failResult{0};
    std::atomic<int> failCount{0};
    // The request for the wire additions is answered as a server built to the protocol alone
    // answers it (an error code): the client then uses none of them.
    std::atomic<bool> refuseWireAdditions{false};
    // Called for every complete request (client, message identifier, body); set it before the
    // server starts.
    std::function<void(std::uint32_t, std::uint32_t, std::span<const std::uint8_t>)> onRequest;
};

class ServerConnection {
public:
    using Clock = std::chrono::steady_clock;
    // Sends bytes to the client, all of them; False when the client cannot be reached.
    using Writer = std::function<bool(const std::uint8_t *data, std::size_t size)>;
    using Logger = std::function<void(const std::string &line)>;

    enum class State { AwaitAttach, AwaitCheck, Ready, Closed };

    struct Keys {
        std::uint32_t scrambleCode = 0; // the connection's own code (never 0)
        std::uint32_t decoyHash = 0;    // stands in for an unknown user's hash (1..$0FFFFFFF)
    };

    ServerConnection(std::uint32_t clientId, Keys keys, std::string peerAddress,
                     const ConnectionSettings &settings, RequestHandler &handler, Writer writer,
                     Logger logger, Clock::time_point now, TestHooks *hooks = nullptr);
    // Closes the connection (see Close).
    ~ServerConnection();
    ServerConnection(const ServerConnection &) = delete;
    ServerConnection &operator=(const ServerConnection &) = delete;

    // Where the next socket read goes, and how much it may read (never 0 while open).
    std::uint8_t *ReadSpace() { return cutter_.FreeSpace(); }
    std::size_t ReadSpaceSize() const { return cutter_.FreeCount(); }
    // Count bytes were read into ReadSpace(): cuts and handles everything complete. False when
    // the connection must be hung up.
    bool CommitRead(std::size_t count, Clock::time_point now);
    // The same for bytes held elsewhere.
    bool Receive(const std::uint8_t *data, std::size_t size, Clock::time_point now);
    // The client is in the middle of sending: part of a block, or some blocks of a request,
    // are held and the rest is due. Nothing can be answered before the rest comes.
    bool AwaitsRest() const { return cutter_.FillCount() > 0 || assembler_.PendingCount() > 0; }

    // One keep-alive sweep; the caller runs it every KeepAliveInterval milliseconds. False
    // when the connection must be hung up (silent client, login not done in time).
    bool Tick(Clock::time_point now);
    std::int32_t TickInterval() const { return settings_.login.keepAliveInterval; }
    // When the connection next needs Due without any bytes arriving: a login answer held back
    // after failed logins, or the end of the time given for the login (max when nothing is due).
    Clock::time_point NextDue() const;
    // Does what NextDue announced once its time has come. False when the connection must be
    // hung up.
    bool Due(Clock::time_point now);

    // How the work notices of this connection's requests reach the client (settings'
    // WorkNotices): called on the notices' thread while a request runs, it sends the bytes it
    // is given (the notice block for a client granted skwaWorkNotices, else the bare keep-alive)
    // without waiting for the client, and never in the middle of another write. Unset: no
    // notices.
    void SetNoticeWriter(Writer writer) { noticeWriter_ = std::move(writer); }

    // Ends the connection: the handler hears of it once (if the client had logged in), and
    // nothing more is received or sent.
    void Close();
    // The client closed its end: Close, with a log line when Report is set.
    void PeerClosed(bool report);

    State GetState() const { return state_; }
    bool IsOpen() const { return state_ != State::Closed; }
    std::uint32_t ClientId() const { return client_.clientId; }
    const ClientInfo &Client() const { return client_; }
    std::int32_t KeepAliveCount() const { return keepAliveCount_; }

private:
    // Handlers of what the cutter delivers; False stops the stream.
    void onKeepAlive(Clock::time_point now);
    bool onBlock(std::uint8_t *block, std::int32_t blockLen, Clock::time_point now);
    bool cutAndHandle(Clock::time_point now);

    bool handleAttach(const TskMsgHeader &header, std::span<const std::uint8_t> part,
                      Clock::time_point now);
    bool answerAttach();
    bool handleCheck(const TskMsgHeader &header, std::span<const std::uint8_t> part,
                     Clock::time_point now);
    // A login attempt that showed a wrong password or an unknown user.
    bool refuseLogin(const std::string &why, Clock::time_point now);
    bool handleRequestPart(const TskMsgHeader &header, std::span<const std::uint8_t> part);
    bool dispatch(RequestAssembler::Message &message);

    // True with Reply set when the test hooks force this message's result.
    bool forcedFailure(std::uint32_t msgId, Reply &reply);
    // Sends a reply to a request; False when it could not be written.
    bool sendReply(std::uint32_t msgId, std::uint32_t requestId, std::uint32_t headerClientId,
                   const Reply &reply);
    bool write(const std::uint8_t *data, std::size_t size);
    // One work notice for the request of that message and identity through the notice writer
    // (on the notices' thread): the notice block when Block, else the bare keep-alive.
    void sendNotice(bool block, std::uint32_t msgId, std::uint32_t requestId);
    bool hangUp(const std::string &why);
    void log(const std::string &line);

    ClientInfo client_;
    Keys keys_;
    ConnectionSettings settings_;
    RequestHandler &handler_;
    Writer writer_;
    Writer noticeWriter_;
    Logger logger_;
    TestHooks *hooks_;

    State state_ = State::AwaitAttach;
    bool knownUser_ = false;
    // The attach answer, held back until AttachDue after failed logins.
    struct HeldAttach {
        std::uint32_t requestId = 0;
        std::uint32_t headerClientId = 0;
        AttachDecision decision;
    };
    std::optional<HeldAttach> heldAttach_;
    Clock::time_point attachDue_{};
    bool opened_ = false; // the handler was told of the login
    bool badTypeLogged_ = false;

    TskStreamCutter cutter_;
    TskScrambleTable table_{};
    RequestAssembler assembler_;
    std::vector<std::uint8_t> sendBuffer_;
    int requestCount_ = 0;

    Clock::time_point created_;
    Clock::time_point lastMessage_;
    std::int32_t keepAliveCount_ = 0;
    bool keepAliveDue_ = false;
};

} // namespace sk2server

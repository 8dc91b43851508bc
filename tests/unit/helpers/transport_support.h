// What the transport tests share: a listening transport that answers a few test messages, an
// event log that keeps its lines, and a pump for the test thread's own window messages.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pump_until.h"
#include "skllcomm.h"
#include "sklllgcy.h"
#include "sklllog.h"
#include "skllprot.h"
#include "skllwsck.h"
#include "skwireadd.h"
#include "win/Messages.h"

namespace transport_test {

// Messages the test listener answers (outside the server's own identifiers).
constexpr std::uint32_t kEcho = 0x0C10;    // the request's data comes back
constexpr std::uint32_t kSized = 0x0C11;   // 4-byte length N in, N pattern bytes back
constexpr std::uint32_t kSilent = 0x0C12;  // never answered
constexpr std::uint32_t kHangUp = 0x0C13;  // the listener hangs the client up instead
constexpr std::uint32_t kRefused = 0x0C14; // answered with error 8711 and the data
// Works for a while and says so: WorkRequest's layout; a signal every step, then the data back
// (or nothing).
constexpr std::uint32_t kWorking = 0x0C15;

// What the listener sends while it works on kWorking, every step.
enum class WorkSignal : std::uint8_t {
    KeepAlive,    // the bare keep-alive value
    Notice,       // a work notice for the request
    OtherNotice,  // a work notice naming another request
    OtherClient,  // a work notice naming the request's identity on another connection
    OtherMessage, // a work notice naming the request's identity with another message
};

// The body of kWorking: how long the listener works (0: until the client is gone), how often it
// signals meanwhile (milliseconds), whether it answers at the end, and how it signals.
inline std::vector<std::uint8_t> WorkRequest(std::uint32_t workMs, std::uint32_t stepMs,
                                             bool answer, WorkSignal signal)
{
    std::vector<std::uint8_t> body(10);
    std::memcpy(body.data(), &workMs, 4);
    std::memcpy(body.data() + 4, &stepMs, 4);
    body[8] = answer ? 1 : 0;
    body[9] = static_cast<std::uint8_t>(signal);
    return body;
}

constexpr TskWord32 kPasswordHash = 0x0BADC0DE;

inline std::uint8_t PatternByte(std::size_t i)
{
    return static_cast<std::uint8_t>((i * 131u + (i >> 8)) & 0xFF);
}

inline std::vector<std::uint8_t> Pattern(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = PatternByte(i);
    return bytes;
}

// Keeps every line written to it.
class CaptureLog : public TskBaseLog {
public:
    CaptureLog() : TskBaseLog(nullptr) {}

    void WriteBlock(const std::string &title, const void *, std::int32_t length) override
    {
        Add(title + " [" + std::to_string(length) + "]");
    }
    void WriteString(const std::string &text) override { Add(text); }
    void WriteFormatted(const std::string &format, std::initializer_list<FormatArg> args) override
    {
        Add(Format(format, args));
    }
    void WriteStrings(const std::vector<std::string> &lines) override
    {
        for (const std::string &line : lines)
            Add(line);
    }

    bool Contains(const std::string &text) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string &line) {
            return line.find(text) != std::string::npos;
        });
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

private:
    void Add(const std::string &line)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(line);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// What the listener does with the request for the wire additions, which a server built to the
// protocol alone does not know.
enum class AdditionsAnswer : std::uint8_t {
    Unknown, // answered as every message nobody handles is (153)
    Silent,  // never answered
    HangUp,  // the client is hung up instead
};

// Answers the test messages on the listener's thread.
class TestPlugin : public TskBaseCommandPlugin {
public:
    TestPlugin() : TskBaseCommandPlugin(nullptr) {}

    std::atomic<int> checks{0};
    std::atomic<int> handled{0};
    std::atomic<std::uint32_t> lastCheckClient{0};
    std::atomic<AdditionsAnswer> additions{AdditionsAnswer::Unknown};
    std::atomic<int> additionsAsked{0};

    bool HandleMessage(TskTransportMessage &message) override
    {
        ++handled;
        const std::uint8_t *data = message.Data.data();
        auto size = static_cast<std::int32_t>(message.Data.size());
        switch (message.MsgID) {
        case sknmCheckSecure:
            ++checks;
            lastCheckClient = message.ClientID;
            TskBaseTransport::ThreadReply(message.MsgID, 0, nullptr, 0);
            return true;
        case kEcho:
            TskBaseTransport::ThreadReply(message.MsgID, 0, data, size);
            return true;
        case kSized: {
            std::uint32_t n = 0;
            if (size >= 4)
                std::memcpy(&n, data, 4);
            std::vector<std::uint8_t> reply = Pattern(n);
            TskBaseTransport::ThreadReply(message.MsgID, 0, reply.data(),
                                          static_cast<std::int32_t>(reply.size()));
            return true;
        }
        case kSilent:
            return true;
        case sknmWireAdditions:
            ++additionsAsked;
            if (additions == AdditionsAnswer::HangUp)
                TskBaseTransport::CurrentTransport()->TerminateConnection(message.ClientID);
            return additions != AdditionsAnswer::Unknown;
        case kHangUp:
            TskBaseTransport::CurrentTransport()->TerminateConnection(message.ClientID);
            return true;
        case kRefused:
            TskBaseTransport::ThreadReply(message.MsgID, 8711, data, size);
            return true;
        case kWorking: {
            if (size < 10)
                return false;
            std::uint32_t workMs = 0;
            std::uint32_t stepMs = 0;
            std::memcpy(&workMs, data, 4);
            std::memcpy(&stepMs, data + 4, 4);
            auto *transport =
                dynamic_cast<TskLegacyTransport *>(TskBaseTransport::CurrentTransport());
            std::uint8_t signal[skcMsgHeaderSize] = {10, 0, 0, 0};
            std::int32_t signalLen = skcKeepAliveSize;
            if (data[9] != static_cast<std::uint8_t>(WorkSignal::KeepAlive)) {
                const auto kind = static_cast<WorkSignal>(data[9]);
                EncodeWorkNotice(message.MsgID + (kind == WorkSignal::OtherMessage ? 1 : 0),
                                 message.ClientID + (kind == WorkSignal::OtherClient ? 1 : 0),
                                 message.RequestID + (kind == WorkSignal::OtherNotice ? 1 : 0),
                                 signal);
                signalLen = skcMsgHeaderSize;
            }
            // Working "until the client is gone" stops at the first signal that cannot go, and
            // after a minute at the latest.
            const auto end = std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(workMs != 0 ? workMs : 60000);
            while (std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
                if (transport->ProtocolObject()->SendMsg(message.ClientID, signal, signalLen) !=
                        0 &&
                    workMs == 0)
                    return true;
            }
            if (data[8] != 0)
                TskBaseTransport::ThreadReply(message.MsgID, 0, data, size);
            return true;
        }
        default:
            return false;
        }
    }
};

// A listening transport with its command handler, plugin and attach handler.
struct TestListener {
    TskComponentPtr<TskLegacyTransport> transport;
    TskComponentPtr<TskBaseCommandHandler> handler;
    TskComponentPtr<TestPlugin> plugin;
    TskComponentPtr<CaptureLog> log;

    // What the attach handler answers.
    std::atomic<TskResult> refuseWith{0};
    std::atomic<bool> secure{true};
    std::atomic<std::uint32_t> nextClientID{7001};
    std::mutex seenMutex;
    std::vector<std::string> seenUsers;
    std::atomic<int> removed{0};

    explicit TestListener(TskProtocolType protocol)
        : transport(new TskLegacyTransport(nullptr)), handler(new TskBaseCommandHandler(nullptr)),
          plugin(new TestPlugin), log(new CaptureLog)
    {
        transport->SetProtocol(protocol);
        transport->SetMode(sktmListen);
        transport->SetCommandHandler(handler.get());
        handler->AddPlugin(plugin.get());
        transport->SetEventLog(log.get());
        transport->SetEventLogEnabled(true);
        transport->SetEventLogOptions({sktpLogErrors});
        transport->OnAddClient = [this](TskBaseTransport *, const std::string &userID, std::int32_t,
                                        std::int32_t, TskWord32 &passwordHash,
                                        std::uint32_t &clientID, std::int32_t &errorCode,
                                        bool &isSecure, std::int32_t &serverVersion) {
            {
                std::lock_guard<std::mutex> guard(seenMutex);
                seenUsers.push_back(userID);
            }
            passwordHash = kPasswordHash;
            clientID = nextClientID++;
            errorCode = refuseWith.load();
            isSecure = secure.load();
            serverVersion = 20500;
        };
        transport->OnRemoveClient = [this](TskBaseTransport *, std::uint32_t, std::int32_t &) {
            ++removed;
        };
    }
    ~TestListener()
    {
        // The transport's thread must be gone before what it calls into goes.
        transport->SetState(sksInactive);
        transport->SetCommandHandler(nullptr);
        handler->RemovePlugin(plugin.get());
    }

    std::size_t Attaches()
    {
        std::lock_guard<std::mutex> guard(seenMutex);
        return seenUsers.size();
    }

    std::string LastUser()
    {
        std::lock_guard<std::mutex> guard(seenMutex);
        return seenUsers.empty() ? std::string() : seenUsers.back();
    }
};

// Serves the calling thread's window messages for about Ms milliseconds (the transports'
// notices to their creating thread arrive this way).
inline void PumpMessagesFor(std::uint32_t ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        MSG msg;
        while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
        MsgWaitForInput(1);
    } while (std::chrono::steady_clock::now() < end);
}

using quvaro_test::PumpUntil;

struct ReplyCapture {
    bool called = false;
    std::int32_t msgID = 0;
    TskResult error = 0;
    std::int32_t len = 0;
    std::vector<std::uint8_t> data;
};

inline void CaptureReply(std::int32_t msgID, TskResult error, const std::uint8_t *data,
                         std::int32_t len, void *cookie)
{
    auto *capture = static_cast<ReplyCapture *>(cookie);
    capture->called = true;
    capture->msgID = msgID;
    capture->error = error;
    capture->len = len;
    capture->data.clear();
    if (data && len > 0)
        capture->data.assign(data, data + len);
}

inline std::int64_t MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

} // namespace transport_test

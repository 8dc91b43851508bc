// Feeds arbitrary bytes to a server connection (no socket): before the login, or after a real
// login with the input's blocks scrambled as the client would send them, so that the cutting,
// the checks, reassembly, dispatch and the replies all see hostile input. Every byte the server
// sends back must cut into keep-alives and well-formed reply blocks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/connection.h"
#include "skhash.h"
#include "net/users.h"

using namespace sk2server;

namespace {

// Echoes message $7E01 (so that replies of many blocks occur); 12289 for everything else.
class EchoHandler : public RequestHandler {
public:
    Reply Handle(const ClientInfo &, const IncomingRequest &request) override
    {
        if (request.msgId == 0x7E01)
            return Reply{0, {request.body.begin(), request.body.end()}, 0};
        if (request.msgId == 0x7E02)
            return Reply{0, std::vector<std::uint8_t>(request.body.size() * 3, 0xA5), 0};
        return Reply{12289, {}, 0};
    }
    void ConnectionOpened(const ClientInfo &) override { ++open; }
    void ConnectionClosed(std::uint32_t) override { --open; }
    int open = 0;
};

// The client's view of what the server sends: it must always cut cleanly.
struct Output {
    TskStreamCutter cutter{skcMaxWinsockMsgSize};
    TskScrambleTable table{};
    bool keyed = false;
    std::vector<std::vector<std::uint8_t>> replies; // descrambled reply blocks

    bool Feed(const std::uint8_t *data, std::size_t size)
    {
        while (size > 0) {
            std::size_t n = cutter.Append(data, size);
            if (n == 0)
                std::abort();
            data += n;
            size -= n;
            TskCutResult result =
                cutter.Cut([] {},
                           [&](std::uint8_t *block, std::int32_t len) {
                               if (keyed)
                                   ScrambleBlock(block, static_cast<std::size_t>(len), table);
                               TskMsgHeader h;
                               if (!DecodeMsgHeader(block, static_cast<std::size_t>(len), h) ||
                                   h.MsgType != skmtReply || h.TotalLen < len - skcMsgHeaderSize)
                                   std::abort();
                               replies.emplace_back(block, block + len);
                               return true;
                           });
            if (result != TskCutResult::Ok)
                std::abort();
        }
        return true;
    }
};

std::vector<std::uint8_t> request(std::uint32_t msgId, std::uint32_t clientId,
                                  const std::vector<std::uint8_t> &body,
                                  const TskScrambleTable *table)
{
    TskMsgHeader h;
    h.MsgID = msgId;
    h.ClientID = clientId;
    h.RequestID = 1;
    h.MsgType = skmtRequest;
    auto len = static_cast<std::int32_t>(body.size());
    std::vector<std::uint8_t> out(MessageWireSize(len, skcMaxWinsockMsgSize));
    BuildMessage(h, body.data(), len, skcMaxWinsockMsgSize, out.data(), table);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // Byte 0: bit 0 logs in first, bit 1 chooses the no-login mode, the rest the read size.
    bool login = data[0] & 1;
    bool noLogin = data[0] & 2;
    std::size_t chunk = 1 + (data[0] >> 2) * 97;
    ++data;
    --size;

    static const UserTable users = [] {
        UserTable table;
        char line[32];
        std::snprintf(line, sizeof line, "alice:%08X\n", ElfHash(std::string("secret")));
        std::string error;
        if (!table.Parse(line, "fuzz", error))
            std::abort();
        return table;
    }();

    ConnectionSettings settings;
    settings.login.users = &users;
    settings.login.noLogin = noLogin;
    settings.login.keepAliveRetries = 2;
    settings.login.lastMsgInterval = 10;
    settings.login.keepAliveInterval = 5;
    settings.limits.maxRequestSize = 256 * 1024;
    settings.limits.maxPendingBytes = 512 * 1024;
    EchoHandler handler;
    Output out;
    auto t = ServerConnection::Clock::time_point();
    {
        ServerConnection connection(
            9, {0xC0DE1234u, 0x0BADF00Du}, "fuzz", settings, handler,
            [&](const std::uint8_t *d, std::size_t n) { return out.Feed(d, n); }, nullptr, t);

        TskScrambleTable table{};
        bool keyed = false;
        if (login) {
            std::uint8_t attach[skcAttachRequestSize];
            EncodeAttachRequest("alice", 1000, attach);
            std::vector<std::uint8_t> a =
                request(sknmAttach, 1, std::vector<std::uint8_t>(attach, attach + 72), nullptr);
            connection.Receive(a.data(), a.size(), t);
            TskAttachReply reply;
            if (out.replies.size() != 1 ||
                !DecodeAttachReply(out.replies[0].data() + 32, out.replies[0].size() - 32, reply))
                std::abort();
            BuildScrambleTable(AttachScrambleCode(reply.ScrambleCode,
                                                  ElfHash(std::string("secret")), reply.IsSecure),
                               table);
            out.table = table;
            out.keyed = keyed = true;
            std::vector<std::uint8_t> check = request(sknmCheckSecure, 9, {}, &table);
            connection.Receive(check.data(), check.size(), t);
            if (connection.GetState() != ServerConnection::State::Ready || handler.open != 1)
                std::abort();
        }

        // The input is cut as the client's plain stream; each block is scrambled before it
        // goes in. Once the input cannot be cut, the rest goes in as it is.
        TskStreamCutter plain(skcMaxWinsockMsgSize);
        std::vector<std::uint8_t> wire;
        std::size_t at = 0;
        while (at < size && connection.IsOpen()) {
            std::size_t n = std::min(chunk, size - at);
            wire.clear();
            if (keyed && !plain.Broken()) {
                std::size_t taken = plain.Append(data + at, n);
                n = taken;
                plain.Cut(
                    [&] {
                        wire.insert(wire.end(), {10, 0, 0, 0});
                    },
                    [&](std::uint8_t *block, std::int32_t len) {
                        ScrambleBlock(block, static_cast<std::size_t>(len), table);
                        wire.insert(wire.end(), block, block + len);
                        return true;
                    });
                if (plain.Broken()) {
                    // What the plain cutter could not cut goes in raw (its buffer holds it).
                    wire.insert(wire.end(), plain.FreeSpace() - plain.FillCount(),
                                plain.FreeSpace());
                }
            } else {
                wire.assign(data + at, data + at + n);
            }
            at += n == 0 ? 1 : n;
            t += std::chrono::milliseconds(3);
            if (!wire.empty())
                connection.Receive(wire.data(), wire.size(), t);
            connection.Tick(t);
        }
    }
    if (handler.open != 0) // a client the handler heard of was never released
        std::abort();
    return 0;
}

// A second process for the single-user protocol tests. It prints "ready" once it can be found,
// then one line per event, and reads commands from its standard input. Modes:
//   listen [INTERVAL LASTMSG RETRIES]  a listening protocol that echoes every message it gets
//                                      back as a reply; commands "hangup", "malformed", "quit"
//   refuse                             a listening protocol that refuses every client
//   mute                               a bare window that accepts a client, then never answers
//   deaf                               a bare window that answers no search (as a client's)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "io/ByteReader.h"
#include "skllprot.h"
#include "skllprotsu.h"
#include "skunits.h"

namespace {

// The scramble code both ends use after the connect, as an attach would give them.
constexpr std::uint32_t kSharedCode = 0x5EED1234u;

void Say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A command line from standard input, if one is waiting.
bool ReadCommand(std::string &command)
{
    static std::string buffer;
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
        char chunk[256];
        ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) {
            command = "quit";
            return true;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    auto newline = buffer.find('\n');
    if (newline == std::string::npos)
        return false;
    command = buffer.substr(0, newline);
    buffer.erase(0, newline + 1);
    return true;
}

std::vector<std::uint8_t> AttachBlock(const std::vector<std::uint8_t> &data)
{
    std::vector<std::uint8_t> block(32 + data.size(), 0);
    StoreLE32(block.data(), sknmAttach);
    StoreLE32(block.data() + 4, static_cast<std::uint32_t>(block.size()));
    StoreLE32(block.data() + 8, static_cast<std::uint32_t>(data.size()));
    block[28] = 1;
    block[29] = 1;
    block[31] = 2;
    std::memcpy(block.data() + 32, data.data(), data.size());
    return block;
}

void SendRaw(HWND from, HWND to, std::uint32_t clientID, std::uintptr_t kind,
             const std::vector<std::uint8_t> &bytes)
{
    COPYDATASTRUCT copyData;
    copyData.dwData = kind;
    copyData.cbData = static_cast<std::uint32_t>(bytes.size());
    copyData.lpData = bytes.empty() ? nullptr : const_cast<std::uint8_t *>(bytes.data());
    LRESULT answer = 0;
    SendMessageTimeoutFrom(from, to, WM_COPYDATA, clientID, reinterpret_cast<LPARAM>(&copyData),
                           SMTO_BLOCK, 5000, &answer);
}

int Listen(bool refuse, int argc, char **argv)
{
    TskSingleUserProtocol protocol("Local", true);
    if (argc >= 5) {
        protocol.SetKeepAliveInterval(std::atoi(argv[2]));
        protocol.SetLastMsgInterval(std::atoi(argv[3]));
        protocol.SetKeepAliveRetries(std::atoi(argv[4]));
    }
    std::map<std::uint32_t, std::vector<std::uint8_t>> partial;
    protocol.OnAddClient = [&](TskBaseCommsProtocol *sender, std::uint32_t id) {
        if (refuse)
            throw EskCommsException("refused", 1);
        sender->SetScrambleCode(id, kSharedCode);
        Say("client " + std::to_string(id));
    };
    protocol.OnConnectionLost = [](TskBaseCommsProtocol *, std::uint32_t id) {
        Say("lost " + std::to_string(id));
    };
    protocol.OnHangUp = [](TskBaseCommsProtocol *, std::uint32_t id) {
        Say("hangup " + std::to_string(id));
    };
    protocol.OnMessageReceived = [&](TskBaseCommsProtocol *sender, std::uint32_t id,
                                     std::uint8_t *data, std::int32_t length) {
        TskMsgHeader header;
        if (!DecodeMsgHeader(data, static_cast<std::size_t>(length), header))
            return false;
        auto &message = partial[id];
        message.insert(message.end(), data + 32, data + length);
        if (!header.LastPart)
            return true;
        // The reply goes back while the client still waits for its last block to be taken.
        TskMsgHeader reply = header;
        reply.MsgType = skmtReply;
        reply.Timeout = 0;
        std::vector<std::uint8_t> buffer(skcMaxSUPMsgSize);
        TskResult result = SendMessageBlocks(
            reply, message.data(), static_cast<std::int32_t>(message.size()), skcMaxSUPMsgSize,
            buffer.data(), [&](const std::uint8_t *block, std::int32_t blockLen) {
                return sender->SendMsg(id, block, blockLen);
            });
        Say("echoed " + std::to_string(message.size()) + " " + std::to_string(result));
        message.clear();
        return true;
    };
    protocol.Startup();
    Say("ready " + std::to_string(protocol.NotifyWindow()));
    for (;;) {
        protocol.PumpMessages();
        std::string command;
        if (!ReadCommand(command))
            continue;
        if (command == "quit")
            break;
        for (std::int32_t i = protocol.ConnectionCount() - 1; i >= 0; --i) {
            std::uint32_t id = protocol.GetClientIDOfConnection(i);
            if (command == "hangup") {
                protocol.HangUpByClientID(id);
            } else if (command == "malformed") {
                auto connection = protocol.FindConnection(id);
                auto *window = static_cast<TskSingleUserConnection *>(connection.get());
                HWND own = protocol.NotifyWindow();
                HWND partner = window->PartnerWindow();
                std::vector<std::uint8_t> mismatch = AttachBlock(std::vector<std::uint8_t>(20, 1));
                StoreLE32(mismatch.data() + 4, 60); // BlockLen other than the payload's size
                SendRaw(own, partner, id, sksuData, std::vector<std::uint8_t>(10, 0x22));
                SendRaw(own, partner, id, sksuData, std::vector<std::uint8_t>(31, 0x22));
                SendRaw(own, partner, id, sksuData, std::vector<std::uint8_t>{11, 0, 0, 0});
                SendRaw(own, partner, id, sksuData, mismatch);
                SendRaw(own, partner, id, sksuData, {});
                SendRaw(own, partner, id, sksuData, AttachBlock({'a', 'f', 't', 'e', 'r'}));
                Say("malformed-sent");
            }
        }
    }
    protocol.Shutdown();
    return 0;
}

// A window that plays a server which accepts a client and then never answers a keep-alive;
// or, not Answering, one that takes part in window messages but is no server at all.
int Mute(bool answering)
{
    const UINT connectMessage = RegisterWindowMessage("Skerry2SingleUser");
    const UINT searchMessage = RegisterWindowMessage("Skerry2SingleUserPostMessage");
    HWND self = 0;
    self = AllocateHWnd([&](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (!answering)
            return DefWindowProc(self, message, wParam, lParam);
        if (message == searchMessage && lParam == sksuConnectAnswer) {
            PostMessageFrom(self, static_cast<HWND>(wParam), skwmSUPPartnerFound,
                            static_cast<WPARAM>(self), sksuConnectAnswer);
            return 0;
        }
        if (message == connectMessage) {
            Say("client " + std::to_string(wParam));
            return sksuConnectAnswer;
        }
        if (message == WM_COPYDATA) {
            const auto *copyData = reinterpret_cast<const COPYDATASTRUCT *>(lParam);
            if (copyData->dwData == sksuHangUp)
                Say("hangup-notice " + std::to_string(wParam));
            return 0;
        }
        return DefWindowProc(self, message, wParam, lParam);
    });
    Say("ready " + std::to_string(self));
    for (;;) {
        MSG msg;
        while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
        MsgWaitForInput(5);
        std::string command;
        if (ReadCommand(command) && command == "quit")
            break;
    }
    DeallocateHWnd(self);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    skInit();
    const std::string mode = argv[1];
    int status = 2;
    if (mode == "listen" || mode == "refuse")
        status = Listen(mode == "refuse", argc, argv);
    else if (mode == "mute" || mode == "deaf")
        status = Mute(mode == "mute");
    skFinish();
    return status;
}

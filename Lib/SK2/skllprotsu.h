// The single-user protocol: a client and a server on one machine find each other through
// registered window messages and exchange every block as a WM_COPYDATA between hidden windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skllprotbase.h"

// Handshake value: lParam of the partner search and of its answer, and the answer expected to
// the connect message.
inline constexpr LPARAM sksuConnectAnswer = 0x4631;
// dwData of a WM_COPYDATA carrying one block, and of one announcing a hang-up.
inline constexpr std::uintptr_t sksuData = 0x4632;
inline constexpr std::uintptr_t sksuHangUp = 0x4633;
// Posted by a server back to the searching client: wParam = the server's window.
inline constexpr UINT skwmSUPPartnerFound = 0x13F9;
// Repeat interval of the partner search and time-out of each WM_COPYDATA send.
inline constexpr UINT skcSUPSendTimeout = 1000;

class TskSingleUserProtocol;

// A window-to-window connection. Only the partner window recorded for it may send it blocks or
// hang it up.
class TskSingleUserConnection : public TskConnection {
public:
    TskSingleUserConnection(TskSingleUserProtocol *owner, HWND partnerWindow, HWND ownWindow,
                            std::uint32_t clientID = 0);
    ~TskSingleUserConnection() override;

    HWND PartnerWindow() const { return partner_.load(); }
    void SetPartnerWindow(HWND window) { partner_.store(window); }
    HWND OwnWindow() const { return own_; }

    enum class SendOutcome {
        Sent,        // the partner took the block
        Unconfirmed, // no confirmation in time: the partner may still take it, so it is never
                     // sent again (that could run a request twice)
        PartnerGone, // the partner window no longer exists: the block was not delivered
        Closed,      // the connection was hung up meanwhile
    };
    // Sends a scrambled copy of the block under the connection's client identifier, or under
    // ShownID when it is not 0; Error gets the system's error of a failed send.
    SendOutcome SendBlock(const std::uint8_t *data, std::int32_t length, std::uint32_t &error,
                          std::uint32_t shownID = 0);

protected:
    std::uint64_t IndexKey() const override { return partner_.load(); }
    // A connection hung up on this side tells its partner.
    void Close() override;

private:
    std::atomic<HWND> partner_;
    HWND own_;
    // Blocks go through the send buffer one at a time. The connection's padlock is not held
    // while a send waits, so the reply it may bring in can be read on the protocol's thread.
    TskPadlock sendLock_;
    std::unique_ptr<std::uint8_t[]> sendBuffer_;
};

class TskSingleUserProtocol : public TskBaseCommsProtocol {
public:
    TskSingleUserProtocol(std::string_view name, bool isServer);
    ~TskSingleUserProtocol() override;

    static std::string ProtocolName() { return "Single User (SK)"; }
    static bool Supported() { return true; }
    static TskCommsProtocolClass Class();
    std::string GetProtocolName() const override { return ProtocolName(); }

    // Searches a server and connects to it within Timeout (the address is not used).
    TskResult ConnectToAddress(std::string_view address, std::int32_t timeout,
                               std::uint32_t &clientID) override;
    // Always the single entry "Local server".
    void GetServerNames(std::vector<std::string> *list, std::int32_t timeout) override;
    void Listen() override {}
    TskResult SendMsg(std::uint32_t clientID, const void *data, std::int32_t length) override;
    // The block names its connection in the message itself (wParam): there ShownID goes.
    TskResult SendMsgAs(std::uint32_t clientID, std::uint32_t shownID, const void *data,
                        std::int32_t length) override;
    void ReceiveDatagrams() override { receivingDatagrams_.store(true); }
    void StopReceivingDatagrams() override { receivingDatagrams_.store(false); }
    void SendDatagram(std::string_view, const void *, std::int32_t) override {}
    bool ReceivingDatagrams() const { return receivingDatagrams_.load(); }

    UINT ConnectMessage() const { return connectMessage_; }
    UINT PartnerSearchMessage() const { return searchMessage_; }

    // Listeners of this process whose window answers partner searches.
    static std::int32_t ListenersInProcess();

protected:
    void InternalStartup() override;
    void InternalShutdown() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    // The partner that found and accepted this client within Timeout, or 0. Found gets the
    // window that answered the search even when it then refused the connect.
    HWND SearchPartner(std::uint32_t clientID, std::int32_t timeout, HWND &found);
    bool AcceptClient(std::uint32_t clientID, HWND partner);
    void ReceiveCopyData(std::uint32_t clientID, const COPYDATASTRUCT *copyData,
                         const MessageOrigin &origin);

    UINT connectMessage_;
    UINT searchMessage_;
    std::atomic<HWND> foundPartner_{0};
    std::atomic<bool> receivingDatagrams_{false};
    bool countedListener_ = false;
    // Received blocks are copied here before they are descrambled; a block may arrive while an
    // earlier one is still being handled (a handler's send serves incoming messages).
    std::vector<std::unique_ptr<std::uint8_t[]>> receiveBuffers_;
    std::size_t receiveDepth_ = 0;
};

// The Skerry client configuration: the protocol and the server a client uses when it leaves
// them to the configuration. Only read, never written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The protocol of a transport or a client: one of the three, or the one the configuration
// names.
enum TskProtocolType : std::uint8_t { ptSingleUser, ptTCPIP, ptIPXSPX, ptRegistry };

// The configuration's key under HKEY_LOCAL_MACHINE: the client's registry root followed by
// "\Client Configuration".
std::string ClientConfigKey();

// The configured protocol: one of ptTCPIP, ptIPXSPX and ptSingleUser, and its name as read.
struct TskClientProtocol {
    TskProtocolType Protocol = ptSingleUser;
    std::string Name = "Single User";
};

// Reads the value "Protocol" again at every call. "TCP/IP", "IPX/SPX" and "Single User" are
// recognised in any letter case (the name keeps the case it was written in); a missing key or
// value, or any other text, gives the single-user protocol named "Single User".
TskClientProtocol ReadClientProtocol();
// Reads the value "ServerName" again at every call, cut to 63 characters; empty by default.
std::string ReadClientServerName();

// "TCP/IP", "IPX/SPX" or "Single User" for the three protocols; empty for any other value.
std::string ProtocolNameOf(TskProtocolType protocol);
// The protocol a name stands for, with the same case-blind comparison as ReadClientProtocol, so
// that a transport and a client reading one configuration always agree; any other text gives
// ptSingleUser.
TskProtocolType ProtocolTypeFromName(std::string_view name);

// The abstract event log a loggable component writes to, and the transports' log options.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "skllbase.h"
#include "vcl/SysUtils.h"
#include "win/Sync.h"

// Which lines a transport writes to its log.
enum TskTransportLogOption : std::uint8_t { sktpLogErrors, sktpLogRequests, sktpLogReplies };

// A set of TskTransportLogOption (empty by default).
class TskTransportLogOptions {
public:
    TskTransportLogOptions() = default;
    TskTransportLogOptions(std::initializer_list<TskTransportLogOption> options)
    {
        for (auto option : options)
            Include(option);
    }

    bool Contains(TskTransportLogOption option) const { return (bits_ >> option) & 1u; }
    void Include(TskTransportLogOption option)
    {
        bits_ = static_cast<std::uint8_t>(bits_ | (1u << option));
    }
    void Exclude(TskTransportLogOption option)
    {
        bits_ = static_cast<std::uint8_t>(bits_ & ~(1u << option));
    }
    bool IsEmpty() const { return bits_ == 0; }
    bool operator==(const TskTransportLogOptions &other) const { return bits_ == other.bits_; }

private:
    std::uint8_t bits_ = 0;
};

// An event log. The client defines no concrete log, so nothing is written unless an
// application supplies one.
class TskBaseLog : public TskComponent {
public:
    explicit TskBaseLog(TskComponent *owner);

    bool Enabled() const;
    virtual void SetEnabled(bool value);
    std::string FileName() const;
    virtual void SetFileName(const std::string &value);

    // A titled block of bytes.
    virtual void WriteBlock(const std::string &title, const void *data, std::int32_t length) = 0;
    virtual void WriteString(const std::string &text) = 0;
    virtual void WriteFormatted(const std::string &format,
                                std::initializer_list<FormatArg> args) = 0;
    virtual void WriteStrings(const std::vector<std::string> &lines) = 0;

protected:
    // Guards Enabled and FileName; it always locks (see TskPadlock).
    mutable win::CriticalSection lock_;

private:
    bool enabled_ = false;
    std::string fileName_;
};

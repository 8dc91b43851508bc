// The Skerry client's exception family and the routines that raise from a string table.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "vcl/SysUtils.h"

using TskResult = std::int32_t;

class TskStringResource;

// The tables this unit opens (nil before skInit and after skFinish).
extern TskStringResource *SK_GENERAL_STRINGS;
extern TskStringResource *SK_BDE_ERROR_STRINGS;
// Texts of Windows Sockets error numbers, opened with the sockets binding's start-up.
extern TskStringResource *SK_WINSOCK_ERROR_STRINGS;
// State-component and transport-mode errors, opened with the component unit's start-up.
extern TskStringResource *SK_SERVER_CMP_STRINGS;

// Raised by the string-table reader itself.
class EskStringResourceError : public Exception {
public:
    using Exception::Exception;
};

// An exception that carries a result code.
class EskException : public Exception {
public:
    EskException(std::string message, TskResult errorCode)
        : Exception(std::move(message)), errorCode_(errorCode) {}

    TskResult ErrorCode() const { return errorCode_; }

private:
    TskResult errorCode_;
};

class EskCommsException : public EskException {
public:
    using EskException::EskException;
};

class EskWinsockException : public EskCommsException {
public:
    using EskCommsException::EskCommsException;
};

class EskServerException : public EskException {
public:
    using EskException::EskException;
};

class EskClientException : public EskException {
public:
    using EskException::EskException;
};

// Text of Code in Table formatted with Args (CreateFromTable), or the bare text with its
// placeholders left as they stand (CreateFromTableNoArgs).
std::string TableMessage(const TskStringResource *table, TskResult code,
                         std::initializer_list<FormatArg> args);
std::string TableMessageNoArgs(const TskStringResource *table, TskResult code);

template <class E>
E CreateFromTable(const TskStringResource *table, TskResult code,
                  std::initializer_list<FormatArg> args)
{
    return E(TableMessage(table, code, args), code);
}

template <class E>
E CreateFromTableNoArgs(const TskStringResource *table, TskResult code)
{
    return E(TableMessageNoArgs(table, code), code);
}

template <class E>
[[noreturn]] void RaiseTableError(const TskStringResource *table, TskResult code,
                                  std::initializer_list<FormatArg> args)
{
    throw CreateFromTable<E>(table, code, args);
}

template <class E>
[[noreturn]] void RaiseTableErrorNoArgs(const TskStringResource *table, TskResult code)
{
    throw CreateFromTableNoArgs<E>(table, code);
}

// Raised by state components and transports: "Skerry: %s [$%x/%d]" with the text of its code in
// SK_SERVER_CMP_STRINGS.
class EskServerComponentError : public Exception {
public:
    EskServerComponentError(std::string message, TskResult errorCode)
        : Exception(std::move(message)), errorCode_(errorCode) {}

    static EskServerComponentError CreateForResult(TskResult code);

    TskResult ErrorCode() const { return errorCode_; }

private:
    TskResult errorCode_;
};

[[noreturn]] void RaiseComponentError(TskResult code);

// Category of a result code: (Code and $FFFF) shr 8.
inline int ErrorCategory(TskResult code)
{
    return static_cast<int>((static_cast<std::uint32_t>(code) & 0xFFFFu) >> 8);
}

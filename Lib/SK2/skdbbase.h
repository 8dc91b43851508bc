// Base of the data-access components: their exception EskDatabaseError, its message forms and
// the raise routines that turn result codes into it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "skllexcp.h"
#include "vcl/SysUtils.h"

// Texts of the data-access components (54528 to 54587); nil before skInit and after skFinish.
extern TskStringResource *SK_DATASET_ERROR_STRINGS;

// Anything that can name itself in an error message: a component with a Name and a class name.
template <class T>
concept TskNamedObject = requires(T &obj) {
    std::string(obj.Name());
    std::string(obj.ClassName());
};

// How an object is named in an error message: its Name, "<unnamed %s instance>" with its class
// name when the Name is empty, "<nil pointer>" for no object (Name nil).
std::string ObjectErrorName(const std::string *name, std::string_view className);

template <TskNamedObject T> std::string ObjectErrorName(T *obj)
{
    if (obj == nullptr)
        return ObjectErrorName(nullptr, {});
    std::string name(obj->Name());
    std::string className(obj->ClassName());
    return ObjectErrorName(&name, className);
}

class EskDatabaseError : public EDatabaseError {
public:
    EskDatabaseError(std::string message, TskResult errorCode)
        : EDatabaseError(std::move(message)), errorCode_(errorCode)
    {
    }

    // "Skerry: %s [no error code]" with Msg; ErrorCode 0.
    static EskDatabaseError CreateNoCode(std::string_view msg);
    // "Skerry: %s [$%x/%d]" with the text of Code; the second argument is ignored.
    static EskDatabaseError CreateForResult(TskResult code, std::int32_t reserved = 0);
    // "Skerry: %s: %s [no error code]" with the object's name and Msg; ErrorCode = Code.
    // The object is given by its Name (nil for no object) and class name.
    static EskDatabaseError CreateForObject(const std::string *name, std::string_view className,
                                            TskResult code, std::string_view msg);
    // "Skerry: %s: %s [$%x/%d]" with the object's name, the text of Code formatted with Args,
    // and Code.
    static EskDatabaseError CreateForObjectFmt(const std::string *name, std::string_view className,
                                               TskResult code,
                                               std::initializer_list<FormatArg> args);

    template <TskNamedObject T>
    static EskDatabaseError CreateForObject(T *obj, TskResult code, std::string_view msg)
    {
        return withObjectName(ObjectErrorName(obj), code, msg);
    }
    template <TskNamedObject T>
    static EskDatabaseError CreateForObjectFmt(T *obj, TskResult code,
                                               std::initializer_list<FormatArg> args)
    {
        return withObjectNameFmt(ObjectErrorName(obj), code, args);
    }

    TskResult ErrorCode() const { return errorCode_; }
    // The text of ErrorCode, at most 127 characters: 54528-54783 from SK_DATASET_ERROR_STRINGS,
    // 256-511 from SK_GENERAL_STRINGS, any other code from SK_BDE_ERROR_STRINGS. Never fails.
    std::string GetErrorText() const;

private:
    static EskDatabaseError withObjectName(const std::string &objectName, TskResult code,
                                           std::string_view msg);
    static EskDatabaseError withObjectNameFmt(const std::string &objectName, TskResult code,
                                              std::initializer_list<FormatArg> args);

    TskResult errorCode_;
};

// The text of a BDE-style Code from SK_BDE_ERROR_STRINGS into Buffer (cut to 127 characters,
// NUL-terminated); returns 0.
TskResult GetBDEErrorText(TskResult code, char (&buffer)[128]);

// Nothing for 0; otherwise RaiseResultError(Result).
void Check(TskResult result);
[[noreturn]] void RaiseResultError(TskResult code);

// EskDatabaseError.CreateForObject with the text of Code in SK_DATASET_ERROR_STRINGS.
[[noreturn]] void RaiseObjectError(const std::string *name, std::string_view className,
                                   TskResult code);
[[noreturn]] void RaiseObjectErrorFmt(const std::string *name, std::string_view className,
                                      TskResult code, std::initializer_list<FormatArg> args);

// The text of Code in SK_DATASET_ERROR_STRINGS.
std::string DatasetErrorText(TskResult code);

template <TskNamedObject T> [[noreturn]] void RaiseObjectError(T *obj, TskResult code)
{
    throw EskDatabaseError::CreateForObject(obj, code, DatasetErrorText(code));
}

template <TskNamedObject T>
[[noreturn]] void RaiseObjectErrorFmt(T *obj, TskResult code,
                                      std::initializer_list<FormatArg> args)
{
    throw EskDatabaseError::CreateForObjectFmt(obj, code, args);
}

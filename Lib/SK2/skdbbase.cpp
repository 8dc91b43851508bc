// The data-access components' exception and raise routines.
#include "skdbbase.h"

#include "sksrmgr.h"

TskStringResource *SK_DATASET_ERROR_STRINGS = nullptr;

namespace {

constexpr TskResult kNoCodeFormat = 54528;       // "Skerry: %s [no error code]"
constexpr TskResult kResultFormat = 54529;       // "Skerry: %s [$%x/%d]"
constexpr TskResult kNilName = 54530;            // "<nil pointer>"
constexpr TskResult kUnnamedFormat = 54531;      // "<unnamed %s instance>"
constexpr TskResult kObjectFormat = 54532;       // "Skerry: %s: %s [no error code]"
constexpr TskResult kObjectResultFormat = 54581; // "Skerry: %s: %s [$%x/%d]"

constexpr std::size_t kErrorTextBuffer = 128;

std::string text(const TskStringResource *table, TskResult code)
{
    return table != nullptr ? table->GetString(code) : std::string();
}

// GetStringZ into a 128-byte buffer. A message is being built for another failure, so a table
// that cannot be read gives an empty text rather than hiding that failure.
void errorTextZ(const TskStringResource *table, TskResult code, char *buffer)
{
    buffer[0] = '\0';
    if (table == nullptr)
        return;
    try {
        table->GetStringZ(code, buffer, kErrorTextBuffer);
    } catch (const EskStringResourceError &) {
        buffer[0] = '\0';
    }
}

} // namespace

std::string ObjectErrorName(const std::string *name, std::string_view className)
{
    if (name == nullptr)
        return text(SK_DATASET_ERROR_STRINGS, kNilName);
    if (name->empty())
        return Format(text(SK_DATASET_ERROR_STRINGS, kUnnamedFormat), {className});
    return *name;
}

std::string DatasetErrorText(TskResult code)
{
    return text(SK_DATASET_ERROR_STRINGS, code);
}

EskDatabaseError EskDatabaseError::CreateNoCode(std::string_view msg)
{
    return EskDatabaseError(Format(text(SK_DATASET_ERROR_STRINGS, kNoCodeFormat), {msg}), 0);
}

EskDatabaseError EskDatabaseError::CreateForResult(TskResult code, std::int32_t /*reserved*/)
{
    EskDatabaseError error(std::string(), code);
    error.SetMessage(
        Format(text(SK_DATASET_ERROR_STRINGS, kResultFormat), {error.GetErrorText(), code, code}));
    return error;
}

EskDatabaseError EskDatabaseError::CreateForObject(const std::string *name,
                                                   std::string_view className, TskResult code,
                                                   std::string_view msg)
{
    return withObjectName(ObjectErrorName(name, className), code, msg);
}

EskDatabaseError EskDatabaseError::CreateForObjectFmt(const std::string *name,
                                                      std::string_view className, TskResult code,
                                                      std::initializer_list<FormatArg> args)
{
    return withObjectNameFmt(ObjectErrorName(name, className), code, args);
}

EskDatabaseError EskDatabaseError::withObjectName(const std::string &objectName, TskResult code,
                                                  std::string_view msg)
{
    return EskDatabaseError(
        Format(text(SK_DATASET_ERROR_STRINGS, kObjectFormat), {objectName, msg}), code);
}

EskDatabaseError EskDatabaseError::withObjectNameFmt(const std::string &objectName, TskResult code,
                                                     std::initializer_list<FormatArg> args)
{
    EskDatabaseError error(std::string(), code);
    std::string detail = Format(error.GetErrorText(), args);
    error.SetMessage(Format(text(SK_DATASET_ERROR_STRINGS, kObjectResultFormat),
                            {objectName, detail, code, code}));
    return error;
}

std::string EskDatabaseError::GetErrorText() const
{
    char buffer[kErrorTextBuffer];
    if (errorCode_ >= 54528 && errorCode_ <= 54783)
        errorTextZ(SK_DATASET_ERROR_STRINGS, errorCode_, buffer);
    else if (errorCode_ >= 256 && errorCode_ <= 511)
        errorTextZ(SK_GENERAL_STRINGS, errorCode_, buffer);
    else
        GetBDEErrorText(errorCode_, buffer);
    return buffer;
}

TskResult GetBDEErrorText(TskResult code, char (&buffer)[128])
{
    errorTextZ(SK_BDE_ERROR_STRINGS, code, buffer);
    return 0;
}

void Check(TskResult result)
{
    if (result != 0)
        RaiseResultError(result);
}

void RaiseResultError(TskResult code)
{
    throw EskDatabaseError::CreateForResult(code, 0);
}

void RaiseObjectError(const std::string *name, std::string_view className, TskResult code)
{
    throw EskDatabaseError::CreateForObject(name, className, code, DatasetErrorText(code));
}

void RaiseObjectErrorFmt(const std::string *name, std::string_view className, TskResult code,
                         std::initializer_list<FormatArg> args)
{
    throw EskDatabaseError::CreateForObjectFmt(name, className, code, args);
}

// The Skerry client's exceptions raised from string tables.
#include "skllexcp.h"

#include "sksrmgr.h"

TskStringResource *SK_GENERAL_STRINGS = nullptr;
TskStringResource *SK_BDE_ERROR_STRINGS = nullptr;
TskStringResource *SK_WINSOCK_ERROR_STRINGS = nullptr;
TskStringResource *SK_SERVER_CMP_STRINGS = nullptr;

namespace {

// The text of Code in Table; a table that is not open (before start-up) has no texts.
std::string tableText(const TskStringResource *table, TskResult code)
{
    return table != nullptr ? table->GetString(code) : std::string();
}

} // namespace

std::string TableMessage(const TskStringResource *table, TskResult code,
                         std::initializer_list<FormatArg> args)
{
    return Format(tableText(table, code), args);
}

std::string TableMessageNoArgs(const TskStringResource *table, TskResult code)
{
    return tableText(table, code);
}

EskServerComponentError EskServerComponentError::CreateForResult(TskResult code)
{
    std::string text = tableText(SK_SERVER_CMP_STRINGS, code);
    return EskServerComponentError(
        Format(tableText(SK_SERVER_CMP_STRINGS, 1281), {text, code, code}), code);
}

void RaiseComponentError(TskResult code)
{
    throw EskServerComponentError::CreateForResult(code);
}

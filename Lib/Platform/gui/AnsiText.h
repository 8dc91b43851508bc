// The edge between the system's ANSI (Windows-1252) strings and Qt's QString.
#pragma once

#include <string>
#include <string_view>

#include <QString>

QString QStringFromAnsi(std::string_view text);
// Characters the code page cannot show become '?'.
std::string QStringToAnsi(const QString &text);

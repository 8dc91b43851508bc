// The edge between the system's ANSI (Windows-1252) strings and Qt's QString.
#pragma once

#include <string>
#include <string_view>

#include <QString>

class TField;

QString QStringFromAnsi(std::string_view text);
// Characters the code page cannot show become '?'.
std::string QStringToAnsi(const QString &text);
// Text the user gave for Field, in the code page. A character the code page cannot hold raises
// EDatabaseError naming the field and the character: a value is never stored with '?' in its
// place.
std::string FieldTextToAnsi(const QString &text, const TField &field);

// Memo text as the system keeps it in fields and files: ANSI lines, each ended by CR LF. Reading
// takes CR LF, LF or CR as a line end, and a line end at the very end adds no empty line; the
// result has '\n' between lines.
QString AnsiLinesToText(std::string_view bytes);
// Text's lines ('\n' between them), each followed by CR LF. Empty text gives no bytes.
std::string TextToAnsiLines(const QString &text);

// Rich text of formatted-memo fields and the rich-text editor: our own RTF reader and writer over
// QTextDocument, and plain text for content that is not RTF.
#pragma once

#include <string>
#include <string_view>

#include <QString>

#include "vcl/SysUtils.h"

class QTextDocument;

class ERichTextError : public Exception {
public:
    using Exception::Exception;
};

// Groups nested deeper than this are refused.
constexpr int kMaxRtfDepth = 2000;

// Whether Bytes are RTF: "{\rtf" after optional white space.
bool IsRtf(std::string_view bytes);

// Replaces Doc's content with Rtf. Unknown control words and unknown or ignorable destinations
// are skipped; data that stops inside a group (truncated or unbalanced) gives what was read so
// far. Raises ERichTextError only for data that is not RTF or nests too deeply.
void ReadRtf(std::string_view rtf, QTextDocument &doc);
// Doc as RTF (7-bit text; Windows-1252 escapes, \u for the rest): paragraphs with alignment,
// indents, spacing, tab stops and bullet or numbered lists; runs with font, size, bold, italic,
// underline, strike-out, colour and highlight.
std::string WriteRtf(const QTextDocument &doc);

// Doc's text with '\n' between paragraphs and at line breaks, every other character as it stands
// (QTextDocument::toPlainText would turn no-break spaces into spaces).
QString PlainText(const QTextDocument &doc);

// Content of a field or file: RTF when it is RTF, else plain ANSI text with CR LF, LF or CR line
// ends.
void LoadRichText(std::string_view bytes, QTextDocument &doc);
void LoadRichTextFromFile(const QString &path, QTextDocument &doc);
void SaveRichTextToFile(const QTextDocument &doc, const QString &path);

// Rich text of formatted-memo fields and the rich-text editor: our own RTF reader and writer over
// QTextDocument, and plain text for content that is not RTF.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <QString>
#include <QStringList>

#include "vcl/SysUtils.h"

class QPainter;
class QRectF;
class QTextBlock;
class QTextDocument;

class ERichTextError : public Exception {
public:
    using Exception::Exception;
};

// Groups nested deeper than this are refused.
constexpr int kMaxRtfDepth = 2000;

// Whether Bytes are RTF: "{\rtf" after an optional UTF-8 byte-order mark and white space.
bool IsRtf(std::string_view bytes);

// Replaces Doc's content with Rtf: text in the document's code page (\ansicpg) or in each font's
// character set, paragraphs, lists (numbered or bulleted, from the list table or paragraph
// numbering), tables, pictures (kept byte for byte) and links. Unknown control words and unknown
// or ignorable destinations are skipped; data that stops inside a group (truncated or
// unbalanced) gives what was read so far. Returns what the document held that Doc cannot keep
// (such as "footnotes", or "hidden text", which is left out rather than shown), so that writing
// Doc back would drop it; empty when nothing is lost.
// Raises ERichTextError for data that is not RTF, nests too deeply, or has text in a code page
// that cannot be converted here.
QStringList ReadRtf(std::string_view rtf, QTextDocument &doc);
// Doc as RTF, 7-bit: paragraphs with alignment, indents, spacing, tab stops, lists and page
// breaks; runs with font, size, bold, italic, underline, strike-out, super- and subscript,
// capitals, colour, highlight and link, each run with the whole of its format; tables (with
// merged and shaded cells) and pictures. Text is written for the code page Doc was read in
// (Windows-1252 otherwise): a character of that code page as its bytes, every other one as \u
// with its code page bytes (or '?') for readers without Unicode, so nothing is lost either way.
std::string WriteRtf(const QTextDocument &doc);

// The code page Doc's text was read in, which WriteRtf writes for; Windows-1252 unless set.
int RichTextCodePage(const QTextDocument &doc);

// The question put before a document that lost part of its content (Dropped, as ReadRtf returns
// it) is stored: "This document holds ..., which the editor cannot keep ...".
QString RichTextLossQuestion(const QStringList &dropped);

// The number Block's list shows for it, with the text before and after it, as the author's list
// numbers it (from its start, which Qt's own lists cannot); empty for bullets and other text.
QString ListItemText(const QTextBlock &block);
// Draws the numbers of Doc's lists that Qt cannot number (those that start elsewhere than 1) in
// Area of the document, with Painter placed at the document's origin. A view of the document
// calls it after the document is drawn.
void DrawListNumbers(QPainter &painter, const QTextDocument &doc, const QRectF &area);
// Whether Doc has lists whose numbers DrawListNumbers draws.
bool HasListNumbersToDraw(const QTextDocument &doc);

// Doc's text with '\n' between paragraphs and at line breaks, every other character as it stands
// (QTextDocument::toPlainText would turn no-break spaces into spaces).
QString PlainText(const QTextDocument &doc);

// Content of a field: RTF when it is RTF, else plain ANSI text with CR LF, LF or CR line ends.
// Returns what ReadRtf returns (nothing for plain text).
QStringList LoadRichText(std::string_view bytes, QTextDocument &doc);
// A file's bytes as the content of a formatted-memo field: RTF as it is, other text as
// TextFileToAnsi reads it (Path names the file in its errors).
std::string RichTextFileContent(std::span<const std::uint8_t> bytes, const QString &path);
QStringList LoadRichTextFromFile(const QString &path, QTextDocument &doc);
void SaveRichTextToFile(const QTextDocument &doc, const QString &path);

// The layout file: UTF-8 text, one item per line, CR LF line ends (LF read too).
//
//   QuvaroReport 1                              first line: the format and its version
//   # a comment                                 comments and empty lines are skipped
//   Report title="Customers"
//   Page paper=A4 orientation=portrait left=15 top=12 right=15 bottom=12
//   Band kind=MasterData name=Rows height=6 dataset=Customers
//     Text name=Company x=0 y=0 width=60 height=6 text="[Customers.\"Company\"]" bold=yes
//
// Each item is a keyword and attributes name=value; a value is a bare word or a double-quoted
// string with the escapes \" \\ \n \r \t. Objects (Text, Line, Rectangle, Picture, CheckBox)
// belong to the band above them. Lengths are millimetres with at most three decimals, colours
// #RRGGBB, switches yes or no; an attribute left out has its default, and the writer leaves out
// every default, so a file written here reads back to the same layout and writes the same bytes.
#pragma once

#include <string>
#include <string_view>

#include <QString>

#include "report/ReportModel.h"

// The version this program writes; files of a later version are refused.
constexpr int kLayoutFormatVersion = 1;
// Files larger than this are refused unread.
constexpr std::size_t kMaxLayoutFileBytes = 4u << 20;

// Parses and validates a layout. Anything that is not a whole, valid layout of a known version
// (another program's file, a truncated or damaged one) raises EReportError saying which line
// and why; nothing is read beyond Bytes.
TfrLayout ReadLayout(std::string_view bytes);
std::string WriteLayout(const TfrLayout &layout);

// The file's layout; a missing or unreadable file raises EReportError too.
TfrLayout LoadLayoutFile(const QString &path);
// Validates first; writes through a temporary file so a failure leaves the old file whole.
void SaveLayoutFile(const TfrLayout &layout, const QString &path);

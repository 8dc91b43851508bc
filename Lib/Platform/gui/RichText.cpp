// RTF reader and writer.
//
// Reading: a lexer cuts the bytes into group braces, control words (letters, an optional signed
// number, an optional space delimiter), control symbols, \'hh escapes and runs of text. Every
// group saves the character, paragraph and destination state and its '}' restores them. Text
// bytes are converted in the code page of their font's character set (else the document's) as
// whole runs, since a double-byte character may come as two escapes. Text of a paragraph
// collects as runs of equal character state; at \par the paragraph becomes one block of the
// document (or of the current table cell) with the paragraph state in effect at that moment.
// Table rows collect until a paragraph outside the table comes, and then become one table.
//
// Writing walks the document's frames: blocks as paragraphs separated by \par, tables as rows
// of cells. Pictures read from RTF keep their bytes in the document (a user resource under the
// picture's name) and are written back as they came.
#include "RichText.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include <memory>
#include <optional>
#include <set>
#include <span>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QUrl>
#include <QVariantMap>

#include "AnsiText.h"
#include "BmpImage.h"
#include "FileIo.h"
#include "JpegImage.h"
#include "win/CodePage.h"
#include "win/CodePages.h"

namespace {

// ---- Lexer ----

enum class TokenKind { End, GroupOpen, GroupClose, ControlWord, ControlSymbol, Hex, Text };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string_view word; // control word name, or the text run
    bool hasParam = false;
    int param = 0;
    char symbol = 0;
    std::uint8_t byte = 0;
};

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Never reads outside its view.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    Token Next()
    {
        while (pos_ < text_.size() && (text_[pos_] == '\r' || text_[pos_] == '\n'))
            ++pos_;
        Token token;
        if (pos_ >= text_.size())
            return token;
        char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            token.kind = TokenKind::GroupOpen;
        } else if (c == '}') {
            ++pos_;
            token.kind = TokenKind::GroupClose;
        } else if (c == '\\') {
            ++pos_;
            readControl(token);
        } else {
            std::size_t start = pos_;
            while (pos_ < text_.size() && text_[pos_] != '\\' && text_[pos_] != '{' &&
                   text_[pos_] != '}' && text_[pos_] != '\r' && text_[pos_] != '\n')
                ++pos_;
            token.kind = TokenKind::Text;
            token.word = text_.substr(start, pos_ - start);
        }
        return token;
    }

    // Binary data after \binN: taken whole, or to the end of what there is.
    std::string_view TakeBytes(std::size_t count)
    {
        std::string_view bytes = text_.substr(pos_, std::min(count, text_.size() - pos_));
        pos_ += bytes.size();
        return bytes;
    }

private:
    void readControl(Token &token)
    {
        if (pos_ >= text_.size()) {
            token.kind = TokenKind::End; // a lone backslash at the very end
            return;
        }
        char c = text_[pos_];
        if (isLetter(c)) {
            std::size_t start = pos_;
            while (pos_ < text_.size() && isLetter(text_[pos_]))
                ++pos_;
            token.kind = TokenKind::ControlWord;
            token.word = text_.substr(start, std::min<std::size_t>(pos_ - start, 32));
            bool negative = false;
            if (pos_ < text_.size() && text_[pos_] == '-' && pos_ + 1 < text_.size() &&
                isDigit(text_[pos_ + 1])) {
                negative = true;
                ++pos_;
            }
            if (pos_ < text_.size() && isDigit(text_[pos_])) {
                std::int64_t value = 0;
                while (pos_ < text_.size() && isDigit(text_[pos_])) {
                    value = std::min<std::int64_t>(value * 10 + (text_[pos_] - '0'), INT32_MAX);
                    ++pos_;
                }
                token.hasParam = true;
                token.param = static_cast<int>(negative ? -value : value);
            }
            if (pos_ < text_.size() && text_[pos_] == ' ')
                ++pos_; // the delimiter belongs to the control word
            return;
        }
        if (c == '\'') {
            ++pos_;
            int high = pos_ < text_.size() ? hexValue(text_[pos_]) : -1;
            int low = pos_ + 1 < text_.size() ? hexValue(text_[pos_ + 1]) : -1;
            if (high < 0 || low < 0) {
                token.kind = TokenKind::ControlSymbol; // a broken escape: nothing to show
                token.symbol = '\'';
                return;
            }
            pos_ += 2;
            token.kind = TokenKind::Hex;
            token.byte = static_cast<std::uint8_t>(high * 16 + low);
            return;
        }
        ++pos_;
        token.kind = TokenKind::ControlSymbol;
        // A backslash before a line end is a paragraph mark.
        token.symbol = (c == '\r' || c == '\n') ? '\n' : c;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// ---- Reader state ----

enum class ListKind { None, Bullet, Decimal, LowerAlpha, UpperAlpha, LowerRoman, UpperRoman };

// Upr: an ANSI alternative whose \*\ud subgroup holds the same content in Unicode; only that
// subgroup is read. ListLevel: old-style paragraph numbering (\pn). ListTable, ListOverrideTable
// and LevelText: the list table and what paragraphs' \ls numbers refer to. FieldInstruction: a
// field's code, whose result follows. Picture: a picture's properties and data.
enum class Destination {
    Text,
    FontTable,
    ColourTable,
    ListLevel,
    ListLevelText,
    Upr,
    Skip,
    ListTable,
    ListOverrideTable,
    LevelText,
    FieldInstruction,
    Picture,
};

constexpr int kDefaultHalfPoints = 24;
constexpr int kMaxHalfPoints = 3276;
constexpr int kMaxTwips = 31680;        // 22 inches
constexpr double kTwipsPerPixel = 15.0; // 1440 per inch at 96 pixels per inch
// Word processors allow no more tab stops in a paragraph; more would only cost copies per group.
constexpr std::size_t kMaxTabStops = 64;
// Word processors allow no more cells in a table row.
constexpr std::size_t kMaxCells = 63;
// The width of a table cell whose row gives it none: an inch.
constexpr int kDefaultCellTwips = 1440;
constexpr int kMaxListLevels = 9;
// Character sets whose bytes are read as Windows-1252 whatever the document's code page: the
// symbol set, whose glyphs have no code page.
constexpr int kSymbolCharset = 2;

// Properties a list format keeps for the writer that Qt's list format has no field for.
constexpr int kListStartProperty = QTextFormat::UserProperty + 1;
constexpr int kListLevelProperty = QTextFormat::UserProperty + 2;
// The style of a list whose numbers Qt does not draw (see listFormat).
constexpr int kListStyleProperty = QTextFormat::UserProperty + 3;
// Marks the empty block Qt keeps before a table that begins a document (see Reader::finishTable).
constexpr int kBeforeTableProperty = QTextFormat::UserProperty + 4;
// The dynamic property of a document that holds its code page.
constexpr const char *kCodePageProperty = "quvaroRtfCodePage";
// Tracked changes are not kept: deleted text is left out (it is no longer the author's text),
// inserted text is kept as ordinary text.
constexpr const char *kTrackedChanges =
    "tracked changes (deleted text is left out, inserted text kept as text)";
// Resource names of pictures read from RTF; their original bytes stay under the same name as a
// user resource.
constexpr const char *kPictureScheme = "rtfpicture";

enum class Raise { None, Super, Sub };

// What a run's format holds that the editor shows only in part or not at all, each named in what
// the reader reports lost when text carries it.
enum Reduced : unsigned {
    kUnderlineStyle = 1, // an underline style the editor shows as the nearest it has
    kDoubleStrike = 2,   // shown struck through once
    kOutline = 4,
    kShadow = 8,
    kEmboss = 16,
    kEngrave = 32,
    kRevised = 64, // a tracked insertion or change of format: kept as it now stands
};

const char *reducedName(unsigned flag)
{
    switch (flag) {
    case kUnderlineStyle:
        return "underline styles other than single, dotted, dashed and wavy";
    case kDoubleStrike:
        return "double strike-through";
    case kOutline:
        return "outlined text";
    case kShadow:
        return "shadowed text";
    case kEmboss:
        return "embossed text";
    case kEngrave:
        return "engraved text";
    default:
        return kTrackedChanges;
    }
}

struct CharState {
    int font = -1; // -1: the default font
    int halfPoints = kDefaultHalfPoints;
    bool bold = false;
    bool italic = false;
    QTextCharFormat::UnderlineStyle underline = QTextCharFormat::NoUnderline;
    bool strike = false;
    Raise raise = Raise::None; // \super, \sub
    int offset = 0;            // \up, \dn: half-points above the baseline (below when negative)
    int spacing = 0;           // \expndtw: twips between characters
    int scale = 100;           // \charscalex: width in percent
    bool caps = false;         // \caps: shown in capitals, kept as typed
    bool smallCaps = false;    // \scaps
    bool hidden = false;       // \v: text a reader does not show
    bool deleted = false;      // \deleted: text a tracked change took out
    unsigned reduced = 0;      // Reduced flags
    int colour = 0;            // 0: automatic
    int highlight = 0;
    int link = 0; // index + 1 into the links read, 0: none

    bool operator==(const CharState &) const = default;
};

// How a list level numbers its items: "(" + number + ")" from 5 on, or a bullet.
struct LevelDef {
    ListKind kind = ListKind::Bullet;
    int start = 1;
    QString prefix;
    QString suffix = QStringLiteral(".");

    bool operator==(const LevelDef &) const = default;
};

struct ParaState {
    Qt::Alignment alignment = Qt::AlignLeft;
    int leftIndent = 0;
    int rightIndent = 0;
    int firstIndent = 0;
    int spaceBefore = 0;
    int spaceAfter = 0;
    int lineSpacing = 0;       // \sl: 0 single; else twips, at least (exactly when negative)
    bool lineMultiple = false; // \slmult1: \sl in 240ths of a single line
    bool rightToLeft = false;  // \rtlpar
    bool newPage = false;      // \pagebb: the paragraph starts a page
    bool border = false;       // \brdrt, \box ...: not shown, named as lost
    bool shading = false;      // \shading, \cbpat: not shown, named as lost
    LevelDef list{ListKind::None, 1, {}, QStringLiteral(".")}; // old-style numbering (\pn)
    int listOverride = 0;               // \ls: an entry of the list override table
    int listLevel = 0;                  // \ilvl
    bool inTable = false;               // \intbl
    int nesting = 1;                    // \itap: 2 and more is a table inside a table cell
    std::vector<QTextOption::Tab> tabs; // positions in twips
};

struct GroupState {
    CharState chr;
    ParaState para;
    Destination dest = Destination::Text;
    Destination uprOuter = Destination::Text; // where an \upr group's \ud content goes
    int unicodeSkip = 1;
    int field = 0; // the field whose parts this group holds, 0: none
};

// A picture read from \pict: what the writer needs to write it again byte for byte.
struct PictureRun {
    QString kind;  // the control word naming the data's format, with its parameter
    int width = 0; // \picw, \pich: the picture's own size
    int height = 0;
    int goalWidth = 0; // \picwgoal, \pichgoal: the size to show in twips
    int goalHeight = 0;
    int scaleX = 100;
    int scaleY = 100;
    QByteArray data;
};

struct TextRun {
    QString text;
    CharState chr;
    std::shared_ptr<PictureRun> picture; // instead of text
};

struct Paragraph {
    ParaState para;
    CharState mark; // the paragraph mark's character state
    std::vector<TextRun> runs;
};

struct CellDef {
    int right = 0; // \cellx
    bool mergeFirst = false;
    bool mergeNext = false; // \clmrg: joined to the cell on its left
    bool verticalFirst = false;
    bool verticalNext = false; // \clvmrg: joined to the cell above
    bool border = false;
    int shading = 0; // \clcbpat: the colour of the cell's background, 0: none
};

struct Cell {
    std::vector<Paragraph> paragraphs;
};

struct Row {
    std::vector<Cell> cells;
    std::vector<CellDef> defs;
};

struct ListDef {
    int id = 0;
    std::vector<LevelDef> levels;
};

// Where a picture's original bytes are kept: resources are found by name alone, and the
// picture's own name gives the image shown.
QUrl originalUrl(const QString &pictureName)
{
    return QUrl(pictureName + QStringLiteral("?original"));
}

int clampTwips(int value)
{
    return std::clamp(value, -kMaxTwips, kMaxTwips);
}

// What a destination the reader skips held, when that is content the document loses; empty for
// destinations that hold nothing a reader of the document sees (document information, styles,
// themes, revision tables and the like).
QString lostContent(std::string_view word)
{
    struct Lost {
        std::string_view word;
        const char *what;
    };
    static constexpr Lost lost[] = {
        {"header", "headers and footers"},  {"headerf", "headers and footers"},
        {"headerl", "headers and footers"}, {"headerr", "headers and footers"},
        {"footer", "headers and footers"},  {"footerf", "headers and footers"},
        {"footerl", "headers and footers"}, {"footerr", "headers and footers"},
        {"footnote", "footnotes"},          {"annotation", "comments"},
        {"objdata", "embedded objects"},    {"shpinst", "drawing objects"},
        {"do", "drawing objects"},          {"oldcprops", kTrackedChanges},
        {"oldpprops", kTrackedChanges},     {"oldsprops", kTrackedChanges},
        {"oldtprops", kTrackedChanges},
    };
    for (const Lost &l : lost)
        if (l.word == word)
            return QString::fromLatin1(l.what);
    return {};
}

// Destinations whose content is not document text.
bool isSkippedDestination(std::string_view word)
{
    static constexpr std::string_view skipped =
        " aftncn aftnsep aftnsepc annotation atnauthor atnid atrfend atrfstart background "
        "bkmkend bkmkstart blipuid colorschememapping datastore do docvar falt fchars "
        "filetbl fontemb fontfile footer footerf footerl footerr footnote ftncn "
        "ftnsep ftnsepc generator header headerf headerl headerr info latentstyles "
        "lchars listpicture listtext mmathPr nonesttables nonshppict objclass "
        "objdata panose passwordhash pgdsctbl picprop pntext protusertbl revtbl "
        "rsidtbl rxe shpinst stylesheet tc template themedata txe userprops "
        "wgrffmtfilter xe xmlnstbl ";
    std::string key = std::string(" ") + std::string(word) + " ";
    return skipped.find(key) != std::string_view::npos;
}

// \ul and its styles: the style shown, and whether that is the style itself (double, thick and
// words-only underlines show as the nearest style the editor has).
struct UnderlineWord {
    std::string_view word;
    QTextCharFormat::UnderlineStyle style;
    bool kept;
};

const UnderlineWord *underlineWord(std::string_view word)
{
    using F = QTextCharFormat;
    static constexpr UnderlineWord words[] = {
        {"ul", F::SingleUnderline, true},       {"uld", F::DotLine, true},
        {"uldash", F::DashUnderline, true},     {"uldashd", F::DashDotLine, true},
        {"uldashdd", F::DashDotDotLine, true},  {"ulwave", F::WaveUnderline, true},
        {"uldb", F::SingleUnderline, false},    {"ulhwave", F::WaveUnderline, false},
        {"ulldash", F::DashUnderline, false},   {"ulth", F::SingleUnderline, false},
        {"ulthd", F::DotLine, false},           {"ulthdash", F::DashUnderline, false},
        {"ulthdashd", F::DashDotLine, false},   {"ulthdashdd", F::DashDotDotLine, false},
        {"ulthldash", F::DashUnderline, false}, {"ululdbwave", F::WaveUnderline, false},
        {"ulw", F::SingleUnderline, false},
    };
    for (const UnderlineWord &u : words)
        if (u.word == word)
            return &u;
    return nullptr;
}

QChar specialCharacter(std::string_view word)
{
    struct Special {
        std::string_view word;
        char16_t code;
    };
    static constexpr Special specials[] = {
        {"lquote", 0x2018},  {"rquote", 0x2019},  {"ldblquote", 0x201C}, {"rdblquote", 0x201D},
        {"bullet", 0x2022},  {"endash", 0x2013},  {"emdash", 0x2014},    {"enspace", 0x2002},
        {"emspace", 0x2003}, {"qmspace", 0x2005}, {"tab", u'\t'},        {"line", 0x2028},
        {"nestcell", u'\t'},
    };
    for (const Special &s : specials)
        if (s.word == word)
            return QChar(s.code);
    return QChar();
}

// The code page of a font's character set (\fcharset); 0 for the document's own code page.
int charsetCodePage(int charset)
{
    struct Charset {
        int charset;
        int codePage;
    };
    static constexpr Charset charsets[] = {
        {0, 0},      {1, 0},      {kSymbolCharset, kAnsiCodePage},
        {77, 10000}, {128, 932},  {129, 949},
        {130, 1361}, {134, 936},  {136, 950},
        {161, 1253}, {162, 1254}, {163, 1258},
        {177, 1255}, {178, 1256}, {186, 1257},
        {204, 1251}, {222, 874},  {238, 1250},
        {254, 437},
    };
    for (const Charset &c : charsets)
        if (c.charset == charset)
            return c.codePage;
    return -charset - 1; // a character set of no known code page: refused if its text is read
}

// The list number formats of the list table (\levelnfc).
ListKind numberFormatKind(int format)
{
    switch (format) {
    case 1:
        return ListKind::UpperRoman;
    case 2:
        return ListKind::LowerRoman;
    case 3:
        return ListKind::UpperAlpha;
    case 4:
        return ListKind::LowerAlpha;
    case 23:
        return ListKind::Bullet;
    case 255:
        return ListKind::None;
    default:
        return ListKind::Decimal; // decimal and the many forms of it (ordinals, leading zero...)
    }
}

QTextListFormat::Style listStyle(ListKind kind)
{
    switch (kind) {
    case ListKind::Decimal:
        return QTextListFormat::ListDecimal;
    case ListKind::LowerAlpha:
        return QTextListFormat::ListLowerAlpha;
    case ListKind::UpperAlpha:
        return QTextListFormat::ListUpperAlpha;
    case ListKind::LowerRoman:
        return QTextListFormat::ListLowerRoman;
    case ListKind::UpperRoman:
        return QTextListFormat::ListUpperRoman;
    default:
        return QTextListFormat::ListDisc;
    }
}

QTextListFormat::Style listStyleOf(const QTextListFormat &format)
{
    return format.hasProperty(kListStyleProperty)
               ? static_cast<QTextListFormat::Style>(format.intProperty(kListStyleProperty))
               : format.style();
}

// N as a list of Style numbers it: letters go on as "aa" after "z", roman numerals stop at 3999.
QString listNumber(int n, QTextListFormat::Style style)
{
    switch (style) {
    case QTextListFormat::ListLowerAlpha:
    case QTextListFormat::ListUpperAlpha: {
        if (n <= 0)
            break;
        QString letters;
        for (int rest = n; rest > 0; rest = (rest - 1) / 26)
            letters.prepend(QChar(u'a' + (rest - 1) % 26));
        return style == QTextListFormat::ListUpperAlpha ? letters.toUpper() : letters;
    }
    case QTextListFormat::ListLowerRoman:
    case QTextListFormat::ListUpperRoman: {
        if (n <= 0 || n > 3999)
            break;
        static constexpr std::pair<int, const char *> numerals[] = {
            {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
            {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"},
        };
        QString roman;
        int rest = n;
        for (const auto &[value, text] : numerals)
            for (; rest >= value; rest -= value)
                roman += QLatin1String(text);
        return style == QTextListFormat::ListUpperRoman ? roman.toUpper() : roman;
    }
    default:
        break;
    }
    return QString::number(n);
}

// A picture's display: the decoded image, or for data that cannot be shown here (metafiles,
// unknown formats, damage) a small grey frame, drawn at the picture's size.
QImage pictureImage(const PictureRun &picture, QSize size)
{
    QImage image;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t *>(picture.data.data()),
                                        static_cast<std::size_t>(picture.data.size()));
    try {
        if (picture.kind == QLatin1String("pngblip")) {
            QImage png;
            if (png.loadFromData(picture.data, "PNG"))
                image = png;
        } else if (picture.kind.startsWith(QLatin1String("dibitmap"))) {
            // A bitmap without its file header: the header's 14 bytes are put back in front.
            std::vector<std::uint8_t> file = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            file.insert(file.end(), bytes.begin(), bytes.end());
            image = DecodeBmp(file);
        } else if (picture.kind == QLatin1String("jpegblip")) {
            image = DecodeJpeg(bytes);
        }
    } catch (const EInvalidGraphic &) {
        image = QImage();
    }
    if (!image.isNull())
        return image;
    // The image format's size scales the frame to the picture's, so the frame itself stays
    // small however large a picture claims to be.
    QSize shown = size.isEmpty() ? QSize(32, 32) : size.boundedTo(QSize(32, 32));
    QImage frame(shown.expandedTo(QSize(2, 2)), QImage::Format_RGB32);
    frame.fill(QColor(240, 240, 240));
    QPainter painter(&frame);
    painter.setPen(QColor(160, 160, 160));
    painter.drawRect(frame.rect().adjusted(0, 0, -1, -1));
    return frame;
}

class Reader {
public:
    Reader(std::string_view rtf, QTextDocument &doc, bool utf8Text)
        : lexer_(rtf), doc_(doc), cursor_(&doc), utf8Text_(utf8Text)
    {
    }

    QStringList Read()
    {
        doc_.clear();
        cursor_ = QTextCursor(&doc_);
        // The outer group's brace opens the document; everything up to its close is read.
        Token first = lexer_.Next();
        if (first.kind != TokenKind::GroupOpen)
            throw ERichTextError("The data is not rich text (RTF)");
        int depth = 1;
        for (;;) {
            Token token = lexer_.Next();
            if (token.kind == TokenKind::End)
                break;
            if (token.kind == TokenKind::GroupOpen) {
                if (++depth > kMaxRtfDepth)
                    throw ERichTextError("The rich text's groups are nested too deeply");
                flushText();
                openGroup();
                continue;
            }
            if (token.kind == TokenKind::GroupClose) {
                flushText();
                if (--depth == 0)
                    break;
                closeGroup();
                continue;
            }
            handle(token);
        }
        flushText();
        // After a table's last row the paragraph state may still say "in a table": an empty
        // paragraph there is the one that follows the table.
        if (cur_.para.inTable && runs_.empty() && row_.cells.empty() && cell_.paragraphs.empty())
            cur_.para.inTable = false;
        // Nor is the empty paragraph after the last mark an item of the list before it, unless it
        // names its list itself.
        if (runs_.empty() && !listSinceMark_) {
            cur_.para.list.kind = ListKind::None;
            cur_.para.listOverride = 0;
        }
        // Nor does it start a page of its own.
        if (runs_.empty()) {
            cur_.para.newPage = false;
            newPageNext_ = false;
        }
        finishParagraph();
        finishTable();
        doc_.setProperty(kCodePageProperty, documentCodePage_);
        QStringList lost(lost_.begin(), lost_.end());
        return lost;
    }

private:
    // -- groups --

    void openGroup()
    {
        skipCount_ = 0;
        stack_.push_back(cur_);
        atGroupStart_ = true;
        starred_ = false;
    }

    void closeGroup()
    {
        skipCount_ = 0;
        if (cur_.dest == Destination::FontTable)
            commitFont();
        Destination closing = cur_.dest;
        GroupState inner = cur_;
        cur_ = stack_.back();
        stack_.pop_back();
        // A list-level description applies to the paragraph that holds it.
        if (closing == Destination::ListLevel && cur_.dest == Destination::Text) {
            cur_.para.list = pendingList_;
            listSinceMark_ = true;
        }
        if (closing == Destination::ListLevelText && inner.dest != cur_.dest)
            (listTextAfter_ ? pendingList_.suffix : pendingList_.prefix) = listText_;
        if (closing == Destination::LevelText && inner.dest != cur_.dest)
            commitLevelText();
        if (closing == Destination::Picture && cur_.dest == Destination::Text && picture_) {
            if (cur_.chr.hidden) {
                lost_.insert(QStringLiteral("hidden text"));
            } else if (cur_.chr.deleted) {
                lost_.insert(QString::fromLatin1(kTrackedChanges));
            } else {
                noteReduced(cur_.chr);
                runs_.push_back({QString(), cur_.chr, std::move(picture_)});
            }
        }
        if (closing == Destination::Picture)
            picture_.reset();
        atGroupStart_ = false;
        starred_ = false;
    }

    // -- tokens --

    void handle(const Token &token)
    {
        if (token.kind != TokenKind::Hex && token.kind != TokenKind::Text)
            flushText();
        if (skipCount_ > 0 && skipFallback(token))
            return;
        bool groupStart = atGroupStart_;
        atGroupStart_ = false;
        bool star = token.kind == TokenKind::ControlSymbol && token.symbol == '*';
        switch (token.kind) {
        case TokenKind::ControlWord:
            controlWord(token, groupStart);
            break;
        case TokenKind::ControlSymbol:
            controlSymbol(token.symbol, groupStart);
            break;
        case TokenKind::Hex:
            byteText(token.byte, false);
            break;
        case TokenKind::Text:
            for (char c : token.word)
                byteText(static_cast<std::uint8_t>(c), true);
            break;
        default:
            break;
        }
        if (!star)
            starred_ = false;
    }

    // After \uN the next \ucN characters stand in for readers without Unicode: a text byte, a
    // \'hh or a control word or symbol each count one. True when the whole token was dropped.
    bool skipFallback(const Token &token)
    {
        if (token.kind != TokenKind::Text) {
            --skipCount_;
            return true;
        }
        std::size_t drop =
            std::min<std::size_t>(static_cast<std::size_t>(skipCount_), token.word.size());
        skipCount_ -= static_cast<int>(drop);
        if (drop == token.word.size())
            return true;
        Token rest = token;
        rest.word = token.word.substr(drop);
        handle(rest);
        return true;
    }

    // A destination word at the start of a group (or after \*). True when it was one.
    bool destinationWord(std::string_view w)
    {
        if (w == "fonttbl") {
            cur_.dest = Destination::FontTable;
            return true;
        }
        if (w == "colortbl") {
            cur_.dest = Destination::ColourTable;
            colourComponents_ = {-1, -1, -1};
            return true;
        }
        if (w == "pn") {
            cur_.dest = Destination::ListLevel;
            pendingList_ = LevelDef();
            return true;
        }
        if ((w == "pntxta" || w == "pntxtb") && cur_.dest == Destination::ListLevel) {
            cur_.dest = Destination::ListLevelText;
            listTextAfter_ = w == "pntxta";
            listText_.clear();
            return true;
        }
        if (w == "upr") {
            cur_.uprOuter = cur_.dest;
            cur_.dest = Destination::Upr;
            return true;
        }
        if (w == "listtable") {
            cur_.dest = Destination::ListTable;
            return true;
        }
        if (w == "listoverridetable") {
            cur_.dest = Destination::ListOverrideTable;
            return true;
        }
        if (w == "field") {
            cur_.field = static_cast<int>(fieldInstructions_.size()) + 1;
            fieldInstructions_.emplace_back();
            return true;
        }
        if (w == "fldinst") {
            cur_.dest = cur_.field > 0 ? Destination::FieldInstruction : Destination::Skip;
            return true;
        }
        if (w == "fldrslt") {
            fieldResult();
            return true;
        }
        if (w == "pict") {
            cur_.dest = Destination::Picture;
            picture_ = std::make_shared<PictureRun>();
            highNibble_ = -1;
            return true;
        }
        // A picture in Word's form and the result of an embedded object: their pictures show.
        if (w == "shppict" || w == "result" || w == "shprslt")
            return true;
        if (w == "object") {
            lost_.insert(QStringLiteral("embedded objects"));
            return true;
        }
        if (w == "shp") {
            // A shape: its picture (if any) is in its result; the shape itself is lost.
            lost_.insert(QStringLiteral("drawing objects"));
            return true;
        }
        if (w == "nesttableprops") {
            cur_.dest = Destination::Skip;
            return true;
        }
        if (isSkippedDestination(w) || starred_) {
            QString what = lostContent(w);
            if (!what.isEmpty())
                lost_.insert(what);
            cur_.dest = Destination::Skip;
            return true;
        }
        return false;
    }

    void controlWord(const Token &t, bool groupStart)
    {
        std::string_view w = t.word;
        const int p = t.param;
        const bool on = !t.hasParam || p != 0;

        if (w == "bin") {
            if (t.hasParam && p > 0) {
                std::string_view bytes = lexer_.TakeBytes(static_cast<std::size_t>(p));
                if (cur_.dest == Destination::Picture && picture_)
                    picture_->data.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
            }
            return;
        }
        // Nothing inside a skipped destination counts, not even a table that looks real.
        if (cur_.dest == Destination::Skip)
            return;
        if (cur_.dest == Destination::Upr) {
            if ((groupStart || starred_) && w == "ud")
                cur_.dest = cur_.uprOuter;
            return;
        }
        // The fallback count after \u holds in every destination that takes text.
        if (w == "uc") {
            cur_.unicodeSkip = std::clamp(p, 0, 255);
            return;
        }
        if ((groupStart || starred_) && cur_.dest != Destination::ListTable &&
            cur_.dest != Destination::ListOverrideTable && cur_.dest != Destination::Picture &&
            destinationWord(w))
            return;
        switch (cur_.dest) {
        case Destination::FontTable:
            fontTableWord(w, t);
            return;
        case Destination::ColourTable: {
            int value = std::clamp(p, 0, 255);
            if (w == "red")
                colourComponents_[0] = value;
            else if (w == "green")
                colourComponents_[1] = value;
            else if (w == "blue")
                colourComponents_[2] = value;
            return;
        }
        case Destination::ListLevel:
            listLevelWord(w, t);
            return;
        case Destination::ListTable:
            listTableWord(w, t, groupStart || starred_);
            return;
        case Destination::ListOverrideTable:
            if (w == "listid")
                overrideListId_ = p;
            else if (w == "ls" && t.hasParam)
                overrides_[p] = overrideListId_;
            else if ((groupStart || starred_) && w != "listoverride")
                cur_.dest = Destination::Skip;
            return;
        case Destination::LevelText:
            if (w == "u" && t.hasParam) {
                levelText_ += QChar(static_cast<char16_t>(p < 0 ? p + 65536 : p));
                skipCount_ = cur_.unicodeSkip;
            }
            return;
        case Destination::FieldInstruction:
            if (w == "u" && t.hasParam) {
                fieldInstructions_[static_cast<std::size_t>(cur_.field - 1)] +=
                    QChar(static_cast<char16_t>(p < 0 ? p + 65536 : p));
                skipCount_ = cur_.unicodeSkip;
            }
            return;
        case Destination::Picture:
            pictureWord(w, t, groupStart || starred_);
            return;
        default:
            break;
        }
        documentWord(w, t, on);
    }

    void fontTableWord(std::string_view w, const Token &t)
    {
        if (w == "f" && t.hasParam) {
            commitFont();
            fontNumber_ = t.param;
        } else if (w == "fcharset") {
            fontCodePage_ = charsetCodePage(t.param);
        } else if (w == "cpg" && t.hasParam) {
            fontCodePage_ = t.param;
        } else if (w == "u" && t.hasParam) {
            fontNameText_ += decodeBytes(fontNameBytes_, fontTextCodePage());
            fontNameBytes_.clear();
            fontNameText_ += QChar(static_cast<char16_t>(t.param < 0 ? t.param + 65536 : t.param));
            skipCount_ = cur_.unicodeSkip;
        }
    }

    void listTableWord(std::string_view w, const Token &t, bool destination)
    {
        if (destination) {
            if (w == "list") {
                listDefs_.emplace_back();
                return;
            }
            if (w == "listlevel") {
                if (!listDefs_.empty() && listDefs_.back().levels.size() < kMaxListLevels)
                    listDefs_.back().levels.emplace_back();
                else
                    cur_.dest = Destination::Skip;
                return;
            }
            if (w == "leveltext") {
                cur_.dest = Destination::LevelText;
                levelText_.clear();
                return;
            }
            if (w != "listlevel" && w != "list") {
                cur_.dest = Destination::Skip; // names, level numbers, pictures of bullets
                return;
            }
        }
        if (listDefs_.empty())
            return;
        ListDef &list = listDefs_.back();
        if (w == "listid") {
            list.id = t.param;
            return;
        }
        if (list.levels.empty())
            return;
        LevelDef &level = list.levels.back();
        if (w == "levelnfc" || w == "levelnfcn")
            level.kind = numberFormatKind(t.param);
        else if (w == "levelstartat")
            level.start = std::clamp(t.param, 0, 32767);
    }

    // A level's text: its length, then characters in which the codes 0 to 8 stand for the
    // numbers of the levels. What stands before the first number and after the last is the
    // number's prefix and suffix.
    void commitLevelText()
    {
        if (listDefs_.empty() || listDefs_.back().levels.empty())
            return;
        LevelDef &level = listDefs_.back().levels.back();
        QString text = levelText_.mid(1);
        text.chop(text.endsWith(QLatin1Char(';')) ? 1 : 0);
        qsizetype first = -1, last = -1;
        for (qsizetype i = 0; i < text.size(); ++i)
            if (text[i].unicode() < 9) {
                if (first < 0)
                    first = i;
                last = i;
            }
        if (first < 0)
            return;
        level.prefix = text.left(first);
        level.suffix = text.mid(last + 1);
    }

    void pictureWord(std::string_view w, const Token &t, bool destination)
    {
        if (destination) {
            cur_.dest = Destination::Skip; // picture properties, the blip's identity
            return;
        }
        if (!picture_)
            return;
        PictureRun &picture = *picture_;
        const int p = t.param;
        if (w == "pngblip" || w == "jpegblip" || w == "emfblip" || w == "macpict" ||
            w == "wmetafile" || w == "dibitmap" || w == "wbitmap" || w == "pmmetafile") {
            picture.kind = QString::fromLatin1(w.data(), static_cast<qsizetype>(w.size()));
            if (t.hasParam)
                picture.kind += QString::number(p);
        } else if (w == "picw") {
            picture.width = std::clamp(p, 0, 1 << 20);
        } else if (w == "pich") {
            picture.height = std::clamp(p, 0, 1 << 20);
        } else if (w == "picwgoal") {
            picture.goalWidth = std::clamp(p, 0, kMaxTwips);
        } else if (w == "pichgoal") {
            picture.goalHeight = std::clamp(p, 0, kMaxTwips);
        } else if (w == "picscalex") {
            picture.scaleX = std::clamp(p, 1, 1000);
        } else if (w == "picscaley") {
            picture.scaleY = std::clamp(p, 1, 1000);
        }
    }

    // The start of a field's result: a link's text becomes the link.
    void fieldResult()
    {
        if (cur_.field <= 0)
            return;
        QString instruction =
            fieldInstructions_[static_cast<std::size_t>(cur_.field - 1)].trimmed();
        if (instruction.isEmpty())
            return;
        QString target = hyperlinkTarget(instruction);
        if (target.isNull()) {
            lost_.insert(QStringLiteral("fields other than links (only their text is kept)"));
            return;
        }
        if (target.isEmpty())
            return;
        links_.push_back(target);
        cur_.chr.link = static_cast<int>(links_.size());
    }

    // HYPERLINK "target" \l "place": the target, with the place after '#'; a null string for
    // any other field. In the quoted arguments "\\" stands for one backslash.
    static QString hyperlinkTarget(const QString &instruction)
    {
        if (!instruction.startsWith(QLatin1String("HYPERLINK"), Qt::CaseInsensitive))
            return QString();
        QString target;
        QString place;
        bool placeNext = false;
        qsizetype i = 9;
        while (i < instruction.size()) {
            QChar c = instruction[i];
            if (c.isSpace()) {
                ++i;
                continue;
            }
            QString argument;
            if (c == QLatin1Char('"')) {
                ++i;
                while (i < instruction.size() && instruction[i] != QLatin1Char('"')) {
                    if (instruction[i] == QLatin1Char('\\') && i + 1 < instruction.size())
                        ++i;
                    argument += instruction[i++];
                }
                ++i;
            } else {
                while (i < instruction.size() && !instruction[i].isSpace())
                    argument += instruction[i++];
                if (argument == QLatin1String("\\l")) {
                    placeNext = true;
                    continue;
                }
                if (argument.startsWith(QLatin1Char('\\')))
                    continue; // other switches: frame target, tool tip ...
            }
            if (placeNext) {
                place = argument;
                placeNext = false;
            } else if (target.isEmpty()) {
                target = argument;
            }
        }
        if (!place.isEmpty())
            target += QLatin1Char('#') + place;
        return target.isEmpty() ? QStringLiteral("") : target;
    }

    void documentWord(std::string_view w, const Token &t, bool on)
    {
        const int p = t.param;
        if (w == "par" || w == "sect" || w == "page" || w == "column") {
            // The mark of a paragraph a tracked change deleted joins it to the next.
            if (cur_.chr.deleted && w == "par") {
                lost_.insert(QString::fromLatin1(kTrackedChanges));
                return;
            }
            // A break with no text before it since the last mark (LibreOffice writes
            // "\par \column" and "\par \sect") only moves the next paragraph on: it ends no
            // empty paragraph of its own. After a page break the next paragraph starts a page.
            if (w == "par" || !runs_.empty())
                finishParagraph();
            if (w == "page")
                newPageNext_ = true;
        } else if (w == "cell") {
            finishCell();
        } else if (w == "row") {
            finishRow();
        } else if (w == "nestrow") {
            finishParagraph(); // a row of a table in a cell: its cells are shown as tab stops
        } else if (w == "trowd") {
            cellDefs_.clear();
            nextCell_ = CellDef();
        } else if (w == "cellx") {
            nextCell_.right = clampTwips(p);
            if (cellDefs_.size() < kMaxCells)
                cellDefs_.push_back(nextCell_);
            nextCell_ = CellDef();
        } else if (w == "clmgf") {
            nextCell_.mergeFirst = true;
        } else if (w == "clmrg") {
            nextCell_.mergeNext = true;
        } else if (w == "clvmgf") {
            nextCell_.verticalFirst = true;
        } else if (w == "clvmrg") {
            nextCell_.verticalNext = true;
        } else if (w.starts_with("clbrdr")) {
            nextCell_.border = true;
        } else if (w == "clcbpat") {
            nextCell_.shading = std::max(p, 0);
        } else if (w == "intbl") {
            cur_.para.inTable = true;
        } else if (w == "itap") {
            cur_.para.nesting = std::clamp(p, 0, 64);
            cur_.para.inTable = p > 0;
            if (p > 1)
                lost_.insert(QStringLiteral("tables inside table cells"));
        } else if (w == "pard") {
            cur_.para = ParaState();
            tabType_ = QTextOption::LeftTab;
        } else if (w == "plain") {
            int link = cur_.chr.link;
            cur_.chr = CharState();
            cur_.chr.link = link; // a link's text may reset its look, not its target
        } else if (w == "ansicpg") {
            if (t.hasParam)
                documentCodePage_ = p;
        } else if (w == "ansi") {
            documentCodePage_ = kAnsiCodePage;
        } else if (w == "mac") {
            documentCodePage_ = 10000;
        } else if (w == "pc") {
            documentCodePage_ = 437;
        } else if (w == "pca") {
            documentCodePage_ = 850;
        } else if (w == "b") {
            cur_.chr.bold = on;
        } else if (w == "i") {
            cur_.chr.italic = on;
        } else if (const UnderlineWord *underline = underlineWord(w)) {
            cur_.chr.underline = on ? underline->style : QTextCharFormat::NoUnderline;
            setReduced(kUnderlineStyle, on && !underline->kept);
        } else if (w == "ulnone") {
            cur_.chr.underline = QTextCharFormat::NoUnderline;
            setReduced(kUnderlineStyle, false);
        } else if (w == "strike" || w == "striked") {
            cur_.chr.strike = on;
            setReduced(kDoubleStrike, on && w == "striked");
        } else if (w == "outl" || w == "shad" || w == "embo" || w == "impr") {
            setReduced(w == "outl"   ? kOutline
                       : w == "shad" ? kShadow
                       : w == "embo" ? kEmboss
                                     : kEngrave,
                       on);
        } else if (w == "up" || w == "dn") {
            // Without a number: 3 points.
            int halfPoints = std::clamp(t.hasParam ? p : 6, -kMaxHalfPoints, kMaxHalfPoints);
            cur_.chr.offset = w == "up" ? halfPoints : -halfPoints;
        } else if (w == "expndtw") {
            cur_.chr.spacing = clampTwips(p);
        } else if (w == "expnd") {
            cur_.chr.spacing = clampTwips(std::clamp(p, -kMaxTwips, kMaxTwips) * 5); // 1/4 pt
        } else if (w == "charscalex") {
            cur_.chr.scale = std::clamp(t.hasParam ? p : 100, 1, 600);
        } else if (w == "deleted") {
            cur_.chr.deleted = on;
        } else if (w == "revised") {
            setReduced(kRevised, on);
        } else if (w == "crauth") {
            setReduced(kRevised, true);
        } else if (w == "super") {
            cur_.chr.raise = Raise::Super;
        } else if (w == "sub") {
            cur_.chr.raise = Raise::Sub;
        } else if (w == "nosupersub") {
            cur_.chr.raise = Raise::None;
        } else if (w == "caps") {
            cur_.chr.caps = on;
        } else if (w == "scaps") {
            cur_.chr.smallCaps = on;
        } else if (w == "v") {
            cur_.chr.hidden = on;
        } else if (w == "f") {
            if (t.hasParam)
                cur_.chr.font = p;
        } else if (w == "fs") {
            if (t.hasParam && p > 0)
                cur_.chr.halfPoints = std::min(p, kMaxHalfPoints);
        } else if (w == "cf") {
            cur_.chr.colour = std::max(p, 0);
        } else if (w == "highlight" || w == "cb" || w == "chcbpat") {
            cur_.chr.highlight = std::max(p, 0);
        } else if (w == "ql") {
            cur_.para.alignment = Qt::AlignLeft;
        } else if (w == "qc") {
            cur_.para.alignment = Qt::AlignHCenter;
        } else if (w == "qr") {
            cur_.para.alignment = Qt::AlignRight;
        } else if (w == "qj") {
            cur_.para.alignment = Qt::AlignJustify;
        } else if (w == "li") {
            cur_.para.leftIndent = clampTwips(p);
        } else if (w == "ri") {
            cur_.para.rightIndent = clampTwips(p);
        } else if (w == "fi") {
            cur_.para.firstIndent = clampTwips(p);
        } else if (w == "sb") {
            cur_.para.spaceBefore = clampTwips(p);
        } else if (w == "sa") {
            cur_.para.spaceAfter = clampTwips(p);
        } else if (w == "sl") {
            cur_.para.lineSpacing = clampTwips(p);
        } else if (w == "slmult") {
            cur_.para.lineMultiple = on;
        } else if (w == "pagebb") {
            cur_.para.newPage = on;
        } else if (w == "rtlpar") {
            cur_.para.rightToLeft = true;
        } else if (w == "ltrpar") {
            cur_.para.rightToLeft = false;
        } else if (w == "brdrt" || w == "brdrb" || w == "brdrl" || w == "brdrr" || w == "box" ||
                   w == "brdrbtw" || w == "brdrbar") {
            cur_.para.border = true;
        } else if (w == "shading" || w == "cbpat") {
            cur_.para.shading = p > 0;
        } else if (w == "cols") {
            if (p > 1)
                lost_.insert(QStringLiteral("text in columns"));
        } else if (w == "tqr") {
            tabType_ = QTextOption::RightTab;
        } else if (w == "tqc") {
            tabType_ = QTextOption::CenterTab;
        } else if (w == "tqdec") {
            tabType_ = QTextOption::DelimiterTab;
        } else if (w == "tx" || w == "tb") {
            if (t.hasParam && p > 0 && cur_.para.tabs.size() < kMaxTabStops) {
                QTextOption::Tab tab(std::min(p, kMaxTwips), tabType_);
                if (tabType_ == QTextOption::DelimiterTab)
                    tab.delimiter = QLatin1Char('.');
                cur_.para.tabs.push_back(tab);
            }
            tabType_ = QTextOption::LeftTab;
        } else if (w == "ls") {
            cur_.para.listOverride = std::max(p, 0);
            listSinceMark_ = true;
        } else if (w == "ilvl") {
            cur_.para.listLevel = std::clamp(p, 0, kMaxListLevels - 1);
        } else if (w == "deff") {
            defaultFont_ = p;
        } else if (w == "u") {
            if (t.hasParam) {
                // Negative values are the upper half of the 16-bit range.
                int unit = p < 0 ? p + 65536 : p;
                if (unit >= 0 && unit <= 0xFFFF)
                    text(QChar(static_cast<char16_t>(unit)));
                skipCount_ = cur_.unicodeSkip;
            }
        } else {
            QChar special = specialCharacter(w);
            if (!special.isNull())
                text(special);
        }
    }

    void listLevelWord(std::string_view w, const Token &t)
    {
        struct Level {
            std::string_view word;
            ListKind kind;
        };
        static constexpr Level levels[] = {
            {"pnlvlblt", ListKind::Bullet},    {"pndec", ListKind::Decimal},
            {"pnlcltr", ListKind::LowerAlpha}, {"pnucltr", ListKind::UpperAlpha},
            {"pnlcrm", ListKind::LowerRoman},  {"pnucrm", ListKind::UpperRoman},
            {"pnlvlcont", ListKind::None},
        };
        for (const Level &level : levels)
            if (level.word == w)
                pendingList_.kind = level.kind;
        if (w == "pnstart" && t.hasParam)
            pendingList_.start = std::clamp(t.param, 0, 32767);
    }

    void controlSymbol(char symbol, bool groupStart)
    {
        if (symbol == '*') {
            starred_ = true;
            atGroupStart_ = groupStart; // the destination word still counts as first
            return;
        }
        switch (symbol) {
        case '\\':
        case '{':
        case '}':
            byteText(static_cast<std::uint8_t>(symbol), false);
            break;
        case '~':
            text(QChar(0x00A0));
            break;
        case '-':
            text(QChar(0x00AD));
            break;
        case '_':
            text(QChar(0x2011));
            break;
        case '\n':
            if (cur_.dest == Destination::Text)
                finishParagraph();
            break;
        default:
            break; // \: \| and unknown symbols have nothing to show
        }
    }

    // -- text --

    // The code page of text in the current font: its character set's, else the document's.
    int textCodePage() const
    {
        auto font = fonts_.find(cur_.chr.font >= 0 && fonts_.count(cur_.chr.font) ? cur_.chr.font
                                                                                  : defaultFont_);
        if (font != fonts_.end() && font->second.codePage != 0)
            return font->second.codePage;
        return documentCodePage_;
    }

    int fontTextCodePage() const { return fontCodePage_ != 0 ? fontCodePage_ : documentCodePage_; }

    // Bytes in CodePage as text; bytes of 7-bit ASCII need no code page. A code page this
    // system cannot convert is refused rather than guessed at.
    static QString decodeBytes(std::string_view bytes, int codePage)
    {
        if (bytes.empty())
            return QString();
        bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii)
            return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
        std::optional<std::u16string> wide = CodePageToWide(codePage, bytes);
        if (!wide) {
            if (codePage < 0)
                throw ERichTextError(::Format(
                    "The rich text uses character set %d, which has no code page known here",
                    {-codePage - 1}));
            throw ERichTextError(::Format(
                "The rich text uses code page %d, which cannot be converted here", {codePage}));
        }
        return QString::fromStdU16String(*wide);
    }

    // Text bytes collect until something other than text comes, so that the two bytes of a
    // double-byte character are converted together.
    void byteText(std::uint8_t byte, bool literal)
    {
        switch (cur_.dest) {
        case Destination::FontTable:
            if (byte == ';') {
                commitFont();
            } else {
                fontNameBytes_ += static_cast<char>(byte);
            }
            return;
        case Destination::ColourTable:
            if (byte == ';') {
                auto [r, g, b] = colourComponents_;
                colours_.push_back(r < 0 && g < 0 && b < 0
                                       ? QColor()
                                       : QColor(std::max(r, 0), std::max(g, 0), std::max(b, 0)));
                colourComponents_ = {-1, -1, -1};
            }
            return;
        case Destination::LevelText:
            // The level placeholders are bytes 0 to 8; the rest is ANSI text.
            levelText_ +=
                byte < 0x20 ? QChar(static_cast<char16_t>(byte)) : QChar(AnsiCharToWide(byte));
            return;
        case Destination::FieldInstruction:
            fieldInstructions_[static_cast<std::size_t>(cur_.field - 1)] +=
                QChar(AnsiCharToWide(byte));
            return;
        case Destination::ListLevelText:
            if (byte >= 0x20 && listText_.size() < 32)
                listText_ += QChar(AnsiCharToWide(byte));
            return;
        case Destination::Picture:
            pictureHex(byte);
            return;
        case Destination::Text:
            break;
        default:
            return;
        }
        if (byte < 0x20 && byte != '\t')
            return;
        // Raw 8-bit text after a UTF-8 byte-order mark is UTF-8.
        int codePage = literal && utf8Text_ && byte >= 0x80 ? 65001 : textCodePage();
        if (!pendingBytes_.empty() && codePage != pendingCodePage_)
            flushText();
        pendingCodePage_ = codePage;
        pendingBytes_ += static_cast<char>(byte);
    }

    void flushText()
    {
        if (pendingBytes_.empty())
            return;
        std::string bytes = std::move(pendingBytes_);
        pendingBytes_.clear();
        for (QChar c : decodeBytes(bytes, pendingCodePage_))
            text(c);
    }

    void pictureHex(std::uint8_t byte)
    {
        int value = hexValue(static_cast<char>(byte));
        if (value < 0 || !picture_)
            return; // white space between the digits
        if (highNibble_ < 0) {
            highNibble_ = value;
            return;
        }
        picture_->data.append(static_cast<char>(highNibble_ * 16 + value));
        highNibble_ = -1;
    }

    void text(QChar c)
    {
        if (cur_.dest != Destination::Text)
            return;
        char16_t unit = c.unicode();
        if (unit == QChar::ParagraphSeparator) {
            finishParagraph();
            return;
        }
        // Controls, the document's own structure marks and non-characters are not text.
        if ((unit < 0x20 && unit != u'\t') || (unit >= 0xFDD0 && unit <= 0xFDEF) ||
            unit == QChar::ObjectReplacementCharacter || unit >= 0xFFFE)
            return;
        // A document here cannot hold text that is kept but not shown; shown, hidden text
        // would be stored as visible text. It is left out and named as lost instead.
        if (cur_.chr.hidden) {
            lost_.insert(QStringLiteral("hidden text"));
            return;
        }
        if (cur_.chr.deleted) {
            lost_.insert(QString::fromLatin1(kTrackedChanges));
            return;
        }
        noteReduced(cur_.chr);
        if (runs_.empty() || runs_.back().picture || !(runs_.back().chr == cur_.chr))
            runs_.push_back({QString(), cur_.chr, nullptr});
        runs_.back().text += c;
    }

    void setReduced(unsigned flag, bool on)
    {
        cur_.chr.reduced = on ? cur_.chr.reduced | flag : cur_.chr.reduced & ~flag;
    }

    void noteReduced(const CharState &chr)
    {
        for (unsigned flag = 1; flag <= kRevised; flag <<= 1)
            if (chr.reduced & flag)
                lost_.insert(QString::fromLatin1(reducedName(flag)));
    }

    void commitFont()
    {
        QString name = (fontNameText_ + decodeBytes(fontNameBytes_, fontTextCodePage())).trimmed();
        if (fontNumber_ >= 0 && !fonts_.count(fontNumber_)) {
            if (!name.isEmpty() || fontCodePage_ != 0)
                fonts_[fontNumber_] = {name, fontCodePage_};
        }
        fontNameBytes_.clear();
        fontNameText_.clear();
        fontCodePage_ = 0;
    }

    // -- output --

    QTextCharFormat charFormat(const CharState &chr) const
    {
        QTextCharFormat format;
        auto font = fonts_.find(chr.font >= 0 && fonts_.count(chr.font) ? chr.font : defaultFont_);
        if (font != fonts_.end() && !font->second.name.isEmpty())
            format.setFontFamilies(QStringList{font->second.name});
        format.setFontPointSize(chr.halfPoints / 2.0);
        format.setFontWeight(chr.bold ? QFont::Bold : QFont::Normal);
        format.setFontItalic(chr.italic);
        format.setUnderlineStyle(chr.underline);
        format.setFontStrikeOut(chr.strike);
        if (chr.offset != 0)
            format.setBaselineOffset(chr.offset * 100.0 / chr.halfPoints);
        if (chr.spacing != 0) {
            format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
            format.setFontLetterSpacing(chr.spacing / kTwipsPerPixel);
        }
        if (chr.scale != 100)
            format.setFontStretch(chr.scale);
        if (chr.raise != Raise::None)
            format.setVerticalAlignment(chr.raise == Raise::Super
                                            ? QTextCharFormat::AlignSuperScript
                                            : QTextCharFormat::AlignSubScript);
        if (chr.caps || chr.smallCaps)
            format.setFontCapitalization(chr.caps ? QFont::AllUppercase : QFont::SmallCaps);
        if (chr.colour > 0 && static_cast<std::size_t>(chr.colour) < colours_.size() &&
            colours_[static_cast<std::size_t>(chr.colour)].isValid())
            format.setForeground(colours_[static_cast<std::size_t>(chr.colour)]);
        if (chr.highlight > 0 && static_cast<std::size_t>(chr.highlight) < colours_.size() &&
            colours_[static_cast<std::size_t>(chr.highlight)].isValid())
            format.setBackground(colours_[static_cast<std::size_t>(chr.highlight)]);
        if (chr.link > 0 && static_cast<std::size_t>(chr.link) <= links_.size()) {
            format.setAnchor(true);
            format.setAnchorHref(links_[static_cast<std::size_t>(chr.link - 1)]);
        }
        return format;
    }

    static QTextBlockFormat blockFormat(const ParaState &para)
    {
        QTextBlockFormat format;
        format.setAlignment(para.alignment);
        if (para.leftIndent != 0)
            format.setLeftMargin(para.leftIndent / kTwipsPerPixel);
        if (para.rightIndent != 0)
            format.setRightMargin(para.rightIndent / kTwipsPerPixel);
        if (para.firstIndent != 0)
            format.setTextIndent(para.firstIndent / kTwipsPerPixel);
        if (para.spaceBefore != 0)
            format.setTopMargin(para.spaceBefore / kTwipsPerPixel);
        if (para.spaceAfter != 0)
            format.setBottomMargin(para.spaceAfter / kTwipsPerPixel);
        if (para.lineMultiple && para.lineSpacing > 0)
            format.setLineHeight(para.lineSpacing * 100.0 / 240,
                                 QTextBlockFormat::ProportionalHeight);
        else if (!para.lineMultiple && para.lineSpacing != 0)
            format.setLineHeight(std::abs(para.lineSpacing) / kTwipsPerPixel,
                                 para.lineSpacing > 0 ? QTextBlockFormat::MinimumHeight
                                                      : QTextBlockFormat::FixedHeight);
        if (para.rightToLeft)
            format.setLayoutDirection(Qt::RightToLeft);
        if (para.newPage)
            format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        if (!para.tabs.empty()) {
            QList<QTextOption::Tab> tabs;
            for (QTextOption::Tab tab : para.tabs) {
                tab.position /= kTwipsPerPixel;
                tabs.append(tab);
            }
            format.setTabPositions(tabs);
        }
        return format;
    }

    QTextImageFormat imageFormat(const PictureRun &picture, const CharState &chr)
    {
        QTextImageFormat format;
        format.merge(charFormat(chr));
        // The size shown: the wanted size, scaled; else a bitmap's own size in pixels, or a
        // metafile's in hundredths of a millimetre.
        double width = picture.goalWidth / kTwipsPerPixel * picture.scaleX / 100.0;
        double height = picture.goalHeight / kTwipsPerPixel * picture.scaleY / 100.0;
        if (picture.goalWidth <= 0 || picture.goalHeight <= 0) {
            bool metafile = picture.kind.contains(QLatin1String("meta")) ||
                            picture.kind == QLatin1String("emfblip");
            width = metafile ? picture.width * 96.0 / 2540 : picture.width;
            height = metafile ? picture.height * 96.0 / 2540 : picture.height;
        }
        QString name = QStringLiteral("%1:%2").arg(QLatin1String(kPictureScheme)).arg(++pictures_);
        QImage image =
            pictureImage(picture, QSize(static_cast<int>(width), static_cast<int>(height)));
        doc_.addResource(QTextDocument::ImageResource, QUrl(name), image);
        QVariantMap original;
        original[QStringLiteral("kind")] = picture.kind;
        original[QStringLiteral("width")] = picture.width;
        original[QStringLiteral("height")] = picture.height;
        original[QStringLiteral("data")] = picture.data;
        doc_.addResource(QTextDocument::UserResource, originalUrl(name), original);
        format.setName(name);
        if (width > 0 && height > 0) {
            format.setWidth(width);
            format.setHeight(height);
        }
        return format;
    }

    // The list a paragraph belongs to: one QTextList per list and level of the list table, so
    // that a list goes on after paragraphs between its items; old-style numbering continues
    // only over consecutive paragraphs.
    void addToList(QTextCursor &cursor, const ParaState &para)
    {
        if (para.listOverride > 0) {
            LevelDef level;
            auto override = overrides_.find(para.listOverride);
            if (override != overrides_.end()) {
                auto list = std::find_if(listDefs_.begin(), listDefs_.end(), [&](const ListDef &l) {
                    return l.id == override->second;
                });
                if (list != listDefs_.end() && !list->levels.empty())
                    level = list->levels[std::min<std::size_t>(
                        static_cast<std::size_t>(para.listLevel), list->levels.size() - 1)];
            }
            if (level.kind == ListKind::None) {
                list_ = nullptr;
                return;
            }
            auto key = std::make_pair(para.listOverride, para.listLevel);
            auto found = tableLists_.find(key);
            if (found != tableLists_.end() && found->second) {
                found->second->add(cursor.block());
            } else {
                QTextListFormat format = listFormat(level);
                format.setIndent(para.leftIndent > 0 ? 0 : para.listLevel + 1);
                format.setProperty(kListLevelProperty, para.listLevel);
                tableLists_[key] = cursor.createList(format);
            }
            list_ = nullptr;
            return;
        }
        if (para.list.kind != ListKind::None) {
            if (list_ != nullptr && listKind_ == para.list) {
                list_->add(cursor.block());
            } else {
                QTextListFormat format = listFormat(para.list);
                // A paragraph indented by its own margin (as word processors write their lists)
                // shows its bullet in that margin, not one list step further in.
                if (para.leftIndent > 0)
                    format.setIndent(0);
                list_ = cursor.createList(format);
                listKind_ = para.list;
            }
        } else {
            list_ = nullptr;
        }
    }

    static QTextListFormat listFormat(const LevelDef &level)
    {
        QTextListFormat format;
        format.setStyle(listStyle(level.kind));
        if (level.kind == ListKind::Bullet)
            return format;
        format.setNumberPrefix(level.prefix);
        format.setNumberSuffix(level.suffix);
        if (level.start != 1) {
            // Qt numbers every list from 1: such a list's numbers are drawn by DrawListNumbers,
            // and Qt draws none.
            format.setProperty(kListStartProperty, level.start);
            format.setProperty(kListStyleProperty, format.style());
            format.setStyle(QTextListFormat::ListStyleUndefined);
        }
        return format;
    }

    // Writes Paragraph at Cursor: into its block when Fresh (a block nothing was written to),
    // else into a new block after it.
    void writeParagraph(QTextCursor &cursor, const Paragraph &paragraph, bool fresh)
    {
        if (fresh) {
            cursor.setBlockFormat(blockFormat(paragraph.para));
            cursor.setBlockCharFormat(charFormat(paragraph.mark));
        } else {
            // An explicit format keeps the new block out of the previous block's list.
            cursor.insertBlock(blockFormat(paragraph.para), charFormat(paragraph.mark));
        }
        for (const TextRun &run : paragraph.runs) {
            if (run.picture)
                cursor.insertImage(imageFormat(*run.picture, run.chr));
            else
                cursor.insertText(run.text, charFormat(run.chr));
        }
        addToList(cursor, paragraph.para);
    }

    // Ends the paragraph read so far: into the current table cell, or as a block of the
    // document. Every \par ends one and the text after the last \par is one more, so
    // "text\par}" ends with an empty paragraph.
    void finishParagraph()
    {
        if (cur_.para.border)
            lost_.insert(QStringLiteral("paragraph borders"));
        if (cur_.para.shading)
            lost_.insert(QStringLiteral("paragraph shading"));
        Paragraph paragraph{cur_.para, cur_.chr, std::move(runs_)};
        runs_.clear();
        paragraph.para.newPage = paragraph.para.newPage || newPageNext_;
        newPageNext_ = false;
        listSinceMark_ = false;
        // A table inside a cell is read as paragraphs of that cell.
        if (paragraph.para.inTable) {
            cell_.paragraphs.push_back(std::move(paragraph));
            return;
        }
        finishTable();
        writeParagraph(cursor_, paragraph, paragraphs_ == 0 || freshBlock_);
        freshBlock_ = false;
        ++paragraphs_;
    }

    void finishCell()
    {
        if (cur_.para.nesting > 1) {
            text(QChar(u'\t')); // a cell of a table inside a cell
            return;
        }
        if (!cur_.para.inTable) {
            if (cellDefs_.empty()) {
                // A cell mark outside any table: a tab, as older readers show it.
                text(QChar(u'\t'));
                return;
            }
            // A row defined by \trowd whose paragraphs do not say \intbl, as some writers
            // leave it.
            cur_.para.inTable = true;
            impliedTable_ = true;
        }
        finishParagraph();
        row_.cells.push_back(std::move(cell_));
        cell_ = Cell();
    }

    void finishRow()
    {
        if (!runs_.empty() && (cur_.para.inTable || !cellDefs_.empty())) {
            cur_.para.inTable = true;
            finishParagraph();
        }
        if (!cell_.paragraphs.empty()) {
            row_.cells.push_back(std::move(cell_));
            cell_ = Cell();
        }
        if (impliedTable_) {
            cur_.para.inTable = false;
            impliedTable_ = false;
        }
        if (row_.cells.empty())
            return;
        row_.defs = cellDefs_;
        rows_.push_back(std::move(row_));
        row_ = Row();
    }

    // A cell of the table as it is laid out: its place in the grid of columns, how many columns
    // and rows it covers, and cells joined to it by merge marks.
    struct PlacedCell {
        std::size_t row = 0;
        std::size_t column = 0;
        std::size_t span = 1;
        std::size_t down = 1;
        std::vector<const Cell *> cells; // its own first
        int shading = 0;                 // its own
    };

    // The table's columns are made from the cell boundaries of all its rows, so that a cell as
    // wide as two of another row's (as LibreOffice writes a merged cell) spans those two. A cell
    // with no boundary of its own is a column's default width wide. Returns the columns' right
    // boundaries, each with whether a row set it.
    static std::vector<std::pair<int, bool>> tableColumns(const std::vector<Row> &rows)
    {
        std::map<int, bool> boundaries;
        for (const Row &row : rows) {
            int left = 0;
            for (std::size_t i = 0; i < std::max(row.cells.size(), row.defs.size()); ++i) {
                const bool own = i < row.defs.size() && row.defs[i].right > left;
                left = own ? row.defs[i].right : left + kDefaultCellTwips;
                boundaries[left] = boundaries[left] || own;
            }
        }
        std::vector<std::pair<int, bool>> columns(boundaries.begin(), boundaries.end());
        if (columns.size() > kMaxCells)
            columns.resize(kMaxCells);
        return columns;
    }

    // Places every row's cells on the columns: a cell covers the columns between its left
    // boundary (its left neighbour's right) and its own right boundary. A cell marked as joined
    // to its left neighbour (\clmrg) widens that one; one marked as joined to the cell above
    // (\clvmrg) lengthens the cell that starts in the same column with the same width.
    static std::vector<PlacedCell> placeCells(const std::vector<Row> &rows,
                                              const std::vector<std::pair<int, bool>> &columns)
    {
        std::vector<PlacedCell> placed;
        std::vector<int> above(columns.size(), -1); // the cell of the row above in each column
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const Row &row = rows[r];
            std::vector<int> here(columns.size(), -1);
            std::size_t next = 0; // the first column no cell of this row covers
            int left = 0;
            int last = -1; // the row's last placed cell
            for (std::size_t i = 0; i < row.cells.size(); ++i) {
                const CellDef def = i < row.defs.size() ? row.defs[i] : CellDef();
                const int right = def.right > left ? def.right : left + kDefaultCellTwips;
                auto covered = [&](int boundary) {
                    return static_cast<std::size_t>(
                        std::upper_bound(columns.begin(), columns.end(),
                                         std::make_pair(boundary, true)) -
                        columns.begin());
                };
                const std::size_t first = std::max(covered(left), next);
                const std::size_t end = std::max(covered(right), first + 1);
                left = right;
                if (first >= columns.size() || (def.mergeNext && last >= 0)) {
                    // Beyond the last column, or joined to its left neighbour: part of that.
                    if (last < 0)
                        continue;
                    PlacedCell &joined = placed[static_cast<std::size_t>(last)];
                    joined.cells.push_back(&row.cells[i]);
                    if (joined.row == r && end <= columns.size()) {
                        joined.span = end - joined.column;
                        std::fill(here.begin() + static_cast<std::ptrdiff_t>(joined.column),
                                  here.begin() + static_cast<std::ptrdiff_t>(end), last);
                        next = end;
                    }
                    continue;
                }
                const std::size_t span = std::min(end, columns.size()) - first;
                const int top = above[first];
                if (def.verticalNext && top >= 0 &&
                    placed[static_cast<std::size_t>(top)].column == first &&
                    placed[static_cast<std::size_t>(top)].span == span &&
                    placed[static_cast<std::size_t>(top)].row +
                            placed[static_cast<std::size_t>(top)].down ==
                        r) {
                    PlacedCell &upper = placed[static_cast<std::size_t>(top)];
                    ++upper.down;
                    upper.cells.push_back(&row.cells[i]);
                    std::fill(here.begin() + static_cast<std::ptrdiff_t>(first),
                              here.begin() + static_cast<std::ptrdiff_t>(first + span), top);
                    last = -1; // a cell to its right does not join a cell of the row above
                    next = first + span;
                    continue;
                }
                placed.push_back({r, first, span, 1, {&row.cells[i]}, def.shading});
                last = static_cast<int>(placed.size() - 1);
                std::fill(here.begin() + static_cast<std::ptrdiff_t>(first),
                          here.begin() + static_cast<std::ptrdiff_t>(first + span), last);
                next = first + span;
            }
            above = std::move(here);
        }
        return placed;
    }

    // Writes the rows read so far as one table after the current block.
    void finishTable()
    {
        if (!row_.cells.empty() || !cell_.paragraphs.empty())
            finishRow();
        if (rows_.empty())
            return;
        std::vector<Row> rows = std::move(rows_);
        rows_.clear();
        bool border = false;
        for (const Row &row : rows)
            for (const CellDef &def : row.defs)
                border = border || def.border;
        const std::vector<std::pair<int, bool>> columns = tableColumns(rows);
        if (columns.empty())
            return;
        QTextTableFormat format;
        format.setBorder(border ? 1 : 0);
        format.setCellPadding(2);
        format.setCellSpacing(0);
        format.setBorderCollapse(true);
        QList<QTextLength> widths;
        int left = 0;
        for (const auto &[right, own] : columns) {
            widths.append(
                own ? QTextLength(QTextLength::FixedLength, (right - left) / kTwipsPerPixel)
                    : QTextLength());
            left = right;
        }
        format.setColumnWidthConstraints(widths);
        if (paragraphs_ == 0) {
            // The table stands after the document's first, empty block: a block Qt keeps before
            // a table that begins a document, and no paragraph of the document, so the writer
            // leaves it out while it stays empty.
            QTextBlockFormat first = cursor_.blockFormat();
            first.setProperty(kBeforeTableProperty, true);
            cursor_.setBlockFormat(first);
            ++paragraphs_;
        }
        QTextTable *table = cursor_.insertTable(static_cast<int>(rows.size()),
                                                static_cast<int>(columns.size()), format);
        const std::vector<PlacedCell> cells = placeCells(rows, columns);
        for (const PlacedCell &placed : cells) {
            const int r = static_cast<int>(placed.row);
            const int c = static_cast<int>(placed.column);
            QTextCursor cell = table->cellAt(r, c).firstCursorPosition();
            bool fresh = true;
            for (const Cell *part : placed.cells) {
                // A joined cell's text (usually none) follows the text of the cell it joins.
                bool empty = std::all_of(part->paragraphs.begin(), part->paragraphs.end(),
                                         [](const Paragraph &p) { return p.runs.empty(); });
                if (!fresh && empty)
                    continue;
                for (const Paragraph &paragraph : part->paragraphs) {
                    writeParagraph(cell, paragraph, fresh);
                    fresh = false;
                }
            }
            list_ = nullptr;
        }
        // Merged after the text is in: a cell's first block format holds its span.
        for (const PlacedCell &placed : cells) {
            const int r = static_cast<int>(placed.row);
            const int c = static_cast<int>(placed.column);
            if (placed.span > 1 || placed.down > 1)
                table->mergeCells(r, c, static_cast<int>(placed.down),
                                  static_cast<int>(placed.span));
            const auto shading = static_cast<std::size_t>(placed.shading);
            if (shading > 0 && shading < colours_.size() && colours_[shading].isValid()) {
                QTextTableCell cell = table->cellAt(r, c);
                QTextCharFormat format = cell.format();
                format.setBackground(colours_[shading]);
                cell.setFormat(format);
            }
        }
        cursor_.movePosition(QTextCursor::End);
        freshBlock_ = true;
    }

    struct FontEntry {
        QString name;
        int codePage = 0; // 0: the document's
    };

    Lexer lexer_;
    QTextDocument &doc_;
    QTextCursor cursor_;
    bool utf8Text_;
    std::vector<GroupState> stack_;
    GroupState cur_;
    bool atGroupStart_ = false;
    bool starred_ = false;
    int skipCount_ = 0;

    int documentCodePage_ = kAnsiCodePage;
    std::string pendingBytes_;
    int pendingCodePage_ = kAnsiCodePage;

    std::map<int, FontEntry> fonts_;
    int defaultFont_ = 0;
    int fontNumber_ = -1;
    int fontCodePage_ = 0;
    std::string fontNameBytes_;
    QString fontNameText_;
    std::vector<QColor> colours_;
    std::array<int, 3> colourComponents_ = {-1, -1, -1};
    LevelDef pendingList_; // of the \pn group being read
    QString listText_;     // of its \pntxta or \pntxtb group
    bool listTextAfter_ = false;
    bool listSinceMark_ = false; // a paragraph's list was named since the last paragraph ended
    bool newPageNext_ = false;   // after \page: the next paragraph starts a page
    QTextOption::TabType tabType_ = QTextOption::LeftTab; // for the next \tx

    std::vector<ListDef> listDefs_;
    std::map<int, int> overrides_; // \ls number -> \listid
    int overrideListId_ = 0;
    QString levelText_;
    std::map<std::pair<int, int>, QPointer<QTextList>> tableLists_;

    std::vector<QString> fieldInstructions_;
    std::vector<QString> links_;
    std::shared_ptr<PictureRun> picture_;
    int highNibble_ = -1;
    int pictures_ = 0;

    std::vector<CellDef> cellDefs_;
    CellDef nextCell_;
    Cell cell_;
    Row row_;
    std::vector<Row> rows_;
    bool freshBlock_ = false;
    bool impliedTable_ = false;

    std::set<QString> lost_;
    std::vector<TextRun> runs_;
    int paragraphs_ = 0;
    QTextList *list_ = nullptr;
    LevelDef listKind_;
};

// ---- Writer ----

struct ResolvedChar {
    QString family;
    int halfPoints = kDefaultHalfPoints;
    bool bold = false;
    bool italic = false;
    QTextCharFormat::UnderlineStyle underline = QTextCharFormat::NoUnderline;
    bool strike = false;
    QTextCharFormat::VerticalAlignment raise = QTextCharFormat::AlignNormal;
    double offset = 0;  // percent of the font's height above the baseline
    double spacing = 0; // pixels between characters
    int stretch = 100;
    QFont::Capitalization capitals = QFont::MixedCase;
    QColor colour;
    QColor highlight;
};

double pointSizeOf(const QFont &font)
{
    if (font.pointSizeF() > 0)
        return font.pointSizeF();
    if (font.pixelSize() > 0)
        return font.pixelSize() * 0.75;
    return kDefaultHalfPoints / 2.0;
}

ResolvedChar resolve(const QTextCharFormat &format, const QFont &base)
{
    ResolvedChar r;
    QStringList families = format.fontFamilies().toStringList();
    if (!families.isEmpty() && !families.first().isEmpty())
        r.family = families.first();
    else if (!format.stringProperty(QTextFormat::FontFamily).isEmpty())
        r.family = format.stringProperty(QTextFormat::FontFamily);
    else
        r.family = base.family();
    double points = pointSizeOf(base);
    if (format.hasProperty(QTextFormat::FontPointSize) && format.fontPointSize() > 0)
        points = format.fontPointSize();
    else if (format.hasProperty(QTextFormat::FontPixelSize) &&
             format.intProperty(QTextFormat::FontPixelSize) > 0)
        points = format.intProperty(QTextFormat::FontPixelSize) * 0.75;
    r.halfPoints = std::clamp(static_cast<int>(std::lround(points * 2)), 1, kMaxHalfPoints);
    r.bold = format.hasProperty(QTextFormat::FontWeight) ? format.fontWeight() >= QFont::DemiBold
                                                         : base.weight() >= QFont::DemiBold;
    r.italic = format.hasProperty(QTextFormat::FontItalic) ? format.fontItalic() : base.italic();
    if (format.hasProperty(QTextFormat::TextUnderlineStyle))
        r.underline = format.underlineStyle();
    else if (format.hasProperty(QTextFormat::FontUnderline) ? format.fontUnderline()
                                                            : base.underline())
        r.underline = QTextCharFormat::SingleUnderline;
    r.offset = format.baselineOffset();
    if (format.fontLetterSpacingType() == QFont::AbsoluteSpacing)
        r.spacing = format.fontLetterSpacing();
    if (format.hasProperty(QTextFormat::FontStretch) && format.fontStretch() > 0)
        r.stretch = format.fontStretch();
    r.strike =
        format.hasProperty(QTextFormat::FontStrikeOut) ? format.fontStrikeOut() : base.strikeOut();
    r.raise = format.verticalAlignment();
    r.capitals = format.hasProperty(QTextFormat::FontCapitalization) ? format.fontCapitalization()
                                                                     : base.capitalization();
    if (format.foreground().style() != Qt::NoBrush)
        r.colour = format.foreground().color();
    if (format.background().style() != Qt::NoBrush)
        r.highlight = format.background().color();
    return r;
}

// The font character set that names a code page for readers that go by fonts.
int codePageCharset(int codePage)
{
    struct Charset {
        int codePage;
        int charset;
    };
    static constexpr Charset charsets[] = {
        {932, 128},  {949, 129},  {1361, 130}, {936, 134},  {950, 136},  {1253, 161},
        {1254, 162}, {1258, 163}, {1255, 177}, {1256, 178}, {1257, 186}, {1251, 204},
        {874, 222},  {1250, 238}, {10000, 77}, {437, 254},
    };
    for (const Charset &c : charsets)
        if (c.codePage == codePage)
            return c.charset;
    return 0;
}

std::string hexByte(std::uint8_t byte)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\'%02X", byte);
    return hex;
}

class Writer {
public:
    explicit Writer(const QTextDocument &doc)
        : doc_(doc), base_(doc.defaultFont()), codePage_(RichTextCodePage(doc))
    {
        if (!CodePageAvailable(codePage_))
            codePage_ = kAnsiCodePage;
    }

    std::string Write()
    {
        collectTables();
        // Every block notes its mark's font before any list's Symbol, so \deff0 is a text font.
        if (fonts_.empty())
            fonts_.push_back(base_.family());
        std::string body = writeFrame(doc_.rootFrame());
        std::string out = "{\\rtf1\\ansi\\ansicpg" + std::to_string(codePage_) + "\\deff0\\uc1";
        out += "{\\fonttbl";
        const std::string charset = std::to_string(codePageCharset(codePage_));
        for (std::size_t i = 0; i < fonts_.size(); ++i) {
            bool symbol = symbolFont_ == static_cast<int>(i);
            out += std::string("{\\f") + std::to_string(i) +
                   (symbol ? "\\ftech\\fcharset2 " : "\\fnil\\fcharset" + charset + " ");
            QString name = fonts_[i];
            name.remove(QLatin1Char(';')); // the table's separator
            out += escapeText(name, false);
            out += ";}";
        }
        out += "}";
        if (!colours_.empty()) {
            out += "{\\colortbl ;";
            for (const QColor &c : colours_)
                out += std::string("\\red") + std::to_string(c.red()) + "\\green" +
                       std::to_string(c.green()) + std::string("\\blue") +
                       std::to_string(c.blue()) + ";";
            out += "}";
        }
        out += listTable();
        out += "\n";
        out += body;
        out += "}\n";
        return out;
    }

private:
    int fontIndex(const QString &family)
    {
        for (std::size_t i = 0; i < fonts_.size(); ++i)
            if (fonts_[i] == family && static_cast<int>(i) != symbolFont_)
                return static_cast<int>(i);
        fonts_.push_back(family);
        return static_cast<int>(fonts_.size() - 1);
    }

    int colourIndex(const QColor &colour)
    {
        QColor opaque(colour.red(), colour.green(), colour.blue());
        for (std::size_t i = 0; i < colours_.size(); ++i)
            if (colours_[i] == opaque)
                return static_cast<int>(i + 1);
        colours_.push_back(opaque);
        return static_cast<int>(colours_.size());
    }

    // Fonts, colours and lists in document order, so that the tables come out the same for the
    // same document.
    void collectTables()
    {
        for (QTextBlock block = doc_.begin(); block.isValid(); block = block.next()) {
            noteChar(resolve(block.charFormat(), base_));
            for (auto it = block.begin(); !it.atEnd(); ++it)
                noteChar(resolve(it.fragment().charFormat(), base_));
            QTextList *list = block.textList();
            if (list == nullptr)
                continue;
            if (isBullet(listStyleOf(list->format())) && symbolFont_ < 0) {
                fonts_.push_back(QStringLiteral("Symbol"));
                symbolFont_ = static_cast<int>(fonts_.size() - 1);
            }
            if (std::find(lists_.begin(), lists_.end(), list) == lists_.end())
                lists_.push_back(list);
        }
    }

    void noteChar(const ResolvedChar &r)
    {
        fontIndex(r.family);
        if (r.colour.isValid())
            colourIndex(r.colour);
        if (r.highlight.isValid())
            colourIndex(r.highlight);
    }

    static bool isBullet(QTextListFormat::Style style)
    {
        return style == QTextListFormat::ListDisc || style == QTextListFormat::ListCircle ||
               style == QTextListFormat::ListSquare;
    }

    static int listLevel(const QTextListFormat &format)
    {
        if (format.hasProperty(kListLevelProperty))
            return std::clamp(format.intProperty(kListLevelProperty), 0, kMaxListLevels - 1);
        return std::clamp(format.indent() - 1, 0, kMaxListLevels - 1);
    }

    static int listStart(const QTextListFormat &format)
    {
        return format.hasProperty(kListStartProperty) ? format.intProperty(kListStartProperty) : 1;
    }

    // Each list once in the list table, with the same description on every level up to its
    // own, and once in the override table: its paragraphs name it by \ls, so a list goes on
    // after paragraphs between its items. The paragraphs also carry the older paragraph
    // numbering for readers that know no list table.
    std::string listTable()
    {
        if (lists_.empty())
            return {};
        std::string table = "{\\*\\listtable";
        std::string overrides = "{\\*\\listoverridetable";
        for (std::size_t i = 0; i < lists_.size(); ++i) {
            QTextListFormat format = lists_[i]->format();
            const int id = static_cast<int>(i) + 1;
            table += "{\\list\\listtemplateid" + std::to_string(id);
            for (int level = 0; level <= listLevel(format); ++level)
                table += listLevelText(format);
            table += "\\listid" + std::to_string(id) + "}";
            overrides += "{\\listoverride\\listid" + std::to_string(id) +
                         "\\listoverridecount0\\ls" + std::to_string(id) + "}";
        }
        return table + "}" + overrides + "}";
    }

    std::string listLevelText(const QTextListFormat &format)
    {
        QTextListFormat::Style style = listStyleOf(format);
        int nfc = 0;
        if (isBullet(style))
            nfc = 23;
        else if (style == QTextListFormat::ListUpperRoman)
            nfc = 1;
        else if (style == QTextListFormat::ListLowerRoman)
            nfc = 2;
        else if (style == QTextListFormat::ListUpperAlpha)
            nfc = 3;
        else if (style == QTextListFormat::ListLowerAlpha)
            nfc = 4;
        std::string out = "{\\listlevel\\levelnfc" + std::to_string(nfc) + "\\levelnfcn" +
                          std::to_string(nfc) + "\\leveljc0\\levelstartat" +
                          std::to_string(listStart(format)) + "{\\leveltext";
        if (nfc == 23) {
            out += "\\'01\\u8226 ?;}{\\levelnumbers;}";
        } else {
            QString prefix = format.numberPrefix();
            QString suffix = format.stringProperty(QTextFormat::ListNumberSuffix);
            if (!format.hasProperty(QTextFormat::ListNumberSuffix))
                suffix = QStringLiteral(".");
            qsizetype length = std::min<qsizetype>(prefix.size() + suffix.size() + 1, 255);
            out += hexByte(static_cast<std::uint8_t>(length)) + escapeText(prefix, false) +
                   "\\'00" + escapeText(suffix, false) + ";}{\\levelnumbers" +
                   hexByte(static_cast<std::uint8_t>(prefix.size() + 1)) + ";}";
        }
        return out + "}";
    }

    // Every attribute from the defaults (\plain) on, so that a run never takes one over from
    // its paragraph mark's format, which stands around it.
    std::string charControls(const ResolvedChar &r)
    {
        std::string out = std::string("\\plain\\f") + std::to_string(fontIndex(r.family)) + "\\fs" +
                          std::to_string(r.halfPoints);
        if (r.bold)
            out += "\\b";
        if (r.italic)
            out += "\\i";
        switch (r.underline) {
        case QTextCharFormat::NoUnderline:
            break;
        case QTextCharFormat::DotLine:
            out += "\\uld";
            break;
        case QTextCharFormat::DashUnderline:
            out += "\\uldash";
            break;
        case QTextCharFormat::DashDotLine:
            out += "\\uldashd";
            break;
        case QTextCharFormat::DashDotDotLine:
            out += "\\uldashdd";
            break;
        case QTextCharFormat::WaveUnderline:
        case QTextCharFormat::SpellCheckUnderline:
            out += "\\ulwave";
            break;
        default:
            out += "\\ul";
            break;
        }
        if (r.strike)
            out += "\\strike";
        if (long offset = std::lround(r.offset * r.halfPoints / 100.0); offset != 0)
            out += (offset > 0 ? "\\up" : "\\dn") + std::to_string(std::abs(offset));
        if (long spacing = std::lround(r.spacing * kTwipsPerPixel); spacing != 0)
            out += "\\expnd" + std::to_string(spacing / 5) + "\\expndtw" + std::to_string(spacing);
        if (r.stretch != 100)
            out += "\\charscalex" + std::to_string(r.stretch);
        if (r.raise == QTextCharFormat::AlignSuperScript)
            out += "\\super";
        else if (r.raise == QTextCharFormat::AlignSubScript)
            out += "\\sub";
        if (r.capitals == QFont::AllUppercase)
            out += "\\caps";
        else if (r.capitals == QFont::SmallCaps)
            out += "\\scaps";
        if (r.colour.isValid())
            out += std::string("\\cf") + std::to_string(colourIndex(r.colour));
        if (r.highlight.isValid())
            out += std::string("\\highlight") + std::to_string(colourIndex(r.highlight));
        return out;
    }

    static std::string twips(const char *word, double pixels)
    {
        long value =
            std::clamp(std::lround(pixels * kTwipsPerPixel), -long(kMaxTwips), long(kMaxTwips));
        return value == 0 ? std::string() : std::string(word) + std::to_string(value);
    }

    // Line spacing: a proportional height in 240ths of a line, a minimum or an exact height in
    // twips (negative).
    static std::string lineSpacing(const QTextBlockFormat &format)
    {
        if (!format.hasProperty(QTextFormat::LineHeight))
            return {};
        const double height = format.lineHeight();
        switch (format.lineHeightType()) {
        case QTextBlockFormat::ProportionalHeight: {
            long value = std::clamp(std::lround(height * 240 / 100), 1L, long(kMaxTwips));
            return "\\sl" + std::to_string(value) + "\\slmult1";
        }
        case QTextBlockFormat::MinimumHeight:
        case QTextBlockFormat::FixedHeight: {
            long value = std::clamp(std::lround(height * kTwipsPerPixel), 1L, long(kMaxTwips));
            if (format.lineHeightType() == QTextBlockFormat::FixedHeight)
                value = -value;
            return "\\sl" + std::to_string(value) + "\\slmult0";
        }
        default:
            return {};
        }
    }

    static std::string tabStop(const QTextOption::Tab &tab)
    {
        long position = std::clamp(std::lround(tab.position * kTwipsPerPixel), 1L, long(kMaxTwips));
        const char *kind = "";
        if (tab.type == QTextOption::RightTab)
            kind = "\\tqr";
        else if (tab.type == QTextOption::CenterTab)
            kind = "\\tqc";
        else if (tab.type == QTextOption::DelimiterTab)
            kind = "\\tqdec";
        return kind + std::string("\\tx") + std::to_string(position);
    }

    std::string listControls(const QTextBlock &block)
    {
        QTextList *list = block.textList();
        if (list == nullptr)
            return {};
        const std::size_t index = static_cast<std::size_t>(
            std::find(lists_.begin(), lists_.end(), list) - lists_.begin());
        const std::string ls = "\\ls" + std::to_string(index + 1) + "\\ilvl" +
                               std::to_string(listLevel(list->format()));
        QTextListFormat::Style style = listStyleOf(list->format());
        if (isBullet(style)) {
            std::string f = std::string("\\f") + std::to_string(symbolFont_);
            return std::string("{\\pntext") + f + "\\'B7\\tab}{\\*\\pn\\pnlvlblt\\pnf" +
                   std::to_string(symbolFont_) + "\\pnindent0{\\pntxtb\\'B7}}" + ls;
        }
        const char *kind = "\\pndec";
        if (style == QTextListFormat::ListLowerAlpha)
            kind = "\\pnlcltr";
        else if (style == QTextListFormat::ListUpperAlpha)
            kind = "\\pnucltr";
        else if (style == QTextListFormat::ListLowerRoman)
            kind = "\\pnlcrm";
        else if (style == QTextListFormat::ListUpperRoman)
            kind = "\\pnucrm";
        // Readers of this older form show the number as written here, and number the items from
        // the start with the text before and after the number.
        const QTextListFormat format = list->format();
        std::string number = escapeText(ListItemText(block), false);
        std::string before = escapeText(format.numberPrefix(), false);
        std::string after = escapeText(
            format.hasProperty(QTextFormat::ListNumberSuffix) ? format.numberSuffix() : ".", false);
        return std::string("{\\pntext\\f0 ") + number + "\\tab}{\\*\\pn\\pnlvlbody" + kind +
               "\\pnstart" + std::to_string(listStart(format)) + "\\pnindent0" +
               (before.empty() ? "" : "{\\pntxtb " + before + "}") +
               (after.empty() ? "" : "{\\pntxta " + after + "}") + "}" + ls;
    }

    // The frame's blocks, separated by \par, and its tables; a table's last row ends the
    // paragraph before the block that always follows a table.
    std::string writeFrame(const QTextFrame *frame)
    {
        std::string out;
        bool afterBlock = false;
        for (auto it = frame->begin(); !it.atEnd(); ++it) {
            if (QTextFrame *child = it.currentFrame()) {
                if (auto *table = qobject_cast<QTextTable *>(child)) {
                    if (afterBlock)
                        out += "\\par\n";
                    out += writeTable(*table);
                } else {
                    // A frame of other kind holds blocks: they are written as paragraphs.
                    if (afterBlock)
                        out += "\\par\n";
                    out += writeFrame(child);
                    afterBlock = true;
                    continue;
                }
                afterBlock = false;
                continue;
            }
            const QTextBlock block = it.currentBlock();
            auto next = it;
            ++next;
            if (block == doc_.begin() && block.length() == 1 &&
                block.blockFormat().boolProperty(kBeforeTableProperty) && !next.atEnd() &&
                qobject_cast<QTextTable *>(next.currentFrame()) != nullptr)
                continue; // the block before a table that begins the document
            if (afterBlock)
                out += "\\par\n";
            out += writeParagraph(block, "");
            afterBlock = true;
        }
        return out;
    }

    std::string writeTable(const QTextTable &table)
    {
        const QTextTableFormat format = table.format();
        const QList<QTextLength> widths = format.columnWidthConstraints();
        const bool border = format.border() > 0;
        std::string out;
        for (int r = 0; r < table.rows(); ++r) {
            out += "\\trowd\\trgaph30";
            long right = 0;
            for (int c = 0; c < table.columns(); ++c) {
                QTextTableCell cell = table.cellAt(r, c);
                if (cell.row() == r && cell.column() == c && cell.columnSpan() > 1)
                    out += "\\clmgf";
                if (cell.column() < c)
                    out += "\\clmrg";
                if (cell.row() == r && cell.column() == c && cell.rowSpan() > 1)
                    out += "\\clvmgf";
                if (cell.row() < r)
                    out += "\\clvmrg";
                if (border)
                    out += "\\clbrdrt\\brdrs\\brdrw10\\clbrdrl\\brdrs\\brdrw10"
                           "\\clbrdrb\\brdrs\\brdrw10\\clbrdrr\\brdrs\\brdrw10";
                if (const QBrush shading = cell.format().background();
                    shading.style() != Qt::NoBrush)
                    out += "\\clcbpat" + std::to_string(colourIndex(shading.color()));
                double pixels = 96;
                if (c < widths.size() && widths[c].type() == QTextLength::FixedLength)
                    pixels = widths[c].rawValue();
                right += std::max(1L, std::lround(pixels * kTwipsPerPixel));
                out += "\\cellx" + std::to_string(std::min(right, long(kMaxTwips)));
            }
            out += "\n";
            for (int c = 0; c < table.columns(); ++c) {
                QTextTableCell cell = table.cellAt(r, c);
                if (cell.row() != r || cell.column() != c) {
                    out += "\\pard\\intbl\\cell\n"; // covered by a merged cell
                    continue;
                }
                bool first = true;
                for (auto it = cell.begin(); !it.atEnd(); ++it) {
                    if (it.currentFrame() != nullptr)
                        continue; // a table in a cell is beyond what the writer nests
                    if (!first)
                        out += "\\par\n";
                    first = false;
                    out += writeParagraph(it.currentBlock(), "\\intbl");
                }
                out += "\\cell\n";
            }
            out += "\\row\n";
        }
        return out;
    }

    std::string writeParagraph(const QTextBlock &block, const char *table)
    {
        std::string out;
        QTextBlockFormat format = block.blockFormat();
        out += "\\pard";
        out += table;
        Qt::Alignment align = format.alignment() & Qt::AlignHorizontal_Mask;
        if (align & Qt::AlignHCenter)
            out += "\\qc";
        else if (align & Qt::AlignRight)
            out += "\\qr";
        else if (align & Qt::AlignJustify)
            out += "\\qj";
        out += twips("\\li", format.leftMargin());
        out += twips("\\ri", format.rightMargin());
        out += twips("\\fi", format.textIndent());
        out += twips("\\sb", format.topMargin());
        out += twips("\\sa", format.bottomMargin());
        out += lineSpacing(format);
        if (format.layoutDirection() == Qt::RightToLeft)
            out += "\\rtlpar";
        if (format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore)
            out += "\\pagebb";
        for (const QTextOption::Tab &tab : format.tabPositions())
            out += tabStop(tab);
        out += listControls(block);
        // The paragraph mark's own format, then each run in a group of its own; runs of one
        // link stand together in the link's field.
        out += charControls(resolve(block.charFormat(), base_));
        out += ' ';
        QString link;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            QTextFragment fragment = it.fragment();
            QTextCharFormat chars = fragment.charFormat();
            QString href = chars.isAnchor() ? chars.anchorHref() : QString();
            if (href != link) {
                if (!link.isEmpty())
                    out += "}}";
                if (!href.isEmpty())
                    out += "{\\field{\\*\\fldinst HYPERLINK \"" + fieldArgument(href) +
                           "\"}{\\fldrslt ";
                link = href;
            }
            if (chars.isImageFormat()) {
                out += '{';
                out += charControls(resolve(chars, base_));
                for (qsizetype i = 0; i < fragment.text().size(); ++i)
                    out += writePicture(chars.toImageFormat());
                out += '}';
                continue;
            }
            out += '{';
            out += charControls(resolve(chars, base_));
            out += ' ';
            out += escapeText(fragment.text(), true);
            out += "}";
        }
        if (!link.isEmpty())
            out += "}}";
        return out;
    }

    // A field's argument in quotes: a backslash doubled, a quote as its URL escape.
    std::string fieldArgument(const QString &text)
    {
        QString argument = text;
        argument.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        argument.replace(QLatin1Char('"'), QLatin1String("%22"));
        return escapeText(argument, false);
    }

    // A picture read from RTF as its own bytes; any other as PNG.
    std::string writePicture(const QTextImageFormat &format)
    {
        const QUrl name(format.name());
        QVariantMap original =
            doc_.resource(QTextDocument::UserResource, originalUrl(format.name())).toMap();
        QString kind = original.value(QStringLiteral("kind")).toString();
        QByteArray data = original.value(QStringLiteral("data")).toByteArray();
        int width = original.value(QStringLiteral("width")).toInt();
        int height = original.value(QStringLiteral("height")).toInt();
        if (!original.contains(QStringLiteral("data"))) {
            QVariant resource = doc_.resource(QTextDocument::ImageResource, name);
            // Pasted pictures come as images, pixmaps or the bytes of a file.
            QImage image;
            if (resource.typeId() == QMetaType::QPixmap)
                image = qvariant_cast<QPixmap>(resource).toImage();
            else if (resource.typeId() == QMetaType::QByteArray)
                image = QImage::fromData(resource.toByteArray());
            else
                image = qvariant_cast<QImage>(resource);
            if (image.isNull())
                return {};
            QBuffer buffer(&data);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            kind = QStringLiteral("pngblip");
            width = image.width();
            height = image.height();
        }
        std::string out = "{\\pict" + (kind.isEmpty() ? "" : "\\" + kind.toStdString()) + "\\picw" +
                          std::to_string(width) + "\\pich" + std::to_string(height);
        if (format.width() > 0 && format.height() > 0)
            out += "\\picwgoal" + std::to_string(std::lround(format.width() * kTwipsPerPixel)) +
                   "\\pichgoal" + std::to_string(std::lround(format.height() * kTwipsPerPixel));
        static const char digits[] = "0123456789abcdef";
        for (qsizetype i = 0; i < data.size(); ++i) {
            if (i % 64 == 0)
                out += '\n';
            auto byte = static_cast<std::uint8_t>(data[i]);
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
        return out + "}";
    }

    // 7-bit RTF text for the document's code page: a character of the code page as its bytes
    // (\'hh); under another code page than Windows-1252 with \u before them, for readers that
    // take the font's character set for another code page; a character the code page does not
    // have as \u with '?' for readers without Unicode.
    std::string escapeText(const QString &text, bool body) const
    {
        std::string out;
        int skip = 1; // \uc in force
        for (qsizetype i = 0; i < text.size(); ++i) {
            char16_t unit = text[i].unicode();
            switch (unit) {
            case u'\\':
                out += "\\\\";
                continue;
            case u'{':
                out += "\\{";
                continue;
            case u'}':
                out += "\\}";
                continue;
            case u'\t':
                out += body ? "\\tab " : " ";
                continue;
            case 0x2028:
                out += body ? "\\line " : " ";
                continue;
            case 0x00A0:
                out += "\\~";
                continue;
            case 0x00AD:
                out += "\\-";
                continue;
            case 0x2011:
                out += "\\_";
                continue;
            case 0xFFFC:
                continue; // an embedded object has no text
            default:
                break;
            }
            if (unit >= 0x20 && unit < 0x7F) {
                out += static_cast<char>(unit);
                continue;
            }
            if (unit < 0x20)
                continue;
            char32_t codePoint = unit;
            bool pair = QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
                        QChar::isLowSurrogate(text[i + 1].unicode());
            if (pair)
                codePoint = QChar::surrogateToUcs4(unit, text[i + 1].unicode());
            std::optional<std::string> bytes;
            if (!pair && !QChar::isSurrogate(unit))
                bytes = CodePointToCodePage(codePage_, codePoint);
            if (bytes && !bytes->empty()) {
                std::string hex;
                for (char b : *bytes)
                    hex += hexByte(static_cast<std::uint8_t>(b));
                if (codePage_ != kAnsiCodePage) {
                    int count = static_cast<int>(bytes->size());
                    if (count != skip) {
                        out += "\\uc" + std::to_string(count);
                        skip = count;
                    }
                    out += "\\u" + std::to_string(static_cast<std::int16_t>(unit));
                }
                out += hex;
                continue;
            }
            if (skip != 1) {
                out += "\\uc1";
                skip = 1;
            }
            auto unicode = [&out](char16_t u) {
                out += std::string("\\u") + std::to_string(static_cast<std::int16_t>(u)) + "?";
            };
            unicode(unit);
            if (pair)
                unicode(text[++i].unicode());
        }
        if (skip != 1)
            out += "\\uc1 ";
        return out;
    }

    const QTextDocument &doc_;
    QFont base_;
    int codePage_;
    std::vector<QString> fonts_;
    int symbolFont_ = -1;
    std::vector<QColor> colours_;
    std::vector<QTextList *> lists_;
};

} // namespace

bool IsRtf(std::string_view bytes)
{
    std::size_t i = bytes.starts_with(kUtf8Mark) ? kUtf8Mark.size() : 0;
    while (i < bytes.size() &&
           (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n'))
        ++i;
    return bytes.substr(i).starts_with("{\\rtf");
}

QStringList ReadRtf(std::string_view rtf, QTextDocument &doc)
{
    if (!IsRtf(rtf))
        throw ERichTextError("The data is not rich text (RTF)");
    const bool utf8 = rtf.starts_with(kUtf8Mark);
    std::size_t start = rtf.find('{');
    Reader reader(rtf.substr(start), doc, utf8);
    return reader.Read();
}

std::string WriteRtf(const QTextDocument &doc)
{
    return Writer(doc).Write();
}

int RichTextCodePage(const QTextDocument &doc)
{
    QVariant codePage = doc.property(kCodePageProperty);
    return codePage.isValid() ? codePage.toInt() : kAnsiCodePage;
}

QString RichTextLossQuestion(const QStringList &dropped)
{
    return QStringLiteral("This document holds %1, which the editor cannot keep: storing it drops "
                          "them. Store it anyway ?")
        .arg(dropped.join(QStringLiteral(", ")));
}

QString ListItemText(const QTextBlock &block)
{
    QTextList *list = block.textList();
    if (list == nullptr)
        return {};
    const QTextListFormat format = list->format();
    if (!format.hasProperty(kListStartProperty) || !format.hasProperty(kListStyleProperty))
        return list->itemText(block);
    const int number = format.intProperty(kListStartProperty) + list->itemNumber(block);
    return format.numberPrefix() + listNumber(number, listStyleOf(format)) +
           (format.hasProperty(QTextFormat::ListNumberSuffix) ? format.numberSuffix()
                                                              : QStringLiteral("."));
}

bool HasListNumbersToDraw(const QTextDocument &doc)
{
    const QList<QTextList *> lists = doc.findChildren<QTextList *>();
    return std::any_of(lists.begin(), lists.end(), [](const QTextList *list) {
        return list->format().hasProperty(kListStyleProperty);
    });
}

void DrawListNumbers(QPainter &painter, const QTextDocument &doc, const QRectF &area)
{
    QAbstractTextDocumentLayout *layout = doc.documentLayout();
    for (const QTextList *list : doc.findChildren<QTextList *>()) {
        if (!list->format().hasProperty(kListStyleProperty))
            continue;
        for (int i = 0; i < list->count(); ++i) {
            const QTextBlock block = list->item(i);
            const QRectF bounds = layout->blockBoundingRect(block);
            if (bounds.top() > area.bottom() && QTextCursor(block).currentTable() == nullptr)
                break; // the items after it stand lower still
            if (!bounds.intersects(area) || block.layout() == nullptr ||
                block.layout()->lineCount() == 0)
                continue;
            // As Qt places its own numbers: a space before the first line's text, in the font
            // of the paragraph's first character.
            const QTextLine line = block.layout()->lineAt(0);
            const QTextCharFormat chars = QTextCursor(block).charFormat();
            const QFontMetricsF metrics(chars.font(), painter.device());
            const QString text = ListItemText(block);
            const QRectF textRect = line.naturalTextRect();
            QPointF at = bounds.topLeft() + textRect.topLeft();
            if (block.textDirection() == Qt::RightToLeft)
                at.rx() += textRect.width() + metrics.horizontalAdvance(QLatin1Char(' '));
            else
                at.rx() -=
                    metrics.horizontalAdvance(QLatin1Char(' ')) + metrics.horizontalAdvance(text);
            at.ry() += line.ascent();
            painter.save();
            painter.setFont(QFont(chars.font(), painter.device()));
            painter.setPen(chars.foreground().style() != Qt::NoBrush ? chars.foreground().color()
                                                                     : painter.pen().color());
            painter.drawText(at, text);
            painter.restore();
        }
    }
}

QString PlainText(const QTextDocument &doc)
{
    QString text = doc.toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    // Frame marks (tables) are structure, not text.
    text.remove(QChar(0xFDD0));
    text.remove(QChar(0xFDD1));
    return text;
}

QStringList LoadRichText(std::string_view bytes, QTextDocument &doc)
{
    if (IsRtf(bytes))
        return ReadRtf(bytes, doc);
    QString text = QStringFromAnsi(bytes);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    doc.setPlainText(text);
    doc.setProperty(kCodePageProperty, kAnsiCodePage);
    return {};
}

QStringList LoadRichTextFromFile(const QString &path, QTextDocument &doc)
{
    std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    return LoadRichText(RichTextFileContent(bytes, path), doc);
}

std::string RichTextFileContent(std::span<const std::uint8_t> bytes, const QString &path)
{
    const std::string_view content(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    // RTF reads its own code pages (and UTF-8 after the mark): its bytes stay as they are.
    return IsRtf(content) ? std::string(content) : TextFileToAnsi(content, path);
}

void SaveRichTextToFile(const QTextDocument &doc, const QString &path)
{
    WriteWholeFile(path, std::string_view(WriteRtf(doc)));
}

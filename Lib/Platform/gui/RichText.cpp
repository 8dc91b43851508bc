// RTF reader and writer.
//
// Reading: a lexer cuts the bytes into group braces, control words (letters, an optional signed
// number, an optional space delimiter), control symbols, \'hh escapes and runs of text. Every
// group saves the character, paragraph and destination state and its '}' restores them. Text
// of a paragraph collects as runs of equal character state; at \par the paragraph becomes one
// block of the document with the paragraph state in effect at that moment.
#include "RichText.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>

#include "AnsiText.h"
#include "FileIo.h"
#include "win/CodePage.h"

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

    // Binary data after \binN: skipped whole, or to the end of what there is.
    void SkipBytes(std::size_t count) { pos_ += std::min(count, text_.size() - pos_); }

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
// subgroup is read.
enum class Destination { Text, FontTable, ColourTable, ListLevel, Upr, Skip };

constexpr int kDefaultHalfPoints = 24;
constexpr int kMaxHalfPoints = 3276;
constexpr int kMaxTwips = 31680;        // 22 inches
constexpr double kTwipsPerPixel = 15.0; // 1440 per inch at 96 pixels per inch
// Word processors allow no more tab stops in a paragraph; more would only cost copies per group.
constexpr std::size_t kMaxTabStops = 64;

struct CharState {
    int font = -1; // -1: the default font
    int halfPoints = kDefaultHalfPoints;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    int colour = 0; // 0: automatic
    int highlight = 0;

    bool operator==(const CharState &) const = default;
};

struct ParaState {
    Qt::Alignment alignment = Qt::AlignLeft;
    int leftIndent = 0;
    int rightIndent = 0;
    int firstIndent = 0;
    int spaceBefore = 0;
    int spaceAfter = 0;
    ListKind list = ListKind::None;
    std::vector<QTextOption::Tab> tabs; // positions in twips
};

struct GroupState {
    CharState chr;
    ParaState para;
    Destination dest = Destination::Text;
    Destination uprOuter = Destination::Text; // where an \upr group's \ud content goes
    int unicodeSkip = 1;
};

struct TextRun {
    QString text;
    CharState chr;
};

int clampTwips(int value)
{
    return std::clamp(value, -kMaxTwips, kMaxTwips);
}

// Destinations whose content is not document text.
bool isSkippedDestination(std::string_view word)
{
    static constexpr std::string_view skipped =
        " aftncn aftnsep aftnsepc annotation atnauthor atnid atrfend atrfstart background "
        "bkmkend bkmkstart blipuid colorschememapping datastore do docvar falt fchars "
        "filetbl fldinst fontemb fontfile footer footerf footerl footerr footnote ftncn "
        "ftnsep ftnsepc generator header headerf headerl headerr info latentstyles "
        "lchars listoverridetable listpicture listtable listtext mmathPr nonshppict "
        "objdata object panose passwordhash pgdsctbl pict pntext protusertbl revtbl "
        "rsidtbl rxe shp shpinst shppict stylesheet tc template themedata txe userprops "
        "wgrffmtfilter xe xmlnstbl ";
    std::string key = std::string(" ") + std::string(word) + " ";
    return skipped.find(key) != std::string_view::npos;
}

// \ul and its styles (dotted, double, word, wave ...), all shown as one underline.
bool isUnderlineWord(std::string_view word)
{
    static constexpr std::string_view styles[] = {
        "ul",         "uld",       "uldash",     "uldashd", "uldashdd", "uldb",
        "ulhwave",    "ulldash",   "ulth",       "ulthd",   "ulthdash", "ulthdashd",
        "ulthdashdd", "ulthldash", "ululdbwave", "ulw",     "ulwave",
    };
    return std::find(std::begin(styles), std::end(styles), word) != std::end(styles);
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
        {"cell", u'\t'},
    };
    for (const Special &s : specials)
        if (s.word == word)
            return QChar(s.code);
    return QChar();
}

class Reader {
public:
    Reader(std::string_view rtf, QTextDocument &doc) : lexer_(rtf), doc_(doc), cursor_(&doc) {}

    void Read()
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
                openGroup();
                continue;
            }
            if (token.kind == TokenKind::GroupClose) {
                if (--depth == 0)
                    break;
                closeGroup();
                continue;
            }
            handle(token);
        }
        finishParagraph();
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
        cur_ = stack_.back();
        stack_.pop_back();
        // A list-level description applies to the paragraph that holds it.
        if (closing == Destination::ListLevel && cur_.dest == Destination::Text)
            cur_.para.list = pendingList_;
        atGroupStart_ = false;
        starred_ = false;
    }

    // -- tokens --

    void handle(const Token &token)
    {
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
            byteText(token.byte);
            break;
        case TokenKind::Text:
            for (char c : token.word)
                byteText(static_cast<std::uint8_t>(c));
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

    void controlWord(const Token &t, bool groupStart)
    {
        std::string_view w = t.word;
        const int p = t.param;
        const bool on = !t.hasParam || p != 0;

        if (w == "bin") {
            if (t.hasParam && p > 0)
                lexer_.SkipBytes(static_cast<std::size_t>(p));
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
        if (groupStart || starred_) {
            if (w == "fonttbl") {
                cur_.dest = Destination::FontTable;
                return;
            }
            if (w == "colortbl") {
                cur_.dest = Destination::ColourTable;
                colourComponents_ = {-1, -1, -1};
                return;
            }
            if (w == "pn") {
                cur_.dest = Destination::ListLevel;
                pendingList_ = ListKind::Bullet;
                return;
            }
            if (w == "upr") {
                cur_.uprOuter = cur_.dest;
                cur_.dest = Destination::Upr;
                return;
            }
            if (isSkippedDestination(w) || starred_) {
                cur_.dest = Destination::Skip;
                return;
            }
        }
        if (cur_.dest == Destination::FontTable) {
            if (w == "f" && t.hasParam) {
                commitFont();
                fontNumber_ = p;
            }
            return;
        }
        if (cur_.dest == Destination::ColourTable) {
            int value = std::clamp(p, 0, 255);
            if (w == "red")
                colourComponents_[0] = value;
            else if (w == "green")
                colourComponents_[1] = value;
            else if (w == "blue")
                colourComponents_[2] = value;
            return;
        }
        if (cur_.dest == Destination::ListLevel) {
            listLevelWord(w);
            return;
        }

        // Document text.
        if (w == "par" || w == "sect" || w == "page" || w == "row") {
            finishParagraph();
        } else if (w == "pard") {
            cur_.para = ParaState();
            tabType_ = QTextOption::LeftTab;
        } else if (w == "plain") {
            cur_.chr = CharState();
        } else if (w == "b") {
            cur_.chr.bold = on;
        } else if (w == "i") {
            cur_.chr.italic = on;
        } else if (isUnderlineWord(w)) {
            cur_.chr.underline = on;
        } else if (w == "ulnone") {
            cur_.chr.underline = false;
        } else if (w == "strike" || w == "striked") {
            cur_.chr.strike = on;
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
            // A list of the list table, which is not read: shown with bullets.
            if (cur_.para.list == ListKind::None)
                cur_.para.list = ListKind::Bullet;
        } else if (w == "deff") {
            defaultFont_ = p;
        } else if (w == "uc") {
            cur_.unicodeSkip = std::clamp(p, 0, 255);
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

    void listLevelWord(std::string_view w)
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
                pendingList_ = level.kind;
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
            byteText(static_cast<std::uint8_t>(symbol));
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

    void byteText(std::uint8_t byte)
    {
        if (cur_.dest == Destination::FontTable) {
            if (byte == ';')
                commitFont();
            else
                fontName_ += QChar(AnsiCharToWide(byte));
            return;
        }
        if (cur_.dest == Destination::ColourTable) {
            if (byte == ';') {
                auto [r, g, b] = colourComponents_;
                colours_.push_back(r < 0 && g < 0 && b < 0
                                       ? QColor()
                                       : QColor(std::max(r, 0), std::max(g, 0), std::max(b, 0)));
                colourComponents_ = {-1, -1, -1};
            }
            return;
        }
        if (byte < 0x20 && byte != '\t')
            return;
        text(QChar(AnsiCharToWide(byte)));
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
        if (runs_.empty() || !(runs_.back().chr == cur_.chr))
            runs_.push_back({QString(), cur_.chr});
        runs_.back().text += c;
    }

    void commitFont()
    {
        QString name = fontName_.trimmed();
        if (fontNumber_ >= 0 && !name.isEmpty() && !fonts_.count(fontNumber_))
            fonts_[fontNumber_] = name;
        fontName_.clear();
    }

    // -- output --

    QTextCharFormat charFormat(const CharState &chr) const
    {
        QTextCharFormat format;
        auto font = fonts_.find(chr.font >= 0 && fonts_.count(chr.font) ? chr.font : defaultFont_);
        if (font != fonts_.end())
            format.setFontFamilies(QStringList{font->second});
        format.setFontPointSize(chr.halfPoints / 2.0);
        format.setFontWeight(chr.bold ? QFont::Bold : QFont::Normal);
        format.setFontItalic(chr.italic);
        format.setFontUnderline(chr.underline);
        format.setFontStrikeOut(chr.strike);
        if (chr.colour > 0 && static_cast<std::size_t>(chr.colour) < colours_.size() &&
            colours_[static_cast<std::size_t>(chr.colour)].isValid())
            format.setForeground(colours_[static_cast<std::size_t>(chr.colour)]);
        if (chr.highlight > 0 && static_cast<std::size_t>(chr.highlight) < colours_.size() &&
            colours_[static_cast<std::size_t>(chr.highlight)].isValid())
            format.setBackground(colours_[static_cast<std::size_t>(chr.highlight)]);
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

    static QTextListFormat::Style listStyle(ListKind kind)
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

    // Emits the paragraph read so far as a block. Every \par ends one and the text after the
    // last \par is one more, so "text\par}" ends with an empty paragraph.
    void finishParagraph()
    {
        if (paragraphs_ == 0) {
            cursor_.setBlockFormat(blockFormat(cur_.para));
            cursor_.setBlockCharFormat(charFormat(cur_.chr));
        } else {
            // An explicit format keeps the new block out of the previous block's list.
            cursor_.insertBlock(blockFormat(cur_.para), charFormat(cur_.chr));
        }
        ++paragraphs_;
        for (const TextRun &run : runs_)
            cursor_.insertText(run.text, charFormat(run.chr));
        runs_.clear();
        if (cur_.para.list != ListKind::None) {
            if (list_ != nullptr && listKind_ == cur_.para.list) {
                list_->add(cursor_.block());
            } else {
                QTextListFormat format;
                format.setStyle(listStyle(cur_.para.list));
                // A paragraph indented by its own margin (as word processors write their lists)
                // shows its bullet in that margin, not one list step further in.
                if (cur_.para.leftIndent > 0)
                    format.setIndent(0);
                list_ = cursor_.createList(format);
                listKind_ = cur_.para.list;
            }
        } else {
            list_ = nullptr;
        }
    }

    Lexer lexer_;
    QTextDocument &doc_;
    QTextCursor cursor_;
    std::vector<GroupState> stack_;
    GroupState cur_;
    bool atGroupStart_ = false;
    bool starred_ = false;
    int skipCount_ = 0;

    std::map<int, QString> fonts_;
    int defaultFont_ = 0;
    int fontNumber_ = -1;
    QString fontName_;
    std::vector<QColor> colours_;
    std::array<int, 3> colourComponents_ = {-1, -1, -1};
    ListKind pendingList_ = ListKind::None;
    QTextOption::TabType tabType_ = QTextOption::LeftTab; // for the next \tx

    std::vector<TextRun> runs_;
    int paragraphs_ = 0;
    QTextList *list_ = nullptr;
    ListKind listKind_ = ListKind::None;
};

// ---- Writer ----

struct ResolvedChar {
    QString family;
    int halfPoints = kDefaultHalfPoints;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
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
    r.underline = format.hasProperty(QTextFormat::TextUnderlineStyle) ||
                          format.hasProperty(QTextFormat::FontUnderline)
                      ? format.fontUnderline()
                      : base.underline();
    r.strike =
        format.hasProperty(QTextFormat::FontStrikeOut) ? format.fontStrikeOut() : base.strikeOut();
    if (format.foreground().style() != Qt::NoBrush)
        r.colour = format.foreground().color();
    if (format.background().style() != Qt::NoBrush)
        r.highlight = format.background().color();
    return r;
}

class Writer {
public:
    explicit Writer(const QTextDocument &doc) : doc_(doc), base_(doc.defaultFont()) {}

    std::string Write()
    {
        collectTables();
        // Every block notes its mark's font before any list's Symbol, so \deff0 is a text font.
        if (fonts_.empty())
            fonts_.push_back(base_.family());
        std::string body = writeBody();
        std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1";
        out += "{\\fonttbl";
        for (std::size_t i = 0; i < fonts_.size(); ++i) {
            bool symbol = symbolFont_ == static_cast<int>(i);
            out += std::string("{\\f") + std::to_string(i) +
                   (symbol ? "\\ftech\\fcharset2 " : "\\fnil\\fcharset0 ");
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

    void collectTables()
    {
        for (QTextBlock block = doc_.begin(); block.isValid(); block = block.next()) {
            noteChar(resolve(block.charFormat(), base_));
            for (auto it = block.begin(); !it.atEnd(); ++it)
                noteChar(resolve(it.fragment().charFormat(), base_));
            QTextList *list = block.textList();
            if (list != nullptr && isBullet(list->format().style()) && symbolFont_ < 0) {
                fonts_.push_back(QStringLiteral("Symbol"));
                symbolFont_ = static_cast<int>(fonts_.size() - 1);
            }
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

    std::string charControls(const ResolvedChar &r)
    {
        std::string out = std::string("\\f") + std::to_string(fontIndex(r.family)) + "\\fs" +
                          std::to_string(r.halfPoints);
        if (r.bold)
            out += "\\b";
        if (r.italic)
            out += "\\i";
        if (r.underline)
            out += "\\ul";
        if (r.strike)
            out += "\\strike";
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
        QTextListFormat::Style style = list->format().style();
        if (isBullet(style)) {
            std::string f = std::string("\\f") + std::to_string(symbolFont_);
            return std::string("{\\pntext") + f + "\\'B7\\tab}{\\*\\pn\\pnlvlblt\\pnf" +
                   std::to_string(symbolFont_) + "\\pnindent0{\\pntxtb\\'B7}}";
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
        std::string number = escapeText(list->itemText(block), false);
        return std::string("{\\pntext\\f0 ") + number + "\\tab}{\\*\\pn\\pnlvlbody" + kind +
               "\\pnstart1\\pnindent0{\\pntxta .}}";
    }

    std::string writeBody()
    {
        std::string out;
        bool first = true;
        for (QTextBlock block = doc_.begin(); block.isValid(); block = block.next()) {
            if (!first)
                out += "\\par\n";
            first = false;
            QTextBlockFormat format = block.blockFormat();
            out += "\\pard";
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
            for (const QTextOption::Tab &tab : format.tabPositions())
                out += tabStop(tab);
            out += listControls(block);
            // The paragraph mark's own format, then each run in a group of its own.
            out += "\\plain";
            out += charControls(resolve(block.charFormat(), base_));
            out += ' ';
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                QTextFragment fragment = it.fragment();
                out += '{';
                out += charControls(resolve(fragment.charFormat(), base_));
                out += ' ';
                out += escapeText(fragment.text(), true);
                out += "}";
            }
        }
        return out;
    }

    // 7-bit RTF text: Windows-1252 characters as \'hh, others as \uN with '?' for readers
    // without Unicode.
    static std::string escapeText(const QString &text, bool body)
    {
        std::string out;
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
            char ansi = pair ? '?' : WideCharToAnsi(codePoint);
            if (ansi != '?') {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\'%02X", static_cast<unsigned char>(ansi));
                out += hex;
                continue;
            }
            auto unicode = [&out](char16_t u) {
                out += std::string("\\u") + std::to_string(static_cast<std::int16_t>(u)) + "?";
            };
            unicode(unit);
            if (pair)
                unicode(text[++i].unicode());
        }
        return out;
    }

    const QTextDocument &doc_;
    QFont base_;
    std::vector<QString> fonts_;
    int symbolFont_ = -1;
    std::vector<QColor> colours_;
};

} // namespace

bool IsRtf(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size() &&
           (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n'))
        ++i;
    return bytes.substr(i).starts_with("{\\rtf");
}

void ReadRtf(std::string_view rtf, QTextDocument &doc)
{
    if (!IsRtf(rtf))
        throw ERichTextError("The data is not rich text (RTF)");
    std::size_t start = rtf.find('{');
    Reader reader(rtf.substr(start), doc);
    reader.Read();
}

std::string WriteRtf(const QTextDocument &doc)
{
    return Writer(doc).Write();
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

void LoadRichText(std::string_view bytes, QTextDocument &doc)
{
    if (IsRtf(bytes)) {
        ReadRtf(bytes, doc);
        return;
    }
    QString text = QStringFromAnsi(bytes);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    doc.setPlainText(text);
}

void LoadRichTextFromFile(const QString &path, QTextDocument &doc)
{
    std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    LoadRichText(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), doc);
}

void SaveRichTextToFile(const QTextDocument &doc, const QString &path)
{
    WriteWholeFile(path, std::string_view(WriteRtf(doc)));
}

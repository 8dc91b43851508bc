// Rich text: hand-written RTF read into a document, malformed RTF loaded as far as it goes, the
// writer's output read back to the same document, and plain text for what is not RTF.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QPaintEngine>
#include <QPainter>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QTextTable>

#include "QtTestApplication.h"
#include "fixture_files.h"
#include "gui/AnsiText.h"
#include "gui/FileIo.h"
#include "gui/RichEdit.h"
#include "gui/RichText.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads RTF into a QTextDocument with ReadRtf and writes documents built with Qt through WriteRtf,
// comparing what comes back. ReadRtf throws ERichTextError for input that is not RTF, that nests
// too deeply or that needs an unknown code page. Otherwise it returns the list of features the
// document could not keep. LoadRichText and LoadRichTextFromFile read RTF when the bytes are RTF
// and plain text when they are not. Helpers turn documents into comparable forms: block texts,
// list items, per-block and per-fragment summaries, and table cells. Round trips check the reread
// document and that writing it again gives the same bytes.
QString utf8(const char *text)
{
    return QString::fromUtf8(text);
}

// One entry per block, including the empty last block a final paragraph mark leaves.
std::vector<QString> blockTexts(const QTextDocument &doc)
{
    std::vector<QString> texts;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        texts.push_back(b.text());
    return texts;
}

QTextBlock blockAt(const QTextDocument &doc, int n)
{
    // Blocks are numbered from 0; a number past the end gives an invalid block.
    return doc.findBlockByNumber(n);
}

// The format of the first character of Needle.
QTextCharFormat formatOf(const QTextDocument &doc, const QString &needle)
{
    // Searches the whole plain text. A missing needle gives -1, fails the check and leaves the
    // cursor at position 0.
    int at = static_cast<int>(doc.toPlainText().indexOf(needle));
    EXPECT_GE(at, 0) << needle.toStdString();
    QTextCursor cursor(const_cast<QTextDocument *>(&doc));
    // Qt's charFormat gives the format of the character before the cursor, so the cursor goes one
    // past the first character of the match.
    cursor.setPosition(at + 1);
    return cursor.charFormat();
}

QString familyOf(const QTextCharFormat &format)
{
    // Only the first family counts; a format with no family gives an empty name.
    QStringList families = format.fontFamilies().toStringList();
    return families.isEmpty() ? QString() : families.first();
}

std::unique_ptr<QTextDocument> read(const std::string &rtf)
{
    // A fresh document per call. The list of losses ReadRtf returns is dropped here.
    auto doc = std::make_unique<QTextDocument>();
    ReadRtf(rtf, *doc);
    return doc;
}

const char *const wordpadDocument =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1030{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}"
    "{\\f1\\froman\\fprq2\\fcharset0 Times New Roman;}{\\f2\\fnil\\fcharset2 Symbol;}}\r\n"
    "{\\colortbl ;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}\r\n"
    "{\\*\\generator Msftedit 5.41.21.2510;}\\viewkind4\\uc1\\pard\\qc\\b\\f0\\fs28 "
    "Title\\b0\\par\r\n"
    "\\pard\\li720\\ri360\\fi-360\\cf1\\i red italic\\i0\\cf0  plain \\ul under\\ulnone  "
    "\\strike gone\\strike0  \\f1\\fs20 times\\f0\\fs24\\par\r\n"
    "{\\pntext\\f2\\'B7\\tab}{\\*\\pn\\pnlvlblt\\pnf2\\pnindent0{\\pntxtb\\'B7}}\\fi-200\\li200 "
    "bullet one\\par\r\n"
    "{\\pntext\\f2\\'B7\\tab}bullet two\\par\r\n"
    "\\pard caf\\'e9 \\'80 \\u8364? end\\par\r\n"
    "}\r\n";

TEST(RtfReader, ReadsAWordProcessorsDocument)
{
    QTextDocument doc;
    ReadRtf(wordpadDocument, doc);
    EXPECT_EQ(blockTexts(doc),
              (std::vector<QString>{"Title", "red italic plain under gone times", "bullet one",
                                    "bullet two", utf8("caf\u00e9 \u20ac \u20ac end"), ""}));

    EXPECT_EQ(blockAt(doc, 0).blockFormat().alignment(), Qt::AlignHCenter);
    QTextCharFormat title = formatOf(doc, "Title");
    EXPECT_EQ(title.fontWeight(), QFont::Bold);
    // \fs counts half-points: \fs28 is 28 / 2 = 14 pt.
    EXPECT_EQ(title.fontPointSize(), 14.0);
    EXPECT_EQ(familyOf(title), "Arial");

    QTextBlockFormat indented = blockAt(doc, 1).blockFormat();
    EXPECT_EQ(indented.alignment(), Qt::AlignLeft);
    EXPECT_DOUBLE_EQ(indented.leftMargin(), 48.0); // 720 twips at 96 pixels per inch
    // Twips become pixels by dividing by 15: \ri360 gives 24 and \fi-360 gives −24.
    EXPECT_DOUBLE_EQ(indented.rightMargin(), 24.0);
    EXPECT_DOUBLE_EQ(indented.textIndent(), -24.0);
    QTextCharFormat red = formatOf(doc, "red");
    // \cf1 is the first real colour. Entry 0 is the empty one before the table's first semicolon,
    // and \cf0 selects it.
    EXPECT_EQ(red.foreground().color(), QColor(255, 0, 0));
    EXPECT_TRUE(red.fontItalic());
    EXPECT_EQ(red.fontWeight(), QFont::Normal);
    QTextCharFormat plain = formatOf(doc, "plain");
    // Back at \cf0, the text has no foreground brush at all rather than a black one.
    EXPECT_EQ(plain.foreground().style(), Qt::NoBrush);
    EXPECT_FALSE(plain.fontItalic());
    EXPECT_TRUE(formatOf(doc, "under").fontUnderline());
    EXPECT_FALSE(formatOf(doc, "gone").fontUnderline());
    EXPECT_TRUE(formatOf(doc, "gone").fontStrikeOut());
    QTextCharFormat times = formatOf(doc, "times");
    EXPECT_EQ(familyOf(times), "Times New Roman");
    // \fs20 is 10 pt, and \f1 switches to the table's second font.
    EXPECT_EQ(times.fontPointSize(), 10.0);

    // The two bullet paragraphs share one Qt list, made from the \pn destination with \pnlvlblt,
    // which gives a disc.
    QTextList *list = blockAt(doc, 2).textList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->format().style(), QTextListFormat::ListDisc);
    EXPECT_EQ(list->format().indent(), 0);       // the bullet stands in the paragraph's own margin
    EXPECT_EQ(blockAt(doc, 3).textList(), list); // the paragraph properties carry on
    EXPECT_EQ(list->count(), 2);
    EXPECT_EQ(blockAt(doc, 4).textList(), nullptr); // \pard ends the list
}

TEST(RtfReader, LoadsWhatItCanOfMalformedData)
{
    struct Case {
        const char *rtf;
        std::vector<QString> blocks;
    };
    // Unclosed groups are read to the end, and after the outermost group closes, extra braces and
    // text are ignored. A trailing lone backslash is dropped. A \' escape with too few or non-hex
    // digits leaves its characters as text: "a\'4" gives "a4" and "a\'zzb" gives "azzb". An
    // unclosed font or colour table, even with out-of-range values, leaves one empty block.
    const Case cases[] = {
        {"{\\rtf1 abc", {"abc"}},
        {"{\\rtf1 {\\b bold", {"bold"}},
        {"{\\rtf1 abc}}}} trailing", {"abc"}},
        {"{\\rtf1 a\\", {"a"}},
        {"{\\rtf1 a\\'4", {"a4"}},
        {"{\\rtf1 a\\'zzb}", {"azzb"}},
        {"{\\rtf1 x\\bin3 {}}y}", {"xy"}},
        {"{\\rtf1 x\\bin99999999 abc}", {"x"}},
        {"{\\rtf1{\\fonttbl{\\f0 Arial", {""}},
        {"{\\rtf1{\\colortbl ;\\red300\\green-5", {""}},
        {"{\\rtf1 \\par\\par", {"", "", ""}},
        {"{\\rtf1 a\\u b}", {"ab"}},
        {"{\\rtf1 \\u-32768?x}", {utf8("\u8000x")}},
        {"{\\rtf1 {\\*\\unknown hidden}{\\*\\fldinst HYPERLINK x}{\\fldrslt shown}}", {"shown"}},
        // A picture whose data is cut short still stands in the text (shown as a frame).
        {"{\\rtf1 {\\pict\\pngblip 89504e47}{\\info{\\title T}}{\\stylesheet{\\s0 Normal;}}v}",
         {utf8("\ufffcv")}},
        {"{\\rtf1 \\verylongcontrolwordthatgoesonandonandonpastthirtytwoletters1 z}", {"z"}},
        {"{\\rtf1 \\b99999999999999999999 big}", {"big"}},
        {"{\\rtf1 {}{}{{}}x}", {"x"}},
        {"{\\rtf1 a\\\r\nb}", {"a", "b"}}, // backslash before a line end: a paragraph mark
        {"{\\rtf1 a\rb\nc\x01}", {"abc"}},
    };
    for (const Case &c : cases) {
        QTextDocument doc;
        ReadRtf(c.rtf, doc);
        EXPECT_EQ(blockTexts(doc), c.blocks) << c.rtf;
    }
}

TEST(RtfReader, ClampsSizesAndIgnoresNonsense)
{
    // Zero and negative sizes are ignored, so each text keeps the size before it. "a" keeps the
    // default; "c" keeps the size that b's huge value was capped to, 1638 pt, i.e. 3276
    // half-points.
    auto doc = read("{\\rtf1\\fs-5 a\\fs99999999999 b\\fs0 c}");
    EXPECT_EQ(formatOf(*doc, "a").fontPointSize(), 12.0); // the default 24 half-points
    EXPECT_EQ(formatOf(*doc, "b").fontPointSize(), 1638.0);
    EXPECT_EQ(formatOf(*doc, "c").fontPointSize(), 1638.0);
    // \li is capped at 31680 twips: 31680 / 15 = 2112 pixels.
    auto indent = read("{\\rtf1\\li99999999 x}");
    EXPECT_DOUBLE_EQ(blockAt(*indent, 0).blockFormat().leftMargin(), 31680 / 15.0);
}

TEST(RtfReader, SkipsTheFallbackAfterUnicodeCharacters)
{
    struct Case {
        const char *rtf;
        const char *text;
    };
    const Case cases[] = {
        {"{\\rtf1 \\u8364?x}", "\u20acx"},
        {"{\\rtf1\\uc2 \\u8364 ??x}", "\u20acx"},
        {"{\\rtf1\\uc0 \\u8364 x}", "\u20acx"},
        {"{\\rtf1 \\u8364\\'80x}", "\u20acx"},
        {"{\\rtf1 \\u8364\\bullet x}", "\u20acx"},
        {"{\\rtf1 {\\uc3 \\u8364 a}bc}", "\u20acbc"}, // a group's end ends the skipping
        {"{\\rtf1 \\u55357?\\u56832?}", "\U0001F600"},
        {"{\\rtf1 \\u233\\'e9 caf}", "\u00e9 caf"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(read(c.rtf)->toPlainText(), utf8(c.text)) << c.rtf;
}

TEST(RtfReader, ReadsSpecialCharacters)
{
    struct Case {
        const char *rtf;
        const char *text;
    };
    // Each goes between "a" and "b", so the space that ends a control word must be swallowed and
    // not printed. \'93 and \'94 are read in the default code page.
    const Case cases[] = {
        {"\\lquote ", "\u2018"},    {"\\rquote ", "\u2019"},
        {"\\ldblquote ", "\u201c"}, {"\\rdblquote ", "\u201d"},
        {"\\bullet ", "\u2022"},    {"\\endash ", "\u2013"},
        {"\\emdash ", "\u2014"},    {"\\~", "\u00a0"},
        {"\\-", "\u00ad"},          {"\\_", "\u2011"},
        {"\\{\\}\\\\", "{}\\"},     {"\\tab ", "\t"},
        {"\\line ", "\u2028"},      {"\\'93\\'94", "\u201c\u201d"},
    };
    for (const Case &c : cases) {
        std::string rtf = std::string("{\\rtf1 a") + c.rtf + "b}";
        // The block's own text: the document's plain text turns some of these into others.
        EXPECT_EQ(read(rtf)->begin().text(), utf8("a") + utf8(c.text) + utf8("b")) << c.rtf;
    }
}

TEST(RtfReader, ReadsFontAndColourTables)
{
    // Entries need not be groups: a bare table separates its fonts with semicolons.
    auto bare = read("{\\rtf1{\\fonttbl\\f0\\fswiss Arial;\\f1\\froman Times New Roman;}\\f1 t}");
    EXPECT_EQ(familyOf(formatOf(*bare, "t")), "Times New Roman");

    auto deff = read("{\\rtf1\\deff1{\\fonttbl{\\f0 Arial;}{\\f1 Courier New;}}"
                     "x\\plain y\\f7 z}");
    // \deff1 makes f1 the font for text before any \f, the font \plain returns to, and the one an
    // unknown number falls back to.
    EXPECT_EQ(familyOf(formatOf(*deff, "x")), "Courier New");
    EXPECT_EQ(familyOf(formatOf(*deff, "y")), "Courier New");
    EXPECT_EQ(familyOf(formatOf(*deff, "z")), "Courier New"); // unknown font: the default

    // A \fonttbl inside \info is skipped with its destination, so f0 comes from the real table
    // after it.
    auto skipped =
        read("{\\rtf1{\\info{\\fonttbl{\\f0 Wingdings;}}}{\\fonttbl{\\f0 Arial;}}\\f0 s}");
    EXPECT_EQ(familyOf(formatOf(*skipped, "s")), "Arial");

    // Subgroups inside an entry, such as \*\panose and \*\falt, add nothing to the font's name.
    auto nested = read("{\\rtf1{\\fonttbl{\\f0\\fnil{\\*\\panose 020b0604}Verdana"
                       "{\\*\\falt Geneva};}}\\f0 v}");
    EXPECT_EQ(familyOf(formatOf(*nested, "v")), "Verdana");

    // \highlight takes its colour from the same table as \cf. Index 0 and an index past the
    // table's end both give no brush.
    auto colours = read("{\\rtf1{\\colortbl ;\\red0\\green128\\blue0;}"
                        "\\cf1\\highlight1 g\\cf0\\highlight0 n\\cf9 o}");
    EXPECT_EQ(formatOf(*colours, "g").foreground().color(), QColor(0, 128, 0));
    EXPECT_EQ(formatOf(*colours, "g").background().color(), QColor(0, 128, 0));
    EXPECT_EQ(formatOf(*colours, "n").foreground().style(), Qt::NoBrush);
    EXPECT_EQ(formatOf(*colours, "o").foreground().style(), Qt::NoBrush);
}

TEST(RtfReader, ReadsUnderlineStylesTabStopsAndUnicodeAlternatives)
{
    // The styles the editor has are kept; double, thick and words-only underlines show as the
    // nearest style, and are named as what the editor cannot keep.
    using F = QTextCharFormat;
    struct Underline {
        const char *rtf;
        F::UnderlineStyle style;
        bool kept;
    };
    const Underline underlines[] = {
        {"\\ul", F::SingleUnderline, true},        {"\\uld", F::DotLine, true},
        {"\\uldash", F::DashUnderline, true},      {"\\uldashd", F::DashDotLine, true},
        {"\\uldashdd", F::DashDotDotLine, true},   {"\\ulwave", F::WaveUnderline, true},
        {"\\uldb", F::SingleUnderline, false},     {"\\ulth", F::SingleUnderline, false},
        {"\\ulw", F::SingleUnderline, false},      {"\\ulhwave", F::WaveUnderline, false},
        {"\\ululdbwave", F::WaveUnderline, false}, {"\\ulthd", F::DotLine, false},
    };
    for (const Underline &u : underlines) {
        SCOPED_TRACE(u.rtf);
        QTextDocument doc;
        QStringList lost =
            ReadRtf(std::string("{\\rtf1 a") + u.rtf + " b\\ulnone  c" + u.rtf + "0 d}", doc);
        EXPECT_EQ(formatOf(doc, "b").underlineStyle(), u.style);
        EXPECT_EQ(formatOf(doc, "c").underlineStyle(), F::NoUnderline);
        EXPECT_EQ(formatOf(doc, "d").underlineStyle(), F::NoUnderline);
        // The lost list is non-empty exactly for the styles shown as a near one.
        EXPECT_EQ(lost.isEmpty(), u.kept) << lost.join(", ").toStdString();
        QTextDocument back;
        // WriteRtf writes only styles the editor keeps, so reading its output loses nothing and
        // gives the same style again.
        EXPECT_TRUE(ReadRtf(WriteRtf(doc), back).isEmpty());
        EXPECT_EQ(formatOf(back, "b").underlineStyle(), u.style);
    }

    // Stops keep the order they are written in, not sorted: \tx720 is a left stop at 48 px,
    // \tqr\tx2880 a right stop at 192 and \tqc\tx1440 a centre stop at 96. In the second
    // paragraph, -5 and 0 add no stop either.
    auto tabbed = read("{\\rtf1\\pard\\tx720\\tqr\\tldot\\tx2880\\tqc\\tx1440 a\\tab b\\par "
                       "\\pard\\tx-5\\tx0 c}");
    QList<QTextOption::Tab> stops = blockAt(*tabbed, 0).blockFormat().tabPositions();
    ASSERT_EQ(stops.size(), 3);
    EXPECT_EQ(stops[0], QTextOption::Tab(48, QTextOption::LeftTab));
    EXPECT_EQ(stops[1], QTextOption::Tab(192, QTextOption::RightTab));
    EXPECT_EQ(stops[2], QTextOption::Tab(96, QTextOption::CenterTab));
    EXPECT_TRUE(blockAt(*tabbed, 1).blockFormat().tabPositions().isEmpty()); // \pard, no stops

    // 500 stops 10 twips apart; the reader keeps at most 64.
    std::string many = "{\\rtf1";
    for (int i = 1; i <= 500; ++i)
        many += "\\tx" + std::to_string(i * 10);
    many += " x}";
    EXPECT_EQ(blockAt(*read(many), 0).blockFormat().tabPositions().size(), 64);

    // Only the Unicode form of an \upr pair shows; its ANSI form is skipped.
    EXPECT_EQ(read("{\\rtf1 a{\\upr b{\\*\\ud c\\u8364?}}d}")->toPlainText(), utf8("ac\u20acd"));
    EXPECT_EQ(read("{\\rtf1 a{\\upr b}d}")->toPlainText(), "ad");
}

TEST(RtfReader, ReadsNumberedLists)
{
    // The \pntext groups hold the numbers as another reader showed them and are left out of the
    // text. The \pn destination with \pndec makes the decimal list.
    auto doc = read("{\\rtf1{\\*\\pn\\pnlvlbody\\pndec\\pnstart1{\\pntxta .}}"
                    "{\\pntext 1.\\tab}one\\par{\\pntext 2.\\tab}two\\par\\pard after}");
    EXPECT_EQ(blockTexts(*doc), (std::vector<QString>{"one", "two", "after"}));
    ASSERT_NE(blockAt(*doc, 0).textList(), nullptr);
    EXPECT_EQ(blockAt(*doc, 0).textList()->format().style(), QTextListFormat::ListDecimal);
    EXPECT_EQ(blockAt(*doc, 1).textList(), blockAt(*doc, 0).textList());
    EXPECT_EQ(blockAt(*doc, 2).textList(), nullptr);
}

// Each paragraph as its list shows it: the item's number, a tab, the text.
std::vector<QString> itemsOf(const QTextDocument &doc)
{
    std::vector<QString> items;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        items.push_back(b.textList() ? ListItemText(b) + "\t" + b.text() : b.text());
    return items;
}

std::string listHead(const char *levels)
{
    // One list with id 1 and the given levels, plus a \ls1 override pointing at it; callers append
    // the paragraphs and the closing brace.
    return std::string("{\\rtf1\\ansi{\\*\\listtable{\\list\\listtemplateid1") + levels +
           "\\listid1}}{\\*\\listoverridetable{\\listoverride\\listid1\\listoverridecount0\\ls1}}";
}

// Lists number their items as the author's list does, from its start and with its own text
// around the number, on screen, in what the writer leaves for readers of the older list form
// and when read back; the empty paragraph after the last mark is no item.
TEST(RtfReader, NumbersListsAsTheAuthorsListDoes)
{
    struct Case {
        const char *name;
        std::string rtf;
        std::vector<QString> items;
        std::vector<std::string> fallback; // in what the writer writes
    };
    // The same two items serve the first three cases. Their \listtext always says 5. and 6., and
    // the roman and letter cases show the reader numbers from the level instead.
    const char *items = "{\\listtext 5.\\tab}\\pard\\ls1\\li720\\fi-360 five\\par"
                        "{\\listtext 6.\\tab}\\pard\\ls1\\li720\\fi-360 six\\par}";
    // Lower letters starting at 3 give c and d, set inside the parentheses of the level text.
    // Fallback lists the pieces the writer must leave for readers of \pn only: a \pntext per item
    // with the computed number, \pnstart, and the text after (\pntxta) or before (\pntxtb) the
    // number.
    const Case cases[] = {
        {"decimal from 5",
         listHead("{\\listlevel\\levelnfc0\\levelstartat5{\\leveltext \\'02\\'00.;}"
                  "{\\levelnumbers\\'01;}}") +
             items,
         {"5.\tfive", "6.\tsix", ""},
         {"{\\pntext\\f0 5.\\tab}", "{\\pntext\\f0 6.\\tab}", "\\pnstart5", "{\\pntxta .}",
          "\\levelstartat5"}},
        {"roman with a parenthesis",
         listHead("{\\listlevel\\levelnfc1\\levelstartat1{\\leveltext \\'02\\'00);}"
                  "{\\levelnumbers\\'01;}}") +
             items,
         {"I)\tfive", "II)\tsix", ""},
         {"{\\pntext\\f0 II)\\tab}", "\\pnucrm\\pnstart1", "{\\pntxta )}"}},
        {"lower letters from 3 between parentheses",
         listHead("{\\listlevel\\levelnfc4\\levelstartat3{\\leveltext \\'03(\\'00);}"
                  "{\\levelnumbers\\'02;}}") +
             items,
         {"(c)\tfive", "(d)\tsix", ""},
         {"{\\pntext\\f0 (d)\\tab}", "{\\pntxtb (}{\\pntxta )}", "\\levelstartat3"}},
        {"older paragraph numbering",
         "{\\rtf1{\\pntext 5)\\tab}{\\*\\pn\\pnlvlbody\\pndec\\pnstart5{\\pntxta )}}five\\par"
         "{\\pntext 6)\\tab}six\\par}",
         {"5)\tfive", "6)\tsix", ""},
         {"{\\pntext\\f0 6)\\tab}", "\\pnstart5"}},
        // As the writer ends a document whose last item is empty: the item names its list.
        {"a last item that is empty",
         "{\\rtf1{\\*\\pn\\pnlvlbody\\pndec{\\pntxta .}}one\\par\\pard{\\*\\pn\\pnlvlbody\\pndec"
         "{\\pntxta .}}}",
         {"1.\tone", "2.\t"},
         {"{\\pntext\\f0 2.\\tab}"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = read(c.rtf);
        EXPECT_EQ(itemsOf(*doc), c.items);
        const std::string rtf = WriteRtf(*doc);
        for (const std::string &part : c.fallback)
            EXPECT_THAT(rtf, HasSubstr(part));
        // Reading the written RTF must give the same items, so the writer keeps the start and the
        // text around the number, not only the list's style.
        EXPECT_EQ(itemsOf(*read(rtf)), c.items) << rtf;
    }
}

// A paint device that keeps what text is drawn on it and where.
class TextRecorder : public QPaintDevice {
public:
    // One text as the engine received it, with its position in device coordinates.
    struct Drawn {
        QString text;
        QPointF at;
    };
    std::vector<Drawn> drawn;

    // QPaintDevice declares this const, so engine_ is mutable and a non-const pointer can be
    // handed out.
    QPaintEngine *paintEngine() const override { return &engine_; }

protected:
    // An 800 × 600 device at 96 dpi, the resolution at which 15 twips make a pixel.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return 800;
        case PdmHeight:
            return 600;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            // With a ratio of 1, the scaled value is Qt's scale factor itself.
            return static_cast<int>(devicePixelRatioFScale());
        default:
            return 1;
        }
    }

private:
    class Engine : public QPaintEngine {
    public:
        explicit Engine(TextRecorder &owner) : owner_(owner) {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        // Pixmaps, polygons and paths are accepted and dropped; only text is recorded.
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        void drawPath(const QPainterPath &) override {}
        void drawTextItem(const QPointF &at, const QTextItem &item) override
        {
            // "at" is in the painter's current coordinates. Mapping it through the transform gives
            // device coordinates, so texts drawn under different translations can be compared.
            owner_.drawn.push_back({item.text(), painter()->transform().map(at)});
        }
        Type type() const override { return QPaintEngine::User; }

    private:
        TextRecorder &owner_;
    };
    // Built with a reference to the device it records into.
    mutable Engine engine_{*this};
};

// Qt numbers every list from 1. The numbers of a list that starts elsewhere are drawn in Qt's
// place for them, before the first line of each item, and Qt draws none of its own: in the
// field view's and the editor's control and on the page.
TEST(RichEdit, DrawsTheNumbersOfAListThatStartsElsewhere)
{
    // A decimal level starting at 5 with ")" after the number, two items and a paragraph after the
    // list.
    const std::string rtf =
        listHead("{\\listlevel\\levelnfc0\\levelstartat5{\\leveltext \\'02\\'00);}"
                 "{\\levelnumbers\\'01;}}") +
        "\\pard\\ls1\\li720\\fi-360 five\\par\\pard\\ls1\\li720\\fi-360 six\\par\\pard after}";
    // Each number with the text drawn on the same line after it.
    auto numbers = [](const TextRecorder &page) {
        // Pairs each drawn text with every text on the same y, to its right and less than 40
        // pixels away: a number and the first word of its item. Any number Qt drew itself would
        // add pairs and fail the comparison.
        std::vector<std::string> found;
        for (const TextRecorder::Drawn &number : page.drawn)
            for (const TextRecorder::Drawn &text : page.drawn)
                if (text.at.y() == number.at.y() && text.at.x() > number.at.x() &&
                    text.at.x() - number.at.x() < 40)
                    found.push_back(number.text.toStdString() + " " + text.text.toStdString());
        return found;
    };
    const std::vector<std::string> expected = {"5) five", "6) six"};

    // The editor widget, rendered onto the recorder as on screen.
    TRichEdit edit;
    ReadRtf(rtf, *edit.document());
    edit.resize(400, 300);
    TextRecorder screen;
    edit.render(&screen);
    EXPECT_EQ(numbers(screen), expected);

    // On a page, drawContents draws the text and DrawListNumbers adds the numbers with the same
    // painter. The pairs must match the widget's.
    QTextDocument doc;
    ReadRtf(rtf, doc);
    doc.setTextWidth(400);
    TextRecorder page;
    {
        QPainter painter(&page);
        doc.drawContents(&painter);
        DrawListNumbers(painter, doc, QRectF(0, 0, 400, 600));
    }
    EXPECT_EQ(numbers(page), expected);
}

// Text a tracked change deleted is left out (a deleted paragraph mark joins its paragraph to the
// next) and inserted text is kept; a column break ends a paragraph and joins no words, and a
// break right after a paragraph mark (as LibreOffice writes column and section breaks) adds no
// empty paragraph.
TEST(RtfReader, LeavesOutDeletedTextAndBreaksAtColumns)
{
    struct Case {
        const char *rtf;
        std::vector<QString> blocks;
    };
    // A \deleted group is dropped and \revised text is kept, and a deleted \par joins "one" to "
    // two". A picture inside a deletion goes too. \column splits a paragraph without joining
    // words. \column, \sect or \page straight after \par adds no empty paragraph.
    const Case cases[] = {
        {"{\\rtf1 The price {\\deleted\\revauthdel1\\revdttmdel1 was never approved }is "
         "{\\revised\\revauth1\\revdttm1 100 EUR} final.}",
         {"The price is 100 EUR final."}},
        {"{\\rtf1 one{\\deleted\\revauthdel1 \\par} two\\par three}", {"one two", "three"}},
        {"{\\rtf1 {\\deleted gone{\\pict\\pngblip 00}}kept}", {"kept"}},
        {"{\\rtf1 two\\column three}", {"two", "three"}},
        {"{\\rtf1 two\\par \\column\\pard three\\par \\sect\\sectd\\pard after\\par \\page last}",
         {"two", "three", "after", "last"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(blockTexts(*read(c.rtf)), c.blocks) << c.rtf;
}

// A page break before a paragraph, as a paragraph's format (\pagebb) or a break within or after
// a paragraph (\page), starts that paragraph on a new page, and is written back as the former.
// The empty paragraph after the last mark starts no page.
TEST(RtfReader, KeepsPageBreaks)
{
    // Breaks written three ways: \pagebb on "two", \page inside the paragraph "three" so that
    // "four" starts a page, and \page after the \par before "five".
    const char *const rtf = "{\\rtf1 one\\par \\pard\\pagebb two\\par \\pard three\\page four\\par "
                            "\\page\\pard five\\par}";
    const std::vector<QString> blocks = {"one", "two", "three", "four", "five", ""};
    // One flag per block: two, four and five start pages, and the trailing empty block does not.
    const std::vector<bool> breaks = {false, true, false, true, true, false};
    auto pageBreaks = [](const QTextDocument &doc) {
        std::vector<bool> before;
        // The page break policy is a set of flags; the & tests the always-before bit alone.
        for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
            before.push_back(b.blockFormat().pageBreakPolicy() &
                             QTextFormat::PageBreak_AlwaysBefore);
        return before;
    };
    auto doc = read(rtf);
    EXPECT_EQ(blockTexts(*doc), blocks);
    EXPECT_EQ(pageBreaks(*doc), breaks);
    QTextDocument back;
    // Written and read again, every break comes back on the same block, now in the \pagebb form.
    ReadRtf(WriteRtf(*doc), back);
    EXPECT_EQ(blockTexts(back), blocks);
    EXPECT_EQ(pageBreaks(back), breaks);
}

TEST(RtfReader, RefusesWhatIsNotRtfAndDeepNesting)
{
    struct Case {
        const char *bytes;
        bool rtf;
    };
    // IsRtf allows whitespace before the opening brace and needs the full "{\rtf" start. The empty
    // string and a missing brace both fail.
    const Case cases[] = {
        {"{\\rtf1 x}", true}, {" \r\n\t{\\rtf1}", true}, {"{\\rt", false}, {"plain text", false},
        {"", false},          {"\\rtf1", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsRtf(c.bytes), c.rtf) << c.bytes;

    QTextDocument doc;
    EXPECT_THROW(ReadRtf("plain", doc), ERichTextError);
    // Ten levels past kMaxRtfDepth throw; ten levels below it read normally.
    std::string deep = "{\\rtf1" + std::string(kMaxRtfDepth + 10, '{') + "x";
    EXPECT_THROW(ReadRtf(deep, doc), ERichTextError);
    std::string deepButFine = "{\\rtf1" + std::string(kMaxRtfDepth - 10, '{') + "x";
    ReadRtf(deepButFine, doc);
    EXPECT_EQ(doc.toPlainText(), "x");
}

TEST(RichTextContent, PlainTextWhenNotRtf)
{
    QTextDocument doc;
    // Not RTF, so it is read as plain text: CR LF, a lone CR and a lone LF each end a line, and
    // the lone 8-bit byte comes out as é.
    LoadRichText("line1\r\nline2\rline3\ncaf\xe9", doc);
    EXPECT_EQ(blockTexts(doc),
              (std::vector<QString>{"line1", "line2", "line3", utf8("caf\u00e9")}));
    // Loading into the same document replaces its content, and the RTF bytes are read as RTF.
    LoadRichText(wordpadDocument, doc);
    EXPECT_EQ(blockAt(doc, 0).text(), "Title");
}

// ---- Writer ----

std::string tabsOf(const QTextBlockFormat &format)
{
    // Each stop as "type@position ", the type as its enum number, so a block's stops compare as
    // one string.
    std::string out;
    for (const QTextOption::Tab &tab : format.tabPositions())
        out += std::to_string(int(tab.type)) + "@" + std::to_string(tab.position) + " ";
    return out;
}

// What a reader shows of a document: per block its text, paragraph format and list, per
// fragment its text and character attributes.
std::vector<std::string> summary(const QTextDocument &doc)
{
    std::vector<std::string> lines;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        // The paragraph properties the writer must carry: alignment, margins, first-line indent,
        // space before and after, tabs, and line height only when set. Then the direction, and the
        // list's style, item text and indent.
        QTextBlockFormat f = b.blockFormat();
        std::string line =
            "block align=" + std::to_string(int(f.alignment())) +
            " li=" + std::to_string(f.leftMargin()) + " ri=" + std::to_string(f.rightMargin()) +
            " fi=" + std::to_string(f.textIndent()) + " sb=" + std::to_string(f.topMargin()) +
            " sa=" + std::to_string(f.bottomMargin()) + " tabs=" + tabsOf(f) +
            (f.hasProperty(QTextFormat::LineHeight) ? " line=" + std::to_string(f.lineHeight()) +
                                                          "/" + std::to_string(f.lineHeightType())
                                                    : std::string()) +
            (f.layoutDirection() == Qt::RightToLeft ? " rtl" : "") + " list=" +
            (b.textList() ? std::to_string(int(b.textList()->format().style())) + " item " +
                                b.textList()->itemText(b).toStdString() + " indent " +
                                std::to_string(b.textList()->format().indent())
                          : std::string("none"));
        // A block inside a table also records its cell's place and span, the table's size and its
        // border.
        if (QTextTable *table = QTextCursor(b).currentTable()) {
            // cellAt with a position finds the cell that contains the block.
            QTextTableCell cell = table->cellAt(b.position());
            line += " cell=" + std::to_string(cell.row()) + "," + std::to_string(cell.column()) +
                    " span=" + std::to_string(cell.rowSpan()) + "x" +
                    std::to_string(cell.columnSpan()) + " of " + std::to_string(table->rows()) +
                    "x" + std::to_string(table->columns()) +
                    " border=" + std::to_string(table->format().border());
        }
        lines.push_back(line);
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            QTextCharFormat c = it.fragment().charFormat();
            if (c.isImageFormat()) {
                // A picture is summarised by its declared size and by the size of the image
                // resource it names. A picture whose data was lost shows as 0x0.
                QTextImageFormat image = c.toImageFormat();
                QImage shown = qvariant_cast<QImage>(
                    doc.resource(QTextDocument::ImageResource, QUrl(image.name())));
                lines.push_back("  picture " + std::to_string(image.width()) + "x" +
                                std::to_string(image.height()) + " showing " +
                                std::to_string(shown.width()) + "x" +
                                std::to_string(shown.height()));
                continue;
            }
            // A link adds a line with its target before the fragment's own line.
            if (c.isAnchor())
                lines.push_back("  link " + c.anchorHref().toStdString());
            // Bold counts from DemiBold up, and the baseline offset is rounded to a whole number.
            // Spacing, stretch and colours appear only when set.
            lines.push_back(
                "  [" + it.fragment().text().toStdString() + "] " + familyOf(c).toStdString() +
                " " + std::to_string(c.fontPointSize()) +
                (c.fontWeight() >= QFont::DemiBold ? " b" : "") + (c.fontItalic() ? " i" : "") +
                (c.underlineStyle() != QTextCharFormat::NoUnderline
                     ? " u" + std::to_string(c.underlineStyle())
                     : "") +
                (c.fontStrikeOut() ? " s" : "") +
                (c.baselineOffset() != 0
                     ? " offset=" + std::to_string(std::lround(c.baselineOffset()))
                     : "") +
                (c.fontLetterSpacing() != 0 ? " spacing=" + std::to_string(c.fontLetterSpacing())
                                            : "") +
                (c.fontStretch() != 0 ? " stretch=" + std::to_string(c.fontStretch()) : "") +
                (c.foreground().style() != Qt::NoBrush
                     ? " fg=" + c.foreground().color().name().toStdString()
                     : "") +
                (c.background().style() != Qt::NoBrush
                     ? " bg=" + c.background().color().name().toStdString()
                     : ""));
        }
    }
    return lines;
}

std::unique_ptr<QTextDocument> richDocument()
{
    // A document that exercises the writer: braces and backslashes to escape, a justified
    // paragraph with all margins, two font families in several sizes, colour and highlight, and a
    // tab. Also a line separator, characters outside the code page and outside 16 bits, special
    // spaces and hyphens, a right-aligned line, and two lists of different styles.
    auto owned = std::make_unique<QTextDocument>();
    QTextDocument &doc = *owned;
    doc.setDefaultFont(QFont(QStringLiteral("Arial"), 8));
    QTextCursor cursor(&doc);
    auto chars = [](const char *family, double size) {
        QTextCharFormat f;
        f.setFontFamilies({QString::fromLatin1(family)});
        f.setFontPointSize(size);
        return f;
    };
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    cursor.setBlockFormat(centred);
    QTextCharFormat bold = chars("Arial", 14);
    bold.setFontWeight(QFont::Bold);
    // The heading holds the three characters RTF must escape: both braces and the backslash.
    cursor.insertText(QStringLiteral("Heading {with} \\braces\\"), bold);

    QTextBlockFormat indented;
    // Justified, with left, right, top and bottom margins and a hanging first line, so every
    // paragraph measure is written.
    indented.setAlignment(Qt::AlignJustify);
    indented.setLeftMargin(48);
    indented.setRightMargin(24);
    indented.setTextIndent(-12);
    indented.setTopMargin(4);
    indented.setBottomMargin(8);
    cursor.insertBlock(indented, chars("Arial", 8));
    QTextCharFormat italic = chars("Courier New", 12.5);
    italic.setFontItalic(true);
    italic.setForeground(QColor(200, 10, 20));
    cursor.insertText(QStringLiteral("italic red "), italic);
    QTextCharFormat marked = chars("Arial", 8);
    marked.setFontUnderline(true);
    marked.setFontStrikeOut(true);
    marked.setBackground(QColor(255, 255, 0));
    cursor.insertText(QStringLiteral("marked"), marked);
    // One run holds a tab, a U+2028 line separator, code-page and non-code-page characters, a
    // character beyond 16 bits, a no-break space, a soft hyphen and a non-breaking hyphen.
    cursor.insertText(utf8("\ttab\u2028line caf\u00e9 \u20ac \u03a9 \U0001F600 "
                           "nb\u00a0sp soft\u00adhy non\u2011break"),
                      chars("Arial", 30));

    QTextBlockFormat right;
    right.setAlignment(Qt::AlignRight);
    cursor.insertBlock(right, chars("Arial", 8));
    cursor.insertText(QStringLiteral("right"), chars("Arial", 8));

    QTextBlockFormat plainBlock;
    plainBlock.setAlignment(Qt::AlignLeft);
    // The first item makes a list from its block, and later items join it with add, so each call
    // gives exactly one list.
    auto addList = [&](QTextListFormat::Style style, std::initializer_list<const char *> items) {
        QTextList *list = nullptr;
        for (const char *item : items) {
            cursor.insertBlock(plainBlock, chars("Arial", 8));
            cursor.insertText(QString::fromLatin1(item), chars("Arial", 8));
            if (list == nullptr) {
                QTextListFormat format;
                format.setStyle(style);
                list = cursor.createList(format);
            } else {
                list->add(cursor.block());
            }
        }
    };
    addList(QTextListFormat::ListDisc, {"first bullet", "second bullet"});
    cursor.insertBlock(plainBlock, chars("Arial", 8)); // between the lists, empty
    addList(QTextListFormat::ListDecimal, {"one", "two"});
    return owned;
}

TEST(RtfWriter, WhatItWritesReadsBackToTheSameDocument)
{
    auto owned = richDocument();
    QTextDocument &doc = *owned;
    std::string rtf = WriteRtf(doc);
    QTextDocument back;
    ReadRtf(rtf, back);
    // The summaries compare formats, and the plain texts compare text. Writing the read document
    // must reproduce the RTF byte for byte.
    EXPECT_EQ(summary(back), summary(doc)) << rtf;
    EXPECT_EQ(back.toPlainText(), doc.toPlainText());
    // Written again, nothing changes.
    EXPECT_EQ(WriteRtf(back), rtf);
}

// One paragraph "before X after" whose X carries one format the editor can set.
struct FormatCase {
    const char *name;
    std::function<void(QTextCharFormat &)> chars;
    std::function<void(QTextBlockFormat &)> block;
    QTextListFormat::Style list = QTextListFormat::ListStyleUndefined;
    const char *text = "X";
};

std::unique_ptr<QTextDocument> documentWith(const FormatCase &c)
{
    // The marked text sits between "before " and " after" in plain 10 pt Arial, so a format
    // leaking onto its neighbours shows in the summary.
    auto doc = std::make_unique<QTextDocument>();
    doc->setDefaultFont(QFont(QStringLiteral("Arial"), 10));
    QTextCursor cursor(doc.get());
    QTextBlockFormat block;
    if (c.block)
        c.block(block);
    cursor.setBlockFormat(block);
    QTextCharFormat plain;
    plain.setFontFamilies({QStringLiteral("Arial")});
    plain.setFontPointSize(10);
    cursor.insertText(QStringLiteral("before "), plain);
    QTextCharFormat marked = plain;
    if (c.chars)
        c.chars(marked);
    cursor.insertText(utf8(c.text), marked);
    cursor.insertText(QStringLiteral(" after"), plain);
    // With a list style, the paragraph becomes the first item and a plain "second item" follows it
    // in the same list.
    if (c.list != QTextListFormat::ListStyleUndefined) {
        QTextListFormat list;
        list.setStyle(c.list);
        // As the editor makes them: a paragraph with its own margin keeps its bullet there.
        if (block.leftMargin() > 0)
            list.setIndent(0);
        cursor.createList(list);
        cursor.insertBlock();
        cursor.insertText(QStringLiteral("second item"), plain);
    }
    return doc;
}

TEST(RtfRoundTrip, EveryFormatTheEditorSetsSurvivesRtfAndBack)
{
    using CF = QTextCharFormat;
    using BF = QTextBlockFormat;
    // Turns a list of stops into a block setter that holds its own copy of the list.
    auto tabs = [](std::initializer_list<QTextOption::Tab> stops) {
        return [list = QList<QTextOption::Tab>(stops)](BF &f) { f.setTabPositions(list); };
    };
    // The cases include 11.5 pt, a size RTF's half-points can hold, and black, which must stay an
    // explicit colour distinct from none. Also raised and lowered text, character spacing and
    // scaling, each line-height type, and a decimal tab stop on ".".
    const FormatCase cases[] = {
        {"font name", [](CF &f) { f.setFontFamilies({QStringLiteral("Courier New")}); }, {}},
        {"font name outside ASCII", [](CF &f) { f.setFontFamilies({utf8("Caf\u00e9 Sans")}); }, {}},
        {"small size", [](CF &f) { f.setFontPointSize(7); }, {}},
        {"half-point size", [](CF &f) { f.setFontPointSize(11.5); }, {}},
        {"large size", [](CF &f) { f.setFontPointSize(72); }, {}},
        {"bold", [](CF &f) { f.setFontWeight(QFont::Bold); }, {}},
        {"italic", [](CF &f) { f.setFontItalic(true); }, {}},
        {"underline", [](CF &f) { f.setFontUnderline(true); }, {}},
        {"dotted underline", [](CF &f) { f.setUnderlineStyle(CF::DotLine); }, {}},
        {"dashed underline", [](CF &f) { f.setUnderlineStyle(CF::DashUnderline); }, {}},
        {"dash-dot underline", [](CF &f) { f.setUnderlineStyle(CF::DashDotLine); }, {}},
        {"dash-dot-dot underline", [](CF &f) { f.setUnderlineStyle(CF::DashDotDotLine); }, {}},
        {"wavy underline", [](CF &f) { f.setUnderlineStyle(CF::WaveUnderline); }, {}},
        {"raised", [](CF &f) { f.setBaselineOffset(30); }, {}},
        {"lowered", [](CF &f) { f.setBaselineOffset(-30); }, {}},
        {"character spacing",
         [](CF &f) {
             f.setFontLetterSpacingType(QFont::AbsoluteSpacing);
             f.setFontLetterSpacing(2);
         },
         {}},
        {"character scaling", [](CF &f) { f.setFontStretch(150); }, {}},
        {"strike-out", [](CF &f) { f.setFontStrikeOut(true); }, {}},
        {"colour", [](CF &f) { f.setForeground(QColor(0x12, 0x80, 0xfe)); }, {}},
        {"black is a colour too", [](CF &f) { f.setForeground(QColor(0, 0, 0)); }, {}},
        {"everything at once",
         [](CF &f) {
             f.setFontFamilies({QStringLiteral("Times New Roman")});
             f.setFontPointSize(16);
             f.setFontWeight(QFont::Bold);
             f.setFontItalic(true);
             f.setFontUnderline(true);
             f.setFontStrikeOut(true);
             f.setForeground(QColor(200, 0, 0));
         },
         {}},
        {"left", {}, [](BF &f) { f.setAlignment(Qt::AlignLeft); }},
        {"centre", {}, [](BF &f) { f.setAlignment(Qt::AlignHCenter); }},
        {"right", {}, [](BF &f) { f.setAlignment(Qt::AlignRight); }},
        {"justified", {}, [](BF &f) { f.setAlignment(Qt::AlignJustify); }},
        {"left indent", {}, [](BF &f) { f.setLeftMargin(48); }},
        {"right indent", {}, [](BF &f) { f.setRightMargin(24); }},
        {"hanging first line", {}, [](BF &f) { f.setTextIndent(-16); }},
        {"indented first line", {}, [](BF &f) { f.setTextIndent(32); }},
        {"line spacing of one and a half lines",
         {},
         [](BF &f) { f.setLineHeight(150, QTextBlockFormat::ProportionalHeight); }},
        {"line spacing of at least 20 pixels",
         {},
         [](BF &f) { f.setLineHeight(20, QTextBlockFormat::MinimumHeight); }},
        {"line spacing of exactly 16 pixels",
         {},
         [](BF &f) { f.setLineHeight(16, QTextBlockFormat::FixedHeight); }},
        {"right-to-left", {}, [](BF &f) { f.setLayoutDirection(Qt::RightToLeft); }},
        {"left tab stops",
         {},
         tabs({QTextOption::Tab(96, QTextOption::LeftTab),
               QTextOption::Tab(192, QTextOption::LeftTab)})},
        {"right, centre and decimal tab stops",
         {},
         tabs({QTextOption::Tab(48, QTextOption::CenterTab),
               QTextOption::Tab(144, QTextOption::RightTab),
               QTextOption::Tab(240, QTextOption::DelimiterTab, QLatin1Char('.'))})},
        {"tab characters", {}, {}, QTextListFormat::ListStyleUndefined, "a\tb\t\tc"},
        {"bullets", {}, {}, QTextListFormat::ListDisc},
        {"numbering", {}, {}, QTextListFormat::ListDecimal},
        {"bullets in an indented paragraph",
         {},
         [](BF &f) {
             f.setLeftMargin(48);
             f.setTextIndent(-24);
         },
         QTextListFormat::ListDisc},
        {"line break", {}, {}, QTextListFormat::ListStyleUndefined, "one\u2028two"},
    };
    // Each case runs alone in its own document: the reread summary and the rewritten bytes must
    // both match.
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = documentWith(c);
        std::string rtf = WriteRtf(*doc);
        QTextDocument back;
        ReadRtf(rtf, back);
        EXPECT_EQ(summary(back), summary(*doc)) << rtf;
        EXPECT_EQ(WriteRtf(back), rtf);
    }
}

TEST(RtfRoundTrip, EveryCharacterOfTheCodePageAndBeyondSurvives)
{
    QString all;
    // Each byte from 0x80 to 0xFF is converted on its own by QStringFromAnsi.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        char c = static_cast<char>(byte);
        all += QStringFromAnsi(std::string_view(&c, 1));
    }
    // 128 characters means every byte gave exactly one.
    ASSERT_EQ(all.size(), 128);
    const QString texts[] = {
        all,
        utf8("Greek \u03b1\u03b2\u03b3 \u03a9, Cyrillic \u0416\u0438\u0432, CJK \u65e5\u672c"),
        utf8("emoji \U0001F600 \U0001F44D, math \U0001D400, replacement \ufffd"),
        utf8("quotes \u2018a\u2019 \u201cb\u201d, dashes \u2013 \u2014, euro \u20ac"),
        utf8("braces {x} and back\\slash \\{"),
    };
    for (const QString &text : texts) {
        QTextDocument doc;
        doc.setPlainText(text);
        std::string rtf = WriteRtf(doc);
        // Whatever the text, the written RTF stays 7-bit.
        for (char c : rtf)
            ASSERT_LT(static_cast<unsigned char>(c), 0x80) << rtf;
        QTextDocument back;
        ReadRtf(rtf, back);
        // Only the first block is compared, since none of the texts contains a line break.
        EXPECT_EQ(back.begin().text(), text) << rtf;
        EXPECT_EQ(WriteRtf(back), rtf);
    }
}

TEST(RtfWriter, WritesSevenBitTextWithTheCodePageAndUnicodeEscapes)
{
    QTextDocument doc;
    doc.setPlainText(utf8("caf\u00e9 \u20ac \u03a9 \U0001F600 {x} a\\b"));
    std::string rtf = WriteRtf(doc);
    for (char c : rtf)
        ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80) << rtf;
    EXPECT_THAT(rtf, testing::StartsWith("{\\rtf1\\ansi\\ansicpg1252"));
    EXPECT_THAT(rtf, HasSubstr("caf\\'E9 \\'80 \\u937? \\u-10179?\\u-8704? \\{x\\} a\\\\b"));
    // Counts braces outside escapes: the depth must never go below 0 and must end at 0.
    int depth = 0;
    for (std::size_t i = 0; i < rtf.size(); ++i) {
        if (rtf[i] == '\\') {
            ++i; // an escaped brace does not count
            continue;
        }
        depth += rtf[i] == '{' ? 1 : rtf[i] == '}' ? -1 : 0;
        ASSERT_GE(depth, 0);
    }
    EXPECT_EQ(depth, 0);
}

TEST(RtfWriter, WritesBulletsAsWordProcessorsExpectThem)
{
    QTextDocument doc;
    QTextCursor cursor(&doc);
    cursor.insertText(QStringLiteral("item"));
    QTextListFormat bullets;
    bullets.setStyle(QTextListFormat::ListDisc);
    cursor.createList(bullets);
    std::string rtf = WriteRtf(doc);
    // A bullet list is written in the old paragraph-numbering form: its bullet in a \pntext group
    // and a Symbol font added to the font table. A document without lists gets no Symbol entry.
    EXPECT_THAT(rtf, HasSubstr("\\pnlvlblt"));
    EXPECT_THAT(rtf, HasSubstr("{\\pntext"));
    EXPECT_THAT(rtf, HasSubstr("Symbol;}"));
    QTextDocument plain;
    plain.setPlainText(QStringLiteral("no lists"));
    EXPECT_THAT(WriteRtf(plain), Not(HasSubstr("Symbol")));
}

TEST(RichTextFiles, SaveAndLoad)
{
    QTemporaryDir dir;
    QString rtfPath = dir.filePath(QStringLiteral("doc.rtf"));
    auto owned = richDocument();
    QTextDocument &doc = *owned;
    // An RTF file saved and loaded back must match in every summarised format.
    SaveRichTextToFile(doc, rtfPath);
    QTextDocument back;
    LoadRichTextFromFile(rtfPath, back);
    EXPECT_EQ(summary(back), summary(doc));

    QString txtPath = dir.filePath(QStringLiteral("notes.txt"));
    // A plain text file loads through the same call, with CR LF ending its line. A missing file
    // throws EFOpenError.
    WriteWholeFile(txtPath, std::string_view("first\r\nsecond"));
    LoadRichTextFromFile(txtPath, back);
    EXPECT_EQ(blockTexts(back), (std::vector<QString>{"first", "second"}));
    EXPECT_THROW(LoadRichTextFromFile(dir.filePath(QStringLiteral("missing.rtf")), back),
                 EFOpenError);
}

// Documents shaped as word processors, a rich edit control, a mail program and a text editor
// write them: their text, tables, pictures and links show, and nothing of their styles, fields'
// codes, HTML tags, themes or binary objects does.
TEST(RtfReader, ReadsDocumentsOfOtherWriters)
{
    struct Case {
        const char *file;
        std::vector<QString> blocks;
    };
    // Each corpus file with the texts of its blocks. Pictures and embedded results show as U+FFFC,
    // a link as its text, and a cell's paragraphs as blocks of their own.
    const Case cases[] = {
        {"word_document.rtf",
         {"Quarterly notes",
          utf8("Sales\tregion\tcaf\u00e9 \u201equoted\u201c \u20ac 50 old double"
               "notes"),
          "first point", utf8("second point with a picture \ufffc"), "cell one", "cell two",
          "A footnote and an annotation", ""}},
        {"libreoffice.rtf",
         {utf8("\u00dcberschrift mit Umlaut"),
          utf8("Rot und fett normal kursiv unterstrichen durch \u4e2d\u6587"), "rechts\tLink",
          utf8("Aufz\u00e4hlung eins"), utf8("Aufz\u00e4hlung zwei"), ""}},
        {"textedit.rtf",
         {"Notes from the meeting", "", "Decisions", "keep the red item",
          utf8("second one \u2013 with a dash"), "code\\path{braces}"}},
        {"richedit_control.rtf",
         {"Heading", "Normal bold italic underline strike red green blue", "right aligned",
          "indented both sides", "hanging\tindent", "one", "two", "first", "second",
          // A Greek font's bytes are read in its character set's code page.
          utf8("\u03b1\u03b2\u03b3 \u03b1\u03b2\u03b3"), "huge tiny", ""}},
        {"outlook_html.rtf", {"Dear colleague,", utf8("the file is at here&nbsp;\u00a0ok"), ""}},
        // An embedded object shows (and keeps) its result's picture.
        {"binary.rtf", {"before  after ", utf8("\ufffc end")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        QTextDocument doc;
        LoadRichTextFromFile(QStringLiteral(QUVARO_RTF_CORPUS "/") + QLatin1String(c.file), doc);
        EXPECT_EQ(blockTexts(doc), c.blocks);
    }

    // From the first file: the centred bold 16 pt title, the fonts and colour of runs, tab stops
    // at 96 px left and 576 px right, a list from the list table, a 1 × 2 table and a link on
    // "notes".
    QTextDocument word;
    LoadRichTextFromFile(QStringLiteral(QUVARO_RTF_CORPUS "/word_document.rtf"), word);
    EXPECT_EQ(blockAt(word, 0).blockFormat().alignment(), Qt::AlignHCenter);
    EXPECT_EQ(formatOf(word, "Quarterly").fontWeight(), QFont::Bold);
    EXPECT_EQ(formatOf(word, "Quarterly").fontPointSize(), 16.0);
    EXPECT_EQ(familyOf(formatOf(word, "Sales")), "Calibri");
    EXPECT_EQ(familyOf(formatOf(word, utf8("caf"))), utf8("Caf\u00e9 Sans"));
    EXPECT_EQ(formatOf(word, utf8("caf")).foreground().color(), QColor(255, 0, 0));
    EXPECT_TRUE(formatOf(word, "old").fontStrikeOut());
    EXPECT_TRUE(formatOf(word, " double").fontUnderline());
    EXPECT_EQ(blockAt(word, 1).blockFormat().tabPositions(),
              (QList<QTextOption::Tab>{QTextOption::Tab(96, QTextOption::LeftTab),
                                       QTextOption::Tab(576, QTextOption::RightTab)}));
    ASSERT_NE(blockAt(word, 2).textList(), nullptr); // \ls: a list of the list table
    EXPECT_EQ(blockAt(word, 3).textList(), blockAt(word, 2).textList());
    EXPECT_EQ(blockAt(word, 2).textList()->format().style(), QTextListFormat::ListDisc);
    // Block 4 is the first cell's paragraph, so the cursor there finds the table.
    QTextTable *table = QTextCursor(blockAt(word, 4)).currentTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->rows(), 1);
    EXPECT_EQ(table->columns(), 2);
    EXPECT_EQ(table->cellAt(blockAt(word, 5).position()).column(), 1);
    // One character into "notes", because charFormat reads the character before the cursor.
    QTextCursor link(&word);
    link.setPosition(blockAt(word, 1).position() +
                     static_cast<int>(blockAt(word, 1).text().indexOf("notes")) + 1);
    EXPECT_EQ(link.charFormat().anchorHref(), "http://example.invalid/notes");

    // A second file checks right alignment, an exact colour, a bullet and a decimal list, and 36
    // pt text.
    QTextDocument control;
    LoadRichTextFromFile(QStringLiteral(QUVARO_RTF_CORPUS "/richedit_control.rtf"), control);
    EXPECT_EQ(blockAt(control, 2).blockFormat().alignment(), Qt::AlignRight);
    EXPECT_EQ(formatOf(control, "green").foreground().color(), QColor(0, 176, 80));
    ASSERT_NE(blockAt(control, 5).textList(), nullptr);
    EXPECT_EQ(blockAt(control, 5).textList()->format().style(), QTextListFormat::ListDisc);
    ASSERT_NE(blockAt(control, 7).textList(), nullptr);
    EXPECT_EQ(blockAt(control, 7).textList()->format().style(), QTextListFormat::ListDecimal);
    EXPECT_EQ(formatOf(control, "huge").fontPointSize(), 36.0);
}

// ---- Code pages, lists, tables, pictures and links of other editors ----

QString fixturePath(const char *name)
{
    // Paths under the rtf folder of the test fixtures.
    return QString::fromStdString(quvaro_test::FixturePath(std::string("rtf/") + name));
}

// Documents in the forms older editors write them: the document's code page alone, a font of
// another character set in a Western document, a \u character with its code page fallback, and
// double-byte Japanese whose second bytes are partly plain text.
TEST(RtfReader, ReadsTextInTheCodePageOfTheDocumentOrItsFont)
{
    struct Case {
        const char *file;
        std::vector<QString> blocks;
        int codePage;
    };
    // Each file with its blocks and the code page RichTextCodePage reports after loading. A
    // document in one code page keeps it, and the double-byte file reports 932. A Western document
    // that only uses fonts of other character sets stays 1252.
    const Case cases[] = {
        {"cp1251.rtf",
         {utf8("\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440!"),
          utf8("\u0415\u0449\u0451 \u0441\u0442\u0440\u043e\u043a\u0430 \u2014 "
               "\u00ab\u0446\u0438\u0442\u0430\u0442\u0430\u00bb"),
          ""},
         1251},
        {"cp1250.rtf",
         {utf8("Caf\u00e9 P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148 "
               "\u00fap\u011bl \u010f\u00e1belsk\u00e9 \u00f3dy end"),
          ""},
         1252},
        {"cp1253.rtf",
         {utf8("\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u03ba\u03cc\u03c3\u03bc\u03b5 "
               "\u03a9"),
          ""},
         1252},
        {"cp932.rtf",
         {utf8("\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8{\u62ec\u5f27}\u3067\u3059\u3002"),
          ""},
         932},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        QTextDocument doc;
        // An empty lost list: each of these documents loads without losses.
        EXPECT_TRUE(LoadRichTextFromFile(fixturePath(c.file), doc).isEmpty());
        EXPECT_EQ(blockTexts(doc), c.blocks);
        EXPECT_EQ(RichTextCodePage(doc), c.codePage);
    }
    QTextDocument japanese;
    LoadRichTextFromFile(fixturePath("cp932.rtf"), japanese);
    // The font's name is itself read in the double-byte code page.
    EXPECT_EQ(familyOf(formatOf(japanese, utf8("\u65e5"))),
              utf8("\uff2d\uff33 \u30b4\u30b7\u30c3\u30af"));
}

TEST(RtfReader, RefusesTextInACodePageItCannotConvert)
{
    struct Case {
        const char *rtf;
        const char *error; // "" when the document reads
        const char *text;
    };
    const Case cases[] = {
        {"{\\rtf1\\ansi\\ansicpg4242 \\'cf}", "code page 4242", ""},
        {"{\\rtf1{\\fonttbl{\\f0\\fcharset99 Odd;}}\\f0 \\'cf}", "character set 99", ""},
        // 7-bit text needs no code page; a \u character needs none either.
        {"{\\rtf1\\ansi\\ansicpg4242 plain \\u1055?}", "", "plain \u041f"},
        {"{\\rtf1{\\fonttbl{\\f0\\fcharset99 Odd;}{\\f1 Arial;}}\\f1 caf\\'e9}", "", "caf\u00e9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rtf);
        QTextDocument doc;
        // Each branch checks the other half of the case: a normal return needs an empty expected
        // error, and a throw needs a non-empty one.
        try {
            ReadRtf(c.rtf, doc);
            EXPECT_STREQ(c.error, "");
            EXPECT_EQ(doc.toPlainText(), utf8(c.text));
        } catch (const ERichTextError &e) {
            EXPECT_THAT(e.Message(), HasSubstr(c.error));
            EXPECT_STRNE(c.error, "");
        }
    }
}

TEST(RtfReader, SkipsAUtf8ByteOrderMark)
{
    struct Case {
        const char *bytes;
        const char *text;
    };
    // IsRtf accepts the mark before the header, and LoadRichText reads past it.
    const Case cases[] = {
        {"\xEF\xBB\xBF{\\rtf1 hello}", "hello"},
        {"\xEF\xBB\xBF\r\n{\\rtf1\\ansi {\\b bold} caf\\'e9}", "bold caf\u00e9"},
        // Raw 8-bit text after the mark is UTF-8.
        {"\xEF\xBB\xBF{\\rtf1 caf\xC3\xA9 \xE2\x82\xAC}", "caf\u00e9 \u20ac"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_TRUE(IsRtf(c.bytes));
        QTextDocument doc;
        LoadRichText(c.bytes, doc);
        EXPECT_EQ(doc.toPlainText(), utf8(c.text));
    }
}

TEST(RtfWriter, WritesForTheCodePageTheDocumentCameIn)
{
    struct Case {
        const char *file;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"cp1251.rtf", {"\\ansicpg1251", "\\fcharset204 ", "\\u1055\\'CF\\u1088\\'F0"}},
        {"cp932.rtf", {"\\ansicpg932", "\\fcharset128 ", "\\uc2\\u26085\\'93\\'FA"}},
        {"cp1250.rtf", {"\\ansicpg1252", "Caf\\'E9", "P\\u345?"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        QTextDocument doc;
        LoadRichTextFromFile(fixturePath(c.file), doc);
        QTextCursor(&doc).insertText(utf8("\u00e9\u20ac\U0001F600 "));
        std::string rtf = WriteRtf(doc);
        for (char ch : rtf)
            ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << rtf;
        for (const std::string &part : c.written)
            EXPECT_THAT(rtf, HasSubstr(part));
        QTextDocument back;
        ReadRtf(rtf, back);
        EXPECT_EQ(blockTexts(back), blockTexts(doc)) << rtf;
        EXPECT_EQ(summary(back), summary(doc));
        EXPECT_EQ(WriteRtf(back), rtf);
    }
}

// Lists of the list table (numbered, with their own suffix, a second level, going on after a
// paragraph between their items), a table with a merged cell and a cell of two paragraphs, a
// picture in Word's form with its fallback, and a link.
TEST(RtfReader, ReadsListsTablesPicturesAndLinks)
{
    QTextDocument doc;
    EXPECT_TRUE(LoadRichTextFromFile(fixturePath("structures.rtf"), doc).isEmpty());
    // The list items show without numbers, and the note between steps is a plain block. Each table
    // cell paragraph is a block of its own, and the picture is U+FFFC.
    EXPECT_EQ(blockTexts(doc),
              (std::vector<QString>{"Steps:", "Open the file", "read it", "Close it",
                                    "Note between the steps", "Done", "a bullet", "", "Name", "Qty",
                                    "Price", "Apples", "second line", "3", "1.20", "Total", "3.60",
                                    utf8("A picture: \ufffc and a link here."), ""}));
    // The text Qt's list shows for block n, or empty outside a list.
    auto item = [&](int n) {
        QTextList *list = blockAt(doc, n).textList();
        return list ? list->itemText(blockAt(doc, n)) : QString();
    };
    EXPECT_EQ(item(1), "1)");
    // "a." is an item of the second level inside the numbered list.
    EXPECT_EQ(item(2), "a.");
    EXPECT_EQ(item(3), "2)");
    EXPECT_EQ(item(4), "");
    EXPECT_EQ(item(5), "3)"); // the list goes on after the note
    EXPECT_EQ(blockAt(doc, 5).textList(), blockAt(doc, 1).textList());
    EXPECT_EQ(blockAt(doc, 6).textList()->format().style(), QTextListFormat::ListDisc);

    QTextTable *table = QTextCursor(blockAt(doc, 8)).currentTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->rows(), 3);
    EXPECT_EQ(table->columns(), 3);
    EXPECT_EQ(table->format().border(), 1);
    // Cell (1,0) holds two paragraphs: "Apples", a separator and "second line" span 18 positions.
    EXPECT_EQ(table->cellAt(1, 0).lastPosition() - table->cellAt(1, 0).firstPosition(),
              QString("Apples\nsecond line").size());
    EXPECT_EQ(table->cellAt(2, 0).columnSpan(), 2);
    EXPECT_EQ(blockAt(doc, 14).blockFormat().alignment(), Qt::AlignRight);
    // Column widths are fixed lengths in pixels: 2000 twips / 15 ≈ 133.3.
    EXPECT_EQ(table->format().columnWidthConstraints().value(1),
              QTextLength(QTextLength::FixedLength, 2000 / 15.0));

    QTextCursor picture(&doc);
    // "A picture: " is 11 characters, so the picture sits at 11, and a cursor at 12 reads its
    // format.
    picture.setPosition(blockAt(doc, 17).position() + 12);
    ASSERT_TRUE(picture.charFormat().isImageFormat());
    QTextImageFormat image = picture.charFormat().toImageFormat();
    EXPECT_EQ(image.width(), 40.0); // 600 twips
    EXPECT_EQ(image.height(), 30.0);
    QImage shown =
        qvariant_cast<QImage>(doc.resource(QTextDocument::ImageResource, QUrl(image.name())));
    // The decoded image is 4 × 3 pixels, and its top-left pixel is red.
    ASSERT_EQ(shown.size(), QSize(4, 3));
    EXPECT_EQ(shown.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(formatOf(doc, "link").anchorHref(), "https://example.invalid/page");
    EXPECT_TRUE(formatOf(doc, "link").fontUnderline());
    EXPECT_FALSE(formatOf(doc, "here").isAnchor());
}

// Qt keeps an empty block before a table that begins a document; the document had no such
// paragraph, so none is written before its table. A paragraph the document has there, empty or
// typed into that block, is written.
TEST(RtfWriter, WritesNoParagraphBeforeATableThatBeginsTheDocument)
{
    // A one-cell table followed by a paragraph.
    const char *const table = "\\trowd\\cellx1000\\pard\\intbl a\\cell\\row\\pard after\\par}";
    struct Case {
        std::string rtf;
        const char *typed; // at the document's start
        int paragraphsBefore;
    };
    // Three cases: the table first in the document, an empty paragraph before it, or text typed
    // into the empty block Qt adds. Only the last two need a paragraph written before the table.
    const Case cases[] = {
        {std::string("{\\rtf1 ") + table, "", 0},
        {std::string("{\\rtf1 \\pard\\par ") + table, "", 1},
        {std::string("{\\rtf1 ") + table, "typed", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rtf);
        QTextDocument doc;
        ReadRtf(c.rtf, doc);
        // An empty typed string leaves the document as read.
        QTextCursor(&doc).insertText(QString::fromLatin1(c.typed));
        const std::string written = WriteRtf(doc);
        const std::string before = written.substr(0, written.find("\\trowd"));
        int marks = 0;
        // Counts \par words before \trowd, leaving out \pard, which starts with the same four
        // letters.
        for (std::size_t at = before.find("\\par"); at != std::string::npos;
             at = before.find("\\par", at + 1))
            marks += before.compare(at, 5, "\\pard") != 0;
        EXPECT_EQ(marks, c.paragraphsBefore) << written;
        QTextDocument back;
        ReadRtf(written, back);
        EXPECT_EQ(blockTexts(back), blockTexts(doc));
    }
}

// Tables as writers leave them: rows whose paragraphs do not say \intbl, a row cut short, a
// table in a cell (its cells shown as tab stops), rows of fewer cells than others, and cell
// marks with no row at all.
TEST(RtfReader, ReadsTablesAsWritersLeaveThem)
{
    struct Case {
        const char *rtf;
        std::vector<QString> blocks;
        int rows; // of the table, 0 for none
        int columns;
    };
    // Each case gives its blocks and the table's rows and columns, 0 × 0 when no table is made.
    // Cells without \intbl still form a table. A nested table's cells become tabs in the outer
    // cell. Cell marks with no row become tabs and the row mark nothing, giving "x\tyz".
    const Case cases[] = {
        {"{\\rtf1 \\trowd\\cellx1000\\cellx2000 a\\cell b\\cell\\row after}",
         {"", "a", "b", "after"},
         1,
         2},
        {"{\\rtf1 \\trowd\\cellx100\\intbl a\\cell b", {"", "a", "b", ""}, 1, 2},
        {"{\\rtf1 \\trowd\\cellx100\\intbl a\\itap2 b\\nestcell c\\nestcell\\nestrow"
         "\\itap1\\cell\\row\\pard z}",
         {"", "ab\tc\t", "", "z"},
         1,
         1},
        // A row of fewer cells: its cell spans the columns its boundaries cover.
        {"{\\rtf1 \\trowd\\cellx100\\cellx200\\cellx300\\intbl a\\cell b\\cell c\\cell\\row"
         "\\trowd\\cellx300\\intbl d\\cell\\row\\pard e}",
         {"", "a", "b", "c", "d", "e"},
         2,
         3},
        {"{\\rtf1 x\\cell y\\row z}", {"x\tyz"}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rtf);
        auto tableSize = [](const QTextDocument &doc) {
            for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
                if (QTextTable *table = QTextCursor(b).currentTable())
                    return std::make_pair(table->rows(), table->columns());
            return std::make_pair(0, 0);
        };
        QTextDocument doc;
        ReadRtf(c.rtf, doc);
        EXPECT_EQ(blockTexts(doc), c.blocks);
        EXPECT_EQ(tableSize(doc), std::make_pair(c.rows, c.columns));
        QTextDocument back;
        // Writing and reading again keeps both the texts and the table's shape.
        ReadRtf(WriteRtf(doc), back);
        EXPECT_EQ(blockTexts(back), c.blocks);
        EXPECT_EQ(tableSize(back), std::make_pair(c.rows, c.columns));
    }
}

// Each cell of Doc's first table as "row,column rows x columns: text" (with "on" its background),
// and the table's column widths in twips.
std::vector<std::string> cellsOf(const QTextDocument &doc)
{
    // Column widths come first, converted back to twips as pixels times 15, rounded.
    std::vector<std::string> cells;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        QTextTable *table = QTextCursor(b).currentTable();
        if (table == nullptr)
            continue;
        std::string widths = "widths";
        for (const QTextLength &width : table->format().columnWidthConstraints())
            widths += " " + std::to_string(std::lround(width.rawValue() * 15));
        cells.push_back(widths);
        for (int r = 0; r < table->rows(); ++r)
            for (int c = 0; c < table->columns(); ++c) {
                QTextTableCell cell = table->cellAt(r, c);
                // cellAt returns the spanning cell for every position it covers, so only its
                // top-left position is listed.
                if (cell.row() != r || cell.column() != c)
                    continue;
                // Selecting from the first to the last position gives the cell's text.
                QTextCursor text(&const_cast<QTextDocument &>(doc));
                text.setPosition(cell.firstPosition());
                text.setPosition(cell.lastPosition(), QTextCursor::KeepAnchor);
                const QBrush background = cell.format().background();
                cells.push_back(std::to_string(r) + "," + std::to_string(c) + " " +
                                std::to_string(cell.rowSpan()) + "x" +
                                std::to_string(cell.columnSpan()) +
                                (background.style() == Qt::NoBrush
                                     ? ""
                                     : " on " + background.color().name().toStdString()) +
                                ": " + text.selectedText().toStdString());
            }
        // Only the first table is listed.
        break;
    }
    return cells;
}

// A cell as wide as several of another row's, as LibreOffice writes a merged cell (no merge
// mark, its boundary at the last column it covers), spans those columns; the columns come from
// the boundaries of all rows, whichever row is merged. Old-style merge marks and vertical
// merges hold as before. A cell keeps its shading, merged or not.
TEST(RtfReader, PlacesMergedCellsOnTheColumnsTheirBoundariesCover)
{
    struct Case {
        const char *name;
        std::string rtf;
        std::vector<std::string> cells;
    };
    // Three cells with boundaries at 3212, 6425 and 9638 give widths of 3212, 3213 and 3213, the
    // differences between boundaries.
    const std::string row3 =
        "\\trowd\\cellx3212\\cellx6425\\cellx9638\\pard\\intbl a\\cell b\\cell "
        "c\\cell\\row";
    // Columns come from all rows' boundaries together. Rows at 2000, 6000 and at 4000, 6000 give
    // columns at 2000, 4000 and 6000, so b spans columns 1–2 and c spans 0–1. \clmgf/\clmrg merge
    // across and \clvmgf/\clvmrg merge down. \clcbpat1 shades with colour entry 1, #cccccc.
    const Case cases[] = {
        {"merged header row",
         "{\\rtf1 \\trowd\\cellx9638\\pard\\intbl Header\\cell\\row" + row3 + "\\pard z}",
         {"widths 3212 3213 3213", "0,0 1x3: Header", "1,0 1x1: a", "1,1 1x1: b", "1,2 1x1: c"}},
        {"merged last row",
         "{\\rtf1 " + row3 + "\\trowd\\cellx3212\\cellx9638\\pard\\intbl d\\cell ef\\cell\\row}",
         {"widths 3212 3213 3213", "0,0 1x1: a", "0,1 1x1: b", "0,2 1x1: c", "1,0 1x1: d",
          "1,1 1x2: ef"}},
        {"rows of boundaries that differ",
         "{\\rtf1 \\trowd\\cellx2000\\cellx6000\\pard\\intbl a\\cell b\\cell\\row"
         "\\trowd\\cellx4000\\cellx6000\\pard\\intbl c\\cell d\\cell\\row}",
         {"widths 2000 2000 2000", "0,0 1x1: a", "0,1 1x2: b", "1,0 1x2: c", "1,2 1x1: d"}},
        {"old-style merge marks",
         "{\\rtf1 \\trowd\\clmgf\\cellx2000\\clmrg\\cellx4000\\cellx6000\\pard\\intbl Total\\cell"
         "\\cell 3\\cell\\row}",
         {"widths 2000 2000 2000", "0,0 1x2: Total", "0,2 1x1: 3"}},
        {"vertical merge",
         "{\\rtf1 \\trowd\\clvmgf\\cellx1000\\cellx2000\\pard\\intbl top\\cell r\\cell\\row"
         "\\trowd\\clvmrg\\cellx1000\\cellx2000\\pard\\intbl\\cell s\\cell\\row}",
         {"widths 1000 1000", "0,0 2x1: top", "0,1 1x1: r", "1,1 1x1: s"}},
        {"a vertical merge under a merged header",
         "{\\rtf1 \\trowd\\cellx9638\\pard\\intbl Header\\cell\\row"
         "\\trowd\\clvmgf\\cellx3212\\cellx6425\\cellx9638\\pard\\intbl a\\cell b\\cell "
         "c\\cell\\row"
         "\\trowd\\clvmrg\\cellx3212\\cellx9638\\pard\\intbl\\cell de\\cell\\row}",
         {"widths 3212 3213 3213", "0,0 1x3: Header", "1,0 2x1: a", "1,1 1x1: b", "1,2 1x1: c",
          "2,1 1x2: de"}},
        {"shaded cells",
         "{\\rtf1 {\\colortbl;\\red204\\green204\\blue204;}\\trowd\\clcbpat1\\cellx2000\\cellx4000"
         "\\pard\\intbl a\\cell b\\cell\\row\\trowd\\clcbpat1\\cellx4000\\pard\\intbl "
         "c\\cell\\row}",
         {"widths 2000 2000", "0,0 1x1 on #cccccc: a", "0,1 1x1: b", "1,0 1x2 on #cccccc: c"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = read(c.rtf);
        EXPECT_EQ(cellsOf(*doc), c.cells);
        // Written and read again, the table is the same.
        EXPECT_EQ(cellsOf(*read(WriteRtf(*doc))), c.cells) << WriteRtf(*doc);
    }
}

TEST(RtfRoundTrip, ListsTablesPicturesAndLinksSurviveRtfAndBack)
{
    QTextDocument doc;
    // The reread written RTF must show no losses, the same summary and the same bytes when written
    // again.
    LoadRichTextFromFile(fixturePath("structures.rtf"), doc);
    std::string rtf = WriteRtf(doc);
    QTextDocument back;
    EXPECT_TRUE(ReadRtf(rtf, back).isEmpty());
    EXPECT_EQ(summary(back), summary(doc)) << rtf;
    EXPECT_EQ(WriteRtf(back), rtf);
    // The picture is written as it came, byte for byte.
    std::vector<std::uint8_t> source = ReadWholeFile(fixturePath("structures.rtf"));
    std::string original(source.begin(), source.end());
    // The picture's hex data in the source, found by its first bytes and running to the group's
    // end, with line breaks removed.
    std::size_t start = original.find("89504e47");
    std::string hex = original.substr(start, original.find('}', start) - start);
    hex.erase(std::remove_if(hex.begin(), hex.end(), [](char c) { return c == '\r' || c == '\n'; }),
              hex.end());
    // The same span in the written RTF with its newlines removed must hold the same hex.
    std::string written = rtf.substr(rtf.find("89504e47"));
    written = written.substr(0, written.find('}'));
    written.erase(std::remove(written.begin(), written.end(), '\n'), written.end());
    EXPECT_EQ(written, hex);
}

// Pictures that did not come from RTF (pasted, as an image, a pixmap or a file's bytes) are
// written as PNG and read back as the same picture.
TEST(RtfWriter, WritesOtherPicturesAsPng)
{
    // A 3 × 2 blue image offered as a QImage, a QPixmap and PNG bytes, each stored as the resource
    // the image format names.
    QImage blue(3, 2, QImage::Format_RGB32);
    blue.fill(qRgb(0, 0, 255));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    blue.save(&buffer, "PNG");
    const std::pair<const char *, QVariant> resources[] = {
        {"image", blue},
        {"pixmap", QPixmap::fromImage(blue)},
        {"bytes", png},
    };
    for (const auto &[kind, resource] : resources) {
        SCOPED_TRACE(kind);
        QTextDocument doc;
        doc.addResource(QTextDocument::ImageResource, QUrl("pasted.png"), resource);
        QTextCursor cursor(&doc);
        cursor.insertText(QStringLiteral("see "));
        QTextImageFormat format;
        format.setName(QStringLiteral("pasted.png"));
        format.setWidth(30);
        format.setHeight(20);
        cursor.insertImage(format);
        std::string rtf = WriteRtf(doc);
        // \picw and \pich give the pixel size, and the goals give the shown size in twips: 30 × 15
        // = 450 and 20 × 15 = 300.
        EXPECT_THAT(rtf, HasSubstr("{\\pict\\pngblip\\picw3\\pich2\\picwgoal450\\pichgoal300"));
        QTextDocument back;
        ReadRtf(rtf, back);
        QTextCursor at(&back);
        // "see " is four characters, so the picture sits at 4, and position 5 reads its format.
        at.setPosition(5);
        ASSERT_TRUE(at.charFormat().isImageFormat()) << rtf;
        QImage shown = qvariant_cast<QImage>(back.resource(
            QTextDocument::ImageResource, QUrl(at.charFormat().toImageFormat().name())));
        // Converted to RGB32 before comparing, because the reread image may come in another
        // format.
        EXPECT_EQ(shown.convertToFormat(QImage::Format_RGB32), blue);
        EXPECT_EQ(at.charFormat().toImageFormat().width(), 30.0);
    }
}

TEST(RtfReader, TellsWhatTheDocumentCannotKeep)
{
    struct Case {
        const char *rtf;
        QStringList lost;
    };
    // Each snippet with the lost list ReadRtf returns. Each kind of loss appears once, in
    // alphabetical order even when the RTF meets them in another. A format no text carries is no
    // loss. Neither are a cell's border, metadata, bookmarks, link fields or a \v switched off at
    // once.
    const Case cases[] = {
        {"{\\rtf1 {\\header h}{\\footerl f}x}", {"headers and footers"}},
        {"{\\rtf1 x{\\footnote n}}", {"footnotes"}},
        {"{\\rtf1 x{\\*\\annotation a}}", {"comments"}},
        {"{\\rtf1 {\\field{\\*\\fldinst DATE}{\\fldrslt 1.1.2000}}}",
         {"fields other than links (only their text is kept)"}},
        {"{\\rtf1 {\\object{\\*\\objdata 0102}{\\result x}}}", {"embedded objects"}},
        {"{\\rtf1 {\\shp{\\*\\shpinst s}}}", {"drawing objects"}},
        {"{\\rtf1 \\trowd\\cellx100\\intbl a\\itap2 b\\nestcell\\nestrow\\itap1\\cell\\row}",
         {"tables inside table cells"}},
        {"{\\rtf1 shown{\\v hidden{\\pict\\pngblip 00}}}", {"hidden text"}},
        {"{\\rtf1 shown{\\v\\v0  too}}", {}},
        // Tracked changes: the deletion is left out, the insertion kept as text.
        {"{\\rtf1 {\\*\\revtbl {Unknown;}{Jane;}}a {\\deleted\\revauthdel1 b }c}",
         {"tracked changes (deleted text is left out, inserted text kept as text)"}},
        {"{\\rtf1 a {\\revised\\revauth1 b}}",
         {"tracked changes (deleted text is left out, inserted text kept as text)"}},
        // A tracked change of format: the format as it now stands is kept.
        {"{\\rtf1 a {\\b\\crauth1\\crdate1 b}}",
         {"tracked changes (deleted text is left out, inserted text kept as text)"}},
        {"{\\rtf1 \\pard\\qc{\\*\\oldpprops \\pard\\ql}a}",
         {"tracked changes (deleted text is left out, inserted text kept as text)"}},
        {"{\\rtf1 \\striked1 a\\striked0  b}", {"double strike-through"}},
        {"{\\rtf1 {\\outl a}{\\shad b}{\\embo c}{\\impr d}{\\outl0 e}}",
         {"embossed text", "engraved text", "outlined text", "shadowed text"}},
        {"{\\rtf1 \\brdrt\\brdrs\\brdrw10 boxed\\par}", {"paragraph borders"}},
        {"{\\rtf1 \\cbpat2 shaded\\par}", {"paragraph shading"}},
        {"{\\rtf1 \\sectd\\cols2\\colsx709 two columns\\par}", {"text in columns"}},
        // A format that no text carries is no loss, nor is a cell's border.
        {"{\\rtf1 {\\uldb\\striked1\\outl\\revised}{\\deleted}\\trowd\\clbrdrt\\brdrs\\cellx100"
         "\\pard\\intbl a\\cell\\row}",
         {}},
        // What a reader sees nothing of is no loss.
        {"{\\rtf1 {\\info{\\title t}}{\\stylesheet{\\s0 Normal;}}{\\*\\bkmkstart m}x}", {}},
        {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK \"u\"}{\\fldrslt x}}}", {}},
    };
    for (const Case &c : cases) {
        QTextDocument doc;
        EXPECT_EQ(ReadRtf(c.rtf, doc), c.lost) << c.rtf;
    }
    QTextDocument doc;
    // A whole file with a field, a footnote and headers gives those three losses, and its plain
    // text keeps only the body line.
    EXPECT_EQ(LoadRichTextFromFile(fixturePath("dropped.rtf"), doc),
              (QStringList{"fields other than links (only their text is kept)", "footnotes",
                           "headers and footers"}));
    EXPECT_EQ(doc.toPlainText(), "Body text and page 1.\n");
}

} // namespace

// The layout file: a layout with every kind of band and object reads back equal and writes the
// same bytes; each kind of damage is refused with the line and the reason, never a crash; the
// report component turns any refusal into a failed load that keeps the old layout.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "QtTestApplication.h"
#include "report/ReportFile.h"
#include "report_fixture.h"

namespace {

using namespace report_test;

// Builds a layout that sets a value away from its default on the page and on each of the five
// object kinds, and uses twelve band kinds. The order of the bands matters: headers come before
// their data band, detail bands follow the master data band and footers follow their data band.
// The damage cases below show that reading refuses any other order, and the round trip, load and
// save tests all need this layout to be valid.
TfrLayout EveryFeature()
{
    TfrLayout layout;
    // The title mixes non-ASCII letters with embedded double quotes, so the writer must escape
    // quotes and keep UTF-8 intact for the round trip to hold.
    layout.title = QString::fromUtf8("Kunden – Übersicht \"2024\"");
    // Each page field is set away from its default so that it must be written. The fractional
    // margin checks that numbers keep their fraction in the text.
    layout.page.paper = TfrPaper::Letter;
    layout.page.landscape = true;
    layout.page.marginLeft = 10.5;
    layout.page.marginBottom = 8;

    // The text holds a line break, so it can only survive the round trip through an escape inside
    // the quoted value.
    TfrObject title = Text("Caption", 0, 180, "Customers\n[DATE] [TIME]", 12);
    // The font uses a fractional size, sets every flag and has its own colour, so each font
    // attribute gets written.
    title.font = {"Liberation Serif", 16.5, true, true, true, QColor(0x1F, 0x38, 0x64)};
    title.hAlign = TfrHAlign::Center;
    title.vAlign = TfrVAlign::Bottom;
    title.fill = QColor(0xDD, 0xE6, 0xF0);
    // The frame combines two sides, which exercises the side-list form of the frame attribute
    // rather than a single side.
    title.frame = fsTop | fsBottom;
    title.frameWidth = 0.35;
    title.frameColor = QColor(0x80, 0x80, 0x80);
    // The Text helper only makes texts, so line, rectangle, picture and check-box objects are
    // built field by field.
    TfrObject rule;
    rule.kind = TfrObjectKind::Line;
    rule.name = "Rule";
    rule.y = 12.5;
    rule.width = 180;
    rule.lineWidth = 0.5;
    rule.lineColor = QColor(0x1F, 0x38, 0x64);
    rule.lineStyle = TfrLineStyle::Dash;
    TfrObject panel;
    panel.kind = TfrObjectKind::Rectangle;
    panel.name = "Panel";
    panel.width = 50;
    panel.height = 10;
    panel.fill = QColor(0xF2, 0xF2, 0xF2);
    panel.lineWidth = 0;
    panel.radius = 1.5;
    panel.stretch = true;
    TfrObject picture;
    picture.kind = TfrObjectKind::Picture;
    picture.name = "Logo";
    picture.width = picture.height = 20;
    // The field name carries double quotes, which must be escaped inside the quoted attribute
    // value.
    picture.field = "FRDSCustomers.\"Logo\"";
    picture.fit = TfrPictureFit::Stretch;
    picture.frame = kFrameAll;
    TfrObject check;
    check.kind = TfrObjectKind::CheckBox;
    check.name = "Active";
    check.x = 170;
    check.width = check.height = 4;
    check.field = "FRDSCustomers.Active";
    check.lineColor = QColor(0x20, 0x60, 0x20);
    // The text holds both a quoted field reference and a literal backslash, so the writer has to
    // escape the backslash as well as the quotes.
    TfrObject cell = Text("Company", 0, 60, "[FRDSCustomers.\"Company\"] \\ [x]", 5);
    cell.wordWrap = true;
    cell.stretch = true;
    cell.hAlign = TfrHAlign::Right;
    cell.vAlign = TfrVAlign::Center;
    cell.font.family = "Arial";
    cell.font.color = QColor(0x12, 0x34, 0x56);

    // The title band holds two objects, so objects in the same band must keep their order through
    // the file.
    layout.bands.push_back(Band(TfrBandKind::ReportTitle, "Title", 14, {title, rule}));
    layout.bands.push_back(Band(TfrBandKind::PageHeader, "PageHead", 6));
    TfrBand head = Band(TfrBandKind::MasterHeader, "Head", 6, {panel});
    head.repeatHeader = true;
    layout.bands.push_back(head);
    TfrBand rows =
        Band(TfrBandKind::MasterData, "Rows", 6, {cell, picture, check}, "FRDSCustomers");
    rows.newPage = true;
    layout.bands.push_back(rows);
    layout.bands.push_back(Band(TfrBandKind::DetailHeader, "OrdersHead", 5));
    layout.bands.push_back(Band(TfrBandKind::DetailData, "Orders", 5, {}, "FRDSOrders"));
    layout.bands.push_back(Band(TfrBandKind::SubDetailData, "Lines", 5, {}, "FRDSLines"));
    layout.bands.push_back(Band(TfrBandKind::SubDetailFooter, "LinesFoot", 5));
    layout.bands.push_back(Band(TfrBandKind::DetailFooter, "OrdersFoot", 5));
    layout.bands.push_back(Band(TfrBandKind::MasterFooter, "Foot", 5));
    layout.bands.push_back(Band(TfrBandKind::Summary, "Summary", 10));
    layout.bands.push_back(Band(TfrBandKind::PageFooter, "PageFoot", 8));
    return layout;
}

std::string Header()
{
    return "QuvaroReport 1\r\n";
}

// Equality after reading shows that nothing is lost. Writing the read layout again must give
// exactly the same bytes, so the writer's output depends only on the layout.
TEST(LayoutFile, EveryFeatureReadsBackEqualAndWritesTheSameBytes)
{
    const TfrLayout layout = EveryFeature();
    const std::string text = WriteLayout(layout);
    const TfrLayout back = ReadLayout(text);
    EXPECT_TRUE(back == layout);
    EXPECT_EQ(WriteLayout(back), text);
}

// In the expected text, position and size are written even at zero, and the page line names paper
// and orientation. The text's font, alignment and colours keep their defaults, so they do not
// appear.
TEST(LayoutFile, DefaultsAreLeftOutAndLineFeedsAloneReadTheSame)
{
    TfrLayout layout;
    layout.bands.push_back(
        Band(TfrBandKind::MasterData, "Rows", 6, {Text("A", 0, 10, "[L.F]")}, "L"));
    const std::string text = WriteLayout(layout);
    EXPECT_EQ(text, "QuvaroReport 1\r\n"
                    "Page paper=A4 orientation=portrait\r\n"
                    "Band kind=MasterData name=Rows height=6 dataset=L\r\n"
                    "  Text name=A x=0 y=0 width=10 height=5 text=\"[L.F]\"\r\n");
    // This loop removes every carriage return, leaving line feeds alone. Each pass searches again
    // from the start, which is fine because every hit is erased.
    std::string unix = text;
    for (std::size_t at; (at = unix.find('\r')) != std::string::npos;)
        unix.erase(at, 1);
    EXPECT_TRUE(ReadLayout(unix) == layout);
    // Comments, blank lines and indentation are free.
    EXPECT_TRUE(ReadLayout("QuvaroReport 1\n# comment\n\nPage paper=A4\n"
                           "Band kind=MasterData  name=Rows\theight=6 dataset=L\n"
                           "Text name=A width=10 height=5 text=\"[L.F]\" x=0\n") == layout);
}

TEST(LayoutFile, DamageIsRefusedWithTheLineAndTheReason)
{
    struct Case {
        std::string bytes;
        const char *message;
    };
    const std::string band = "Band kind=MasterData name=Rows height=6\r\n";
    // Each case pairs the raw bytes with a piece of the expected message. Only a substring is
    // matched, so a message may carry more than the piece shown.
    const Case cases[] = {
        {"", "Not a Quvaro report layout"},
        // A layout file of the report engine this format stands in for is binary.
        {std::string("\x00\x02\x00\x00\x10"
                     "frf",
                     8),
         "Not a Quvaro report layout"},
        {"QuvaroReport\r\n", "Not a Quvaro report layout"},
        {"quvaroreport 1\r\n", "Not a Quvaro report layout"},
        {"QuvaroReport x\r\n", "line 1: the format version is not a number"},
        {"QuvaroReport 2\r\n", "line 1: the layout was written in format version 2"},
        {"QuvaroReport 99999\r\n", "line 1: the format version is not a number"},
        {Header() + "Chart name=C\r\n", "line 2: unknown item Chart"},
        {Header() + band + "  Text name=A colour=#000000\r\n", "line 3: unknown attribute colour"},
        {Header() + band + "  Text name=A x=1 x=2\r\n", "line 3: attribute x is given twice"},
        {Header() + band + "  Text name=A text=\"open\r\n", "line 3: a quoted value is not closed"},
        {Header() + band + "  Text name=A text=\"a\"b\r\n", "line 3: expected a blank after"},
        {Header() + band + "  Text name=A text=\"\\q\"\r\n", "line 3: unknown escape \\q"},
        {Header() + band + "  Text name=A x=1e3\r\n", "line 3: attribute x is not a number"},
        {Header() + band + "  Text name=A x=.\r\n", "line 3: attribute x is not a number"},
        {Header() + band + "  Text name=A x=-1\r\n", "line 3: attribute x is out of range"},
        {Header() + band + "  Text name=A size=0\r\n", "line 3: attribute size is out of range"},
        {Header() + band + "  Text name=A color=red\r\n",
         "line 3: attribute color is not a colour"},
        {Header() + band + "  Text name=A align=middle\r\n",
         "line 3: attribute align has an unknown"},
        {Header() + band + "  Text name=A frame=LL\r\n", "line 3: attribute frame takes the sides"},
        {Header() + band + "  Text name=A wrap=true\r\n",
         "line 3: attribute wrap must be yes or no"},
        {Header() + band + "  Text name=A text=\"\xC3\x28\"\r\n",
         "line 3: attribute text is not UTF-8"},
        {Header() + band + "  Text name=A =1\r\n", "line 3: expected name=value"},
        {Header() + band + "  Text name=A x=\r\n", "line 3: attribute x has no value"},
        {Header() + band + std::string("  Text name=A\0\r\n", 16),
         "line 3: the line holds a control"},
        {Header() + "Text name=A\r\n", "line 2: Text comes before any band"},
        {Header() + "Band name=Rows\r\n", "line 2: a band needs its kind"},
        {Header() + "Band kind=Middle name=Rows\r\n", "line 2: unknown band kind Middle"},
        {Header() + band + "Page paper=A4\r\n", "line 3: Page must come once, before the bands"},
        {Header() + "Page paper=B5\r\n", "line 2: unknown paper B5"},
        {Header() + "Page left=100 right=100\r\n", "The page margins leave no room"},
        {Header() + band + "  Picture name=P\r\n", "names no field"},
        {Header() + band + band, "Two bands are named \"Rows\""},
        {Header() + band + "  Text name=A\r\n  Line name=a\r\n", "Two objects of band \"Rows\""},
        {Header() + "Band kind=MasterData name=1x\r\n", "not an identifier"},
        {Header() + "Band kind=DetailData name=D\r\n", "has no band above it to follow"},
        {Header() + "Band kind=MasterHeader name=H\r\n", "Header band \"H\" has no data band"},
        {Header() + "Band kind=MasterFooter name=F\r\n", "Footer band \"F\" has no data band"},
        {Header() + "Band kind=PageFooter name=A\r\nBand kind=PageFooter name=B\r\n",
         "two PageFooter bands"},
        {Header() + "Band kind=MasterData name=R height=300\r\n", "does not fit on the page"},
        {Header() + "Band kind=MasterData name=R newpage=yes repeat=yes\r\n",
         "unknown attribute repeat of Band"},
    };
    // If a case reads without a throw, that is a failure. An exception of any other type escapes
    // the loop and fails the test as well.
    for (const Case &c : cases) {
        try {
            ReadLayout(c.bytes);
            ADD_FAILURE() << "read: " << c.bytes;
        } catch (const EReportError &e) {
            EXPECT_NE(e.Message().find(c.message), std::string::npos)
                << "for " << c.bytes << "\ngot: " << e.Message();
        }
    }
}

// The file is larger than the limit only by its header line, and its body is a single comment
// line. The throw is therefore expected to come from the size alone.
TEST(LayoutFile, TooLargeFileIsRefusedUnread)
{
    std::string big = Header() + std::string(kMaxLayoutFileBytes, '#');
    EXPECT_THROW(ReadLayout(big), EReportError);
}

TEST(LayoutFile, ReportLoadKeepsItsLayoutWhenTheFileCannotBeUsed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The report is created with the owner as its parent and is not deleted in this test.
    TComponentPtr<TComponent> owner(new TComponent(nullptr));
    auto *report = new TfrReport(owner.get());
    const QString good = dir.filePath("QUVA-Table.frf");
    const TfrLayout layout = EveryFeature();
    report->SetLayout(layout);
    report->SaveToFile(good);
    // The layout is cleared before loading, so the equality check that follows proves the load
    // really restored the saved layout.
    report->SetLayout(TfrLayout());
    // A successful load also records the path, which the failing loads below must leave untouched.
    ASSERT_TRUE(report->LoadFromFile(good));
    EXPECT_TRUE(report->Layout() == layout);
    EXPECT_EQ(report->FileName(), good);

    QFile damaged(dir.filePath("damaged.frf"));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    // The file stops right after "height=" with no line end, which is the "attribute has no value"
    // refusal.
    damaged.write("QuvaroReport 1\r\nBand kind=MasterData name=Rows height=");
    damaged.close();
    // The three paths fail in different ways: the first does not exist, the second is damaged, and
    // the third is a directory that cannot be read as a file.
    for (const QString &path : {dir.filePath("missing.frf"), damaged.fileName(), dir.path()}) {
        EXPECT_FALSE(report->LoadFromFile(path)) << path.toStdString();
        EXPECT_FALSE(report->LastError().isEmpty());
        // After each failure, both the layout and the file name are still those of the last good
        // load.
        EXPECT_TRUE(report->Layout() == layout);
        EXPECT_EQ(report->FileName(), good);
    }
}

TEST(LayoutFile, SavingAnInvalidLayoutLeavesTheFileAsItWas)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("layout.frf");
    SaveLayoutFile(EveryFeature(), path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    TfrLayout broken = EveryFeature();
    // A second Summary band makes the layout invalid, in the same way as the two PageFooter bands
    // in the damage cases.
    broken.bands.push_back(Band(TfrBandKind::Summary, "Summary2", 5));
    // The save throws, and the bytes that follow are unchanged, so the layout is checked before
    // the existing file is written over.
    EXPECT_THROW(SaveLayoutFile(broken, path), EReportError);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
}

} // namespace

// The renderer and the outputs built on it: objects land where the layout puts them at any
// resolution, texts are kept inside their boxes, PDF files carry every page, text exports keep
// rows and columns, find walks the pages; and the print-table of a dataset.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QTemporaryDir>

#include "QtTestApplication.h"
#include "gui/Picture.h"
#include "report/PrintTable.h"
#include "report_fixture.h"

namespace {

using namespace report_test;

// Counts page objects by scanning the raw bytes, so it only sees dictionaries written uncompressed
// with one space after "/Type". It returns -1 when the file cannot be opened or does not start
// with the PDF signature.
int PdfPages(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray bytes = file.readAll();
    if (!bytes.startsWith("%PDF-"))
        return -1;
    // Page objects, not the page tree ("/Type /Pages").
    int pages = 0;
    // The step of 11 is the length of "/Type /Page". A following 's' marks the page tree, so it is
    // skipped; a match that ends the file still counts as a page.
    for (qsizetype at = 0; (at = bytes.indexOf("/Type /Page", at)) >= 0; at += 11)
        if (at + 11 >= bytes.size() || bytes[at + 11] != 's')
            ++pages;
    return pages;
}

// SetUp asserts the temporary directory, because every Output test that writes a file puts it
// there.
class Output : public ::testing::Test, public ReportFixture {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QTemporaryDir dir;
};

// The spill files of prepared reports this process has open (they have no name in the folder).
int OpenSpillFiles()
{
    int open = 0;
    // Reads the process's descriptor table, which exists on Linux. Only links whose target carries
    // the spill marker are counted, so comparing the count before and after shows whether a report
    // opened or closed its file.
    for (const QFileInfo &fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files))
        if (fd.symLinkTarget().contains("quvaro-report-"))
            ++open;
    return open;
}

// A page with one primitive of each kind, its fields all set, its texts and two pictures.
TfrPreparedPage SamplePage(int n)
{
    TfrPreparedPage page;
    page.width = 210 + n % 3;
    page.height = 297 - n % 5;
    for (int i = 0; i < 40; ++i) {
        TfrPrimitive p;
        // The casts take values 0 to 4 for the kind, 0 to 2 for the alignments and fit, and all
        // sixteen four-bit frame combinations.
        p.kind = static_cast<TfrObjectKind>(i % 5);
        p.hAlign = static_cast<TfrHAlign>(i % 3);
        p.vAlign = static_cast<TfrVAlign>((i + 1) % 3);
        p.frame = static_cast<std::uint8_t>(i % 16);
        p.fit = static_cast<TfrPictureFit>((i + 2) % 3);
        p.checked = i % 2 == 1;
        p.style = static_cast<std::uint32_t>(i % 7);
        p.x = 10.5f + i;
        p.y = 20.25f + n;
        p.width = 30.125f;
        p.height = 5.2f;
        const std::u16string text =
            u"Row " + QString::number(n * 100 + i).toStdU16String() + u" \u00c5ngstr\u00f6m \u20ac";
        // Texts of all primitives share one page buffer. Each primitive keeps its offset and
        // length in UTF-16 units, and the non-ASCII letters and the euro sign test that these
        // units survive.
        p.textStart = static_cast<std::uint32_t>(page.text.size());
        p.textLength = static_cast<std::uint32_t>(text.size());
        page.text += text;
        // Only i = 3, 8, 13, and so on refer to an image. Odd i uses image 1 and even i uses image
        // 0, so i = 3 gives 1 and i = 8 gives 0. Every other primitive holds -1.
        p.image = i % 5 == 3 ? i % 2 : -1;
        page.primitives.push_back(p);
    }
    QImage colours(7, 5, QImage::Format_RGB32);
    colours.fill(QColor(n % 256, 40, 200));
    colours.setPixelColor(3, 2, Qt::yellow);
    page.images.push_back(colours);
    // An indexed image with a three-entry colour table and one odd pixel checks that palette
    // images come back. Below, it is compared after converting to ARGB32, so the stored format may
    // differ from the original.
    QImage indexed(9, 4, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(0, 0, 0), qRgb(255, 0, 0), qRgb(0, 128, 255)});
    indexed.fill(1);
    indexed.setPixel(2, 2, 2);
    page.images.push_back(indexed);
    return page;
}

TEST(PreparedPages, PagesPastTheMemoryBudgetGoToAFileAndComeBackTheSame)
{
    constexpr int kPages = 60;
    const int openBefore = OpenSpillFiles();
    {
        TfrPreparedReport report;
        // With an 8 KiB budget, sixty pages of this size cannot all stay in memory. The test
        // expects more than thirty of them in the file and exactly one spill file opened.
        report.SetMemoryBudget(8 * 1024);
        for (int n = 0; n < kPages; ++n)
            report.AddPage(SamplePage(n));
        ASSERT_EQ(report.PageCount(), kPages);
        EXPECT_LE(report.MemoryBytes(), 8u * 1024);
        EXPECT_GT(report.PagesInFile(), kPages / 2);
        EXPECT_GT(report.FileBytes(), 0u);
        EXPECT_EQ(OpenSpillFiles(), openBefore + 1);
        // Read back in any order, each as many times as asked.
        for (int n : {kPages - 1, 0, 31, 31, 7, kPages - 2}) {
            SCOPED_TRACE(n);
            const TfrPreparedPage made = SamplePage(n);
            const TfrPreparedPage back = report.Page(n);
            EXPECT_EQ(report.PageSize(n), QSizeF(made.width, made.height));
            EXPECT_EQ(back.width, made.width);
            EXPECT_EQ(back.height, made.height);
            EXPECT_EQ(back.text, made.text);
            ASSERT_EQ(back.primitives.size(), made.primitives.size());
            for (std::size_t i = 0; i < made.primitives.size(); ++i) {
                const TfrPrimitive &a = back.primitives[i], &b = made.primitives[i];
                // Coordinates are compared exactly, not with a tolerance, so the file must restore
                // every float bit for bit.
                EXPECT_TRUE(a.kind == b.kind && a.hAlign == b.hAlign && a.vAlign == b.vAlign &&
                            a.frame == b.frame && a.fit == b.fit && a.checked == b.checked &&
                            a.style == b.style && a.x == b.x && a.y == b.y && a.width == b.width &&
                            a.height == b.height && a.textStart == b.textStart &&
                            a.textLength == b.textLength && a.image == b.image)
                    << i;
            }
            ASSERT_EQ(back.images.size(), 2u);
            EXPECT_EQ(back.images[0], made.images[0]);
            EXPECT_EQ(back.images[1].convertToFormat(QImage::Format_ARGB32),
                      made.images[1].convertToFormat(QImage::Format_ARGB32));
        }
        // Moved, the pages go with their file.
        TfrPreparedReport moved = std::move(report);
        EXPECT_EQ(moved.Page(kPages - 1).text, SamplePage(kPages - 1).text);
        // Clearing closes the spill file, which brings the count of open spill files back to its
        // starting value.
        moved.Clear();
        EXPECT_EQ(OpenSpillFiles(), openBefore);
        // One page after Clear fits in the budget, so none goes to a file. Clear therefore also
        // resets the file state.
        moved.AddPage(SamplePage(1));
        EXPECT_EQ(moved.PagesInFile(), 0);
    }
    EXPECT_EQ(OpenSpillFiles(), openBefore);
}

TEST_F(Output, AReportPreparedPastItsBudgetPrintsAsOneHeldInMemory)
{
    // The customers start at number 4 because the fixture's rows come first.
    for (int i = 4; i <= 400; ++i)
        customers->AddRow({i, "Customer " + std::to_string(i), i % 3 == 0});
    TfrLayout layout;
    layout.bands.push_back(Band(TfrBandKind::MasterData, "Rows", 6,
                                {Text("Company", 0, 80, "[FRDSCustomers.\"Company\"]")},
                                "FRDSCustomers"));
    layout.bands.push_back(Band(TfrBandKind::PageFooter, "Foot", 6,
                                {Text("Number", 0, 60, "Page [PAGE#] of [TOTALPAGES]")}));
    report->SetLayout(layout);
    report->PrepareReport();
    const std::vector<QStringList> held = PageTexts(report->PreparedReport());
    // With the default budget nothing spills, so these texts and the CSV written next are the
    // in-memory reference.
    ASSERT_EQ(report->PreparedReport().PagesInFile(), 0);
    const QString heldCsv = dir.filePath("held.csv");
    ExportCsv(report->PreparedReport(), heldCsv);

    // A budget of one byte sends every page to the file, as the next check confirms. The texts and
    // CSV bytes must then match the reference.
    report->PreparedMemoryBudget = 1;
    report->PrepareReport();
    EXPECT_EQ(report->PreparedReport().PagesInFile(), report->PreparedReport().PageCount());
    EXPECT_EQ(PageTexts(report->PreparedReport()), held);
    const QString spilledCsv = dir.filePath("spilled.csv");
    ExportCsv(report->PreparedReport(), spilledCsv);
    QFile a(heldCsv), b(spilledCsv);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), b.readAll());
    int found = 0, primitive = 0;
    // The search text is lower case while the data reads "Customer 399", so a hit shows that
    // matching ignores case. A start primitive of -1 searches from the first primitive of page 0.
    EXPECT_TRUE(report->PreparedReport().Find("customer 399", 0, -1, found, primitive));
    EXPECT_EQ(found, report->PreparedReport().PageCount() - 1);
}

// The box spans 35 to 75 mm across and 22 to 42 mm down. Each probe lies 1 mm inside or outside an
// edge. For example, at 72 dpi, 36 mm gives 36 / 25.4 × 72 = 102.05, which truncates to pixel 102.
TEST_F(Output, ShapesLandWhereTheLayoutPutsThemAtAnyResolution)
{
    TfrObject box;
    box.kind = TfrObjectKind::Rectangle;
    box.name = "Box";
    box.x = 20; // from the left margin (15 mm): 35 mm on the sheet
    box.y = 10; // from the top margin (12 mm): 22 mm
    box.width = 40;
    box.height = 20;
    box.fill = QColor(200, 0, 0);
    box.lineWidth = 0;
    TfrLayout layout;
    layout.bands.push_back(Band(TfrBandKind::ReportTitle, "Title", 40, {box}));
    report->SetLayout(layout);
    report->PrepareReport();
    for (double dpi : {72.0, 150.0, 300.0}) {
        const QImage image = RenderPageImage(report->PreparedReport(), 0, dpi);
        auto px = [dpi](double mm) { return static_cast<int>(mm / 25.4 * dpi); };
        EXPECT_EQ(image.pixelColor(px(36), px(23)), QColor(200, 0, 0)) << dpi;
        EXPECT_EQ(image.pixelColor(px(74), px(41)), QColor(200, 0, 0)) << dpi;
        EXPECT_EQ(image.pixelColor(px(34), px(23)), QColor(Qt::white)) << dpi;
        EXPECT_EQ(image.pixelColor(px(76), px(23)), QColor(Qt::white)) << dpi;
        EXPECT_EQ(image.pixelColor(px(36), px(43)), QColor(Qt::white)) << dpi;
    }
}

TEST_F(Output, PicturesComeFromTheirFieldAndDamagedOnesPrintAsAFrame)
{
    // The first row holds a bitmap encoded from a green image. The second holds bytes that start
    // like a bitmap but are too short to decode, and that row must become a primitive with no
    // image rather than an error.
    auto *logos = new MemoryDataSet(owner.get());
    logos->FieldDefs().Add("Logo", ftGraphic);
    logos->Open();
    QImage green(40, 20, QImage::Format_RGB32);
    green.fill(QColor(0, 160, 0));
    const std::vector<std::uint8_t> bmp = EncodePicture(green, TPictureFormat::Bitmap, 90);
    logos->AddRow({Variant::FromBytes(bmp)});
    logos->AddRow({Variant::FromBytes({'B', 'M', 0x10, 0x00})});
    auto *link = new TfrDBDataSet(owner.get());
    link->SetName("FRDSLogos");
    link->SetDataSet(logos);

    TfrObject picture;
    picture.kind = TfrObjectKind::Picture;
    picture.name = "Logo";
    picture.width = 40;
    picture.height = 20;
    picture.field = "FRDSLogos.Logo";
    picture.fit = TfrPictureFit::Stretch;
    picture.frame = kFrameAll;
    TfrLayout layout;
    layout.bands.push_back(Band(TfrBandKind::MasterData, "Rows", 25, {picture}, "FRDSLogos"));
    report->SetLayout(layout);
    report->PrepareReport();
    const TfrPreparedPage &page = report->PreparedReport().Page(0);
    // There are two primitives, one per row, so the frame is drawn by the picture primitive
    // itself. The image index of 0 or -1 tells a decoded picture from a damaged one.
    ASSERT_EQ(page.primitives.size(), 2u);
    EXPECT_EQ(page.primitives[0].image, 0);
    EXPECT_EQ(page.primitives[1].image, -1);
    const QImage image = RenderPageImage(report->PreparedReport(), 0, 100);
    auto px = [](double mm) { return static_cast<int>(mm / 25.4 * 100); };
    // The first picture fills its box (15 + 20 mm, 12 + 10 mm); the second box is empty.
    EXPECT_EQ(image.pixelColor(px(35), px(22)), QColor(0, 160, 0));
    // The second row starts one band height of 25 mm lower, so 12 + 25 + 10 = 47 mm is the middle
    // of its empty box. At 100 dpi, that is pixel 185.
    EXPECT_EQ(image.pixelColor(px(35), px(47)), QColor(Qt::white));
}

TEST_F(Output, TextStaysInsideItsBox)
{
    // Sixty W's at size 14 are far wider than the 20 mm box, so any overflow would show to its
    // right.
    TfrObject text = Text("Long", 0, 20, QString(60, 'W'), 8);
    text.font.size = 14;
    TfrLayout layout;
    layout.bands.push_back(Band(TfrBandKind::ReportTitle, "Title", 20, {text}));
    report->SetLayout(layout);
    report->PrepareReport();
    const QImage image = RenderPageImage(report->PreparedReport(), 0, 150);
    // Edges are rounded here, not truncated. At 150 dpi, 35 mm is 206.69 pixels, which rounds to
    // 207.
    auto px = [](double mm) { return static_cast<int>(std::lround(mm / 25.4 * 150)); };
    int inside = 0, outside = 0;
    for (int y = px(12); y < px(20); ++y) {
        for (int x = px(15); x < px(35); ++x)
            inside += image.pixelColor(x, y).lightness() < 128;
        // Two pixels of slack past the right edge allow for antialiasing. Beyond that, any pixel
        // darker than near-white counts as text that escaped the box.
        for (int x = px(35) + 2; x < px(60); ++x)
            outside += image.pixelColor(x, y).lightness() < 250;
    }
    // More than 100 dark pixels inside the box show that the text was drawn at all, so the empty
    // region to the right is not empty by accident.
    EXPECT_GT(inside, 100);
    EXPECT_EQ(outside, 0);
}

TEST_F(Output, PdfHoldsEveryPageAndTextExportsKeepRowsAndColumns)
{
    for (int i = 4; i <= 80; ++i)
        customers->AddRow({i, "Customer; " + std::to_string(i), i % 2 == 0});
    TfrLayout layout;
    layout.bands.push_back(Band(TfrBandKind::MasterData, "Rows", 8,
                                {Text("No", 0, 20, "[FRDSCustomers.CustNo]"),
                                 Text("Name", 30, 60, "[FRDSCustomers.Company]")},
                                "FRDSCustomers"));
    layout.bands.push_back(
        Band(TfrBandKind::PageFooter, "Foot", 6, {Text("Number", 0, 60, "[PAGE#]/[TOTALPAGES]")}));
    report->SetLayout(layout);
    report->PrepareReport();
    const int pages = report->PreparedReport().PageCount();
    ASSERT_EQ(pages, 3);

    const QString pdf = dir.filePath("report.pdf");
    ExportPdf(report->PreparedReport(), pdf);
    EXPECT_EQ(PdfPages(pdf), pages);
    // Straight to PDF, walking twice for the total: the same pages.
    const QString streamed = dir.filePath("streamed.pdf");
    EXPECT_EQ(report->ExportToPdf(streamed), pages);
    EXPECT_EQ(PdfPages(streamed), pages);

    const QString csv = dir.filePath("report.csv");
    ExportCsv(report->PreparedReport(), csv);
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Lines are split on line feeds only, so each expected line keeps its trailing carriage
    // return. Row 4 is the fourth data line, after the fixture's three rows.
    const QList<QByteArray> lines = file.readAll().split('\n');
    EXPECT_EQ(lines[0], "1;North Ltd\r");
    EXPECT_EQ(lines[3], "4;\"Customer; 4\"\r");
    EXPECT_TRUE(lines.contains("1/3\r"));

    // Image files are numbered from 1 after the given base name. At 50 dpi, the A4 width of 210 mm
    // gives 210 / 25.4 × 50 = 413.39, which rounds to 413 pixels.
    const QStringList images = ExportImages(report->PreparedReport(), dir.filePath("page.png"), 50);
    ASSERT_EQ(images.size(), pages);
    EXPECT_TRUE(images[2].endsWith("page-3.png"));
    EXPECT_EQ(QImage(images[2]).width(), static_cast<int>(std::lround(210 / 25.4 * 50)));
}

TEST_F(Output, UnwritableFileIsAnErrorNotACrash)
{
    TfrLayout layout;
    layout.bands.push_back(Band(TfrBandKind::ReportTitle, "Title", 10, {Text("A", 0, 20, "a")}));
    report->SetLayout(layout);
    report->PrepareReport();
    // The folders in this path do not exist, so opening the file fails in each of the three
    // writers. Each must report it as an EReportError.
    const QString bad = dir.filePath("no/such/folder/report.pdf");
    EXPECT_THROW(ExportPdf(report->PreparedReport(), bad), EReportError);
    EXPECT_THROW(report->ExportToPdf(bad), EReportError);
    EXPECT_THROW(ExportCsv(report->PreparedReport(), bad), EReportError);
}

TEST_F(Output, FindWalksForwardThroughThePages)
{
    for (int i = 4; i <= 80; ++i)
        customers->AddRow({i, i % 30 == 0 ? "Needle" : "Hay", true});
    TfrLayout layout;
    layout.bands.push_back(Band(TfrBandKind::MasterData, "Rows", 8,
                                {Text("Name", 0, 60, "[FRDSCustomers.Company]")}, "FRDSCustomers"));
    report->SetLayout(layout);
    report->PrepareReport();
    const TfrPreparedReport &prepared = report->PreparedReport();
    std::vector<std::pair<int, int>> found;
    // The found page and primitive are fed back as the next start, so each search resumes after
    // the previous hit. A primitive of -1 searches page 0 from its first primitive.
    int page = 0, primitive = -1;
    // The loop ends when Find returns false, which happens once no later match is left.
    while (prepared.Find("needle", page, primitive, page, primitive))
        found.push_back({page, primitive});
    // Rows 30 and 60 (34 rows a page): page 0 row 29, page 1 row 25.
    EXPECT_EQ(found, (std::vector<std::pair<int, int>>{{0, 29}, {1, 25}}));
}

class PrintTable : public ::testing::Test, public ReportFixture {};

TEST_F(PrintTable, ColumnsFollowTheVisibleFieldsAndTheDatasetKeepsItsPlace)
{
    // The hidden field must not get a column. The label contains brackets, and the expected texts
    // show it printed literally rather than read as a field reference.
    customers->FieldByName("Active")->SetVisible(false);
    customers->FieldByName("Company")->SetDisplayLabel("Company [name]");
    for (int i = 4; i <= 150; ++i)
        customers->AddRow({i, "Customer " + std::to_string(i), true});
    customers->First();
    // The dataset is moved off its first record, so the check after preparing proves that the
    // table puts the cursor back and enables controls again.
    customers->MoveBy(5);
    const std::int32_t before = customers->FieldByName("CustNo")->AsInteger();

    TComponentPtr<TfrPrintTable> table(new TfrPrintTable(nullptr));
    table->SetDataSet(customers);
    table->SetTitle("Customers");
    table->PrepareReport();
    EXPECT_EQ(customers->FieldByName("CustNo")->AsInteger(), before);
    EXPECT_FALSE(customers->ControlsDisabled());

    const std::vector<QStringList> pages = PageTexts(table->Report().PreparedReport());
    ASSERT_GE(pages.size(), 3u);
    EXPECT_FALSE(table->Report().Layout().page.landscape);
    EXPECT_EQ(pages[0].mid(0, 5),
              QStringList({"Customers", "CustNo", "Company [name]", "1", "North Ltd"}));
    // The column headers on every page, the page numbers at the foot.
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // On the first page the title comes first, so the first column header is at index 1. On
        // every later page it is at index 0.
        EXPECT_EQ(pages[i][i == 0 ? 1 : 0], "CustNo");
        EXPECT_EQ(pages[i].last(),
                  QString("Customers  -  Page %1 of %2").arg(i + 1).arg(pages.size()));
    }
}

TEST_F(PrintTable, WideTablesTurnTheSheetAndStillFit)
{
    auto *wide = new MemoryDataSet(owner.get());
    // Nine columns of 40 characters are too wide for an upright sheet. The row gives only three
    // values, since this test only builds the layout.
    for (int i = 0; i < 9; ++i)
        wide->FieldDefs().Add("Column" + std::to_string(i), ftString, 40);
    wide->Open();
    wide->AddRow({"a", "b", "c"});
    TComponentPtr<TfrPrintTable> table(new TfrPrintTable(nullptr));
    table->SetDataSet(wide);
    const TfrLayout layout = table->BuildLayout();
    EXPECT_TRUE(layout.page.landscape);
    // Band 2 is the band holding one object per column, and its last column's right edge must stay
    // within the printable width, allowing 0.01 mm for rounding.
    const TfrBand &rows = layout.bands[2];
    ASSERT_EQ(rows.objects.size(), 9u);
    const TfrObject &last = rows.objects.back();
    EXPECT_LE(last.x + last.width, layout.page.PrintableWidth() + 0.01);

    auto *narrow = new MemoryDataSet(owner.get());
    narrow->FieldDefs().Add("Id", ftInteger);
    narrow->Open();
    // The same table, given a single integer column, goes back to an upright sheet, so the
    // orientation is worked out again on each build.
    table->SetDataSet(narrow);
    EXPECT_FALSE(table->BuildLayout().page.landscape);
}

// A wide table turns the sheet and its columns give up room, but never so far that a value
// is cut: every text of every row prints inside its box. Dates, numbers and flags have a
// widest form and keep the room it takes; long texts give up what they do not use.
TEST_F(PrintTable, EveryValuePrintsInsideItsColumn)
{
    auto *wide = new MemoryDataSet(owner.get());
    wide->FieldDefs().Add("CustNo", ftInteger);
    wide->FieldDefs().Add("Company", ftString, 40);
    wide->FieldDefs().Add("Contact", ftString, 30);
    wide->FieldDefs().Add("Phone", ftString, 20);
    wide->FieldDefs().Add("City", ftString, 30);
    wide->FieldDefs().Add("Country", ftString, 20);
    wide->FieldDefs().Add("Active", ftBoolean);
    wide->FieldDefs().Add("CreditLimit", ftCurrency);
    wide->FieldDefs().Add("Since", ftDate);
    wide->Open();
    const TDateTime lateDate = EncodeDate(2028, 12, 28);
    // The values are picked to be wide: seven-digit numbers, a currency amount near 100000 and
    // long names. Each column then needs the room of its widest form.
    for (int i = 0; i < 40; ++i)
        wide->AddRow({1000000 + i, "Harbour Mountain and Sons " + std::to_string(i),
                      "Zo\xeb \xc5ngstr\xf6m 88", "(888) 888-8888", "Reykjav\xedk", "Netherlands",
                      i % 2 == 0, Variant::FromCurrency(100000 - 0.01 * i),
                      Variant::FromDateTime(lateDate)});
    TComponentPtr<TfrPrintTable> table(new TfrPrintTable(nullptr));
    table->SetDataSet(wide);
    table->PrepareReport();
    const TfrPreparedReport &prepared = table->Report().PreparedReport();
    ASSERT_TRUE(table->Report().Layout().page.landscape);
    int checked = 0;
    for (int i = 0; i < prepared.PageCount(); ++i) {
        const TfrPreparedPage &page = prepared.Page(i);
        for (const TfrPrimitive &p : page.primitives) {
            if (p.kind != TfrObjectKind::Text)
                continue;
            // Each printed text is measured with the font the renderer builds from its style. The
            // room is the box width minus the inset on both sides, converted with kUnitsPerMm.
            const QString text = prepared.PrintedText(page, p);
            const QFont font = RenderFont(prepared.Styles()[p.style].font);
            const double room = (p.width - 2 * kTextInsetX) * kUnitsPerMm;
            EXPECT_LE(QFontMetricsF(font).horizontalAdvance(text), room) << text.toStdString();
            ++checked;
        }
    }
    // More than 40 × 9 texts means every data cell was measured, plus at least one text more.
    EXPECT_GT(checked, 40 * 9);
}

TEST_F(PrintTable, PreparationToldOfEachRecordStopsWhenAskedAndLeavesNothing)
{
    for (int i = 4; i <= 400; ++i)
        customers->AddRow({i, "Customer " + std::to_string(i), true});
    struct Case {
        const char *what;
        // Records are counted from 1, so a stop value of 0 never matches and the preparation runs
        // to its end.
        std::int64_t stopAt; // 0: never
    };
    for (const Case c : {Case{"runs to its end", 0}, Case{"stopped on the first record", 1},
                         Case{"stopped halfway", 200}, Case{"stopped on the last", 400}}) {
        SCOPED_TRACE(c.what);
        customers->First();
        customers->MoveBy(5);
        const int openBefore = OpenSpillFiles();
        TComponentPtr<TfrPrintTable> table(new TfrPrintTable(nullptr));
        table->SetDataSet(customers);
        // With every page in the file, the spill file count shows whether a stopped preparation
        // closed its file.
        table->Report().PreparedMemoryBudget = 1; // every page to the file
        std::vector<std::int64_t> told;
        int lastPages = 0;
        table->Report().OnProgress = [&](std::int64_t records, int pages) {
            told.push_back(records);
            EXPECT_GE(pages, lastPages);
            lastPages = pages;
            // Returning false asks the preparation to stop, and the preparation then throws
            // EAbort.
            return records != c.stopAt;
        };
        if (c.stopAt == 0) {
            table->PrepareReport();
            // There is one call for each of the 400 records. The final page count is higher than
            // the last one reported, because pages are still added after the last record's call.
            EXPECT_EQ(told.size(), 400u);
            EXPECT_GT(table->Report().PreparedReport().PageCount(), lastPages);
            EXPECT_EQ(OpenSpillFiles(), openBefore + 1);
        } else {
            EXPECT_THROW(table->PrepareReport(), EAbort);
            EXPECT_EQ(static_cast<std::int64_t>(told.size()), c.stopAt);
            // A stopped preparation keeps no pages and closes its spill file.
            EXPECT_EQ(table->Report().PreparedReport().PageCount(), 0);
            EXPECT_EQ(OpenSpillFiles(), openBefore);
        }
        // The calls report the record number in order 1, 2, 3, with none skipped.
        for (std::size_t i = 0; i < told.size(); ++i)
            ASSERT_EQ(told[i], static_cast<std::int64_t>(i) + 1);
        // After a full run or a stop, the cursor is back on the sixth record and controls are
        // enabled again.
        EXPECT_EQ(customers->FieldByName("CustNo")->AsInteger(), 6);
        EXPECT_FALSE(customers->ControlsDisabled());
    }
}

} // namespace

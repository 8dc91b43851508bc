// Preparing a report: the walk over master and detail datasets, page breaks with page headers,
// footers and repeated band headers, page numbers, aggregates, stretching texts, variables, and
// the errors of a layout that names what does not exist.
#include <gtest/gtest.h>

#include <tuple>

#include "QtTestApplication.h"
#include "report_fixture.h"

namespace {

using namespace report_test;

// Tests the report engine: each test builds a TfrLayout of bands and text objects, passes it to
// SetLayout, calls PrepareReport, then reads the prepared pages back. Pages come back as text
// lists through AllTexts and PageTexts, or as primitives with their positions and sizes. The
// fixture supplies the customers and orders datasets, their links FRDSCustomers and FRDSOrders,
// and the report. Prepare adds MasterDetail, the two-band layout several tests extend by inserting
// bands. Loops that try several layouts set a fresh layout before each PrepareReport, so each pass
// prepares only its own.
class Prepare : public ::testing::Test, public ReportFixture {
protected:
    // A master band over FRDSCustomers printing the company and a detail band over FRDSOrders
    // printing each order number after a #. Tests insert headers and footers by index, so the
    // master stays at index 0.
    TfrLayout MasterDetail()
    {
        TfrLayout layout;
        layout.bands.push_back(Band(TfrBandKind::MasterData, "Master", 6,
                                    {Text("Company", 0, 80, "[FRDSCustomers.\"Company\"]")},
                                    "FRDSCustomers"));
        layout.bands.push_back(Band(TfrBandKind::DetailData, "Detail", 5,
                                    {Text("Order", 10, 40, "#[FRDSOrders.OrderNo]")},
                                    "FRDSOrders"));
        return layout;
    }
};

TEST_F(Prepare, DetailsFollowTheirMasterRecord)
{
    report->SetLayout(MasterDetail());
    report->PrepareReport();
    // Blue AG has no orders, so the next company follows it directly. The orders of North Ltd and
    // of Oak and Sons come straight after their own company.
    EXPECT_EQ(AllTexts(report->PreparedReport()),
              QStringList({"North Ltd", "#101", "#102", "Blue AG", "Oak and Sons", "#301", "#302",
                           "#303"}));
    // The walk leaves the datasets open; nothing opened or closed them.
    EXPECT_TRUE(customers->Active());
    EXPECT_TRUE(orders->Active());
}

TEST_F(Prepare, ClosedDatasetPrintsNoRecordsAndStaysClosed)
{
    // Closed before preparing: the masters still print, the details print nothing, and the walk
    // does not open the dataset, as the last check shows.
    orders->Close();
    report->SetLayout(MasterDetail());
    report->PrepareReport();
    EXPECT_EQ(AllTexts(report->PreparedReport()),
              QStringList({"North Ltd", "Blue AG", "Oak and Sons"}));
    EXPECT_FALSE(orders->Active());
}

TEST_F(Prepare, HeadersAndFootersFrameEachDetailListWithItsTotals)
{
    TfrLayout layout = MasterDetail();
    // Index 1 puts the header between the master and the detail band. The footer and the summary
    // are appended after the detail band, in that order.
    layout.bands.insert(layout.bands.begin() + 1, Band(TfrBandKind::DetailHeader, "DetailHead", 5,
                                                       {Text("Caption", 10, 40, "Orders")}));
    // Aggregates in a detail footer cover only the current master's orders, and a field name may
    // be quoted or bare. North Ltd gives COUNT 2, SUM 10.5 + 20 = 30.5, MIN 10.5 and MAX 20. The
    // numbers print without trailing zeros, as 20 and 1.
    layout.bands.push_back(
        Band(TfrBandKind::DetailFooter, "DetailFoot", 5,
             {Text("Total", 10, 80,
                   "[COUNT(FRDSOrders)] orders, [SUM(FRDSOrders.\"Amount\")] in all, "
                   "[MIN(FRDSOrders.Amount)] to [MAX(FRDSOrders.Amount)]")}));
    // The summary's aggregates cover the whole report: 3 customers, and 30.5 + 10.25 = 40.75 over
    // every order.
    layout.bands.push_back(Band(TfrBandKind::Summary, "Summary", 5,
                                {Text("Grand", 0, 80,
                                      "[COUNT(FRDSCustomers)] customers, "
                                      "[SUM(FRDSOrders.Amount)] ordered")}));
    report->SetLayout(layout);
    report->PrepareReport();
    // A customer without orders gets neither header nor footer.
    EXPECT_EQ(
        AllTexts(report->PreparedReport()),
        QStringList({"North Ltd", "Orders", "#101", "#102", "2 orders, 30.5 in all, 10.5 to 20",
                     "Blue AG", "Oak and Sons", "Orders", "#301", "#302", "#303",
                     "3 orders, 10.25 in all, 1 to 7.25", "3 customers, 40.75 ordered"}));
}

TEST_F(Prepare, PagesBreakWithHeadersFootersAndTheirNumbers)
{
    // Customers 4 to 120 join the three fixture rows, giving 120 rows of 10 mm each.
    for (int i = 4; i <= 120; ++i)
        customers->AddRow({i, "Customer " + std::to_string(i), true});
    TfrLayout layout;
    layout.bands.push_back(
        Band(TfrBandKind::ReportTitle, "Title", 20, {Text("Caption", 0, 100, "Customer list")}));
    layout.bands.push_back(
        Band(TfrBandKind::PageHeader, "PageHead", 8, {Text("Head", 0, 100, "Company")}));
    layout.bands.push_back(Band(TfrBandKind::MasterData, "Rows", 10,
                                {Text("Company", 0, 80, "[LINE#]. [FRDSCustomers.Company]")},
                                "FRDSCustomers"));
    layout.bands.push_back(Band(TfrBandKind::PageFooter, "PageFoot", 8,
                                {Text("Number", 0, 100, "Page [PAGE#] of [TOTALPAGES]")}));
    report->SetLayout(layout);
    report->PrepareReport();

    // A4 portrait with 12 mm margins: 273 mm, less the 8 mm footer. Page 1 holds the title and
    // the header (28 mm) and 23 rows; every later page the header and 25 rows.
    const std::vector<QStringList> pages = PageTexts(report->PreparedReport());
    // Rows 1 to 23 fall on page 1, then 25 to a page: 24–48, 49–73 and 74–98. Rows 99 to 120 fill
    // page 5, hence five pages.
    ASSERT_EQ(pages.size(), 5u);
    EXPECT_EQ(pages[0].mid(0, 3), QStringList({"Customer list", "Company", "1. North Ltd"}));
    // Page 1 holds the title, the page header, 23 rows and the footer.
    EXPECT_EQ(pages[0].size(), 2 + 23 + 1);
    EXPECT_EQ(pages[1].first(), "Company");
    EXPECT_EQ(pages[1][1], "24. Customer 24");
    EXPECT_EQ(pages[1].size(), 1 + 25 + 1);
    // Page 1's footer also reads "of 5", so the total page count must already be settled when the
    // first page's footer text is made.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pages[static_cast<std::size_t>(i)].last(), QString("Page %1 of 5").arg(i + 1));
    EXPECT_EQ(pages[4][pages[4].size() - 2], "120. Customer 120");

    // The footer sits at the foot of the sheet, every page alike.
    const TfrPreparedPage &last = report->PreparedReport().Page(4);
    // The footer is the page's last primitive. Its y is the sheet height less the 12 mm margin and
    // its own 8 mm, 277 mm, even though page 5 is only partly filled.
    EXPECT_FLOAT_EQ(last.primitives.back().y, 297.0f - 12 - 8);
}

TEST_F(Prepare, RepeatedHeaderReturnsOnEveryPageItsBandRunsOn)
{
    // Sixty more orders with 1 in their first field lengthen a detail list. 60 rows of 5 mm alone
    // are 300 mm, more than a sheet, so preparing spills onto page 2.
    for (int i = 0; i < 60; ++i)
        orders->AddRow({1, 1000 + i, 1.0});
    // The layout is rebuilt on each pass, so the flag is the only difference between the two runs
    // on the same data.
    for (bool repeat : {true, false}) {
        TfrLayout layout = MasterDetail();
        TfrBand head =
            Band(TfrBandKind::DetailHeader, "DetailHead", 5, {Text("Caption", 10, 40, "Orders")});
        head.repeatHeader = repeat;
        layout.bands.insert(layout.bands.begin() + 1, head);
        report->SetLayout(layout);
        report->PrepareReport();
        const std::vector<QStringList> pages = PageTexts(report->PreparedReport());
        // Streaming the flag shows which pass failed.
        ASSERT_EQ(pages.size(), 2u) << repeat;
        // With the flag on, page 2 opens with the header again before the continued rows; with it
        // off, it opens with a detail row.
        EXPECT_EQ(pages[1].first() == "Orders", repeat);
        // The last customer's own list still has its header, on whatever page.
        EXPECT_EQ(pages[1].count("Orders"), repeat ? 2 : 1);
    }
}

TEST_F(Prepare, NewPageStartsEachMasterRecordOnItsOwnSheet)
{
    TfrLayout layout = MasterDetail();
    // Each master record starts a new sheet, yet the first record leaves no empty sheet before it:
    // three customers give three pages.
    layout.bands[0].newPage = true;
    report->SetLayout(layout);
    report->PrepareReport();
    const std::vector<QStringList> pages = PageTexts(report->PreparedReport());
    ASSERT_EQ(pages.size(), 3u);
    // Blue AG has no orders, so its sheet holds only its company line.
    EXPECT_EQ(pages[1], QStringList({"Blue AG"}));
    EXPECT_EQ(pages[2].first(), "Oak and Sons");
}

TEST_F(Prepare, StretchingTextGrowsItsBandAndTheObjectsThatStretchWithIt)
{
    TfrObject note =
        Text("Note", 0, 30, "A long remark that cannot fit on one line of thirty millimetres");
    // Word wrap breaks the 30 mm text into lines, and stretch lets the object grow past its 5 mm
    // height, the height the checks below start from.
    note.wordWrap = true;
    note.stretch = true;
    // The framed box is empty but marked stretch, so it grows with the band. The framed fixed cell
    // is not marked and keeps its 5 mm.
    TfrObject box = Text("Box", 40, 20, "");
    box.frame = kFrameAll;
    box.stretch = true;
    TfrObject fixed = Text("Fixed", 70, 20, "x");
    fixed.frame = kFrameAll;
    TfrLayout layout;
    layout.bands.push_back(
        Band(TfrBandKind::MasterData, "Rows", 6, {note, box, fixed}, "FRDSCustomers"));
    report->SetLayout(layout);
    report->PrepareReport();
    const TfrPreparedPage &page = report->PreparedReport().Page(0);
    // Three records times three objects, one primitive each, in object order per record.
    ASSERT_EQ(page.primitives.size(), 9u);
    const TfrPrimitive &wrapped = page.primitives[0];
    const QString text = page.Text(wrapped);
    // At least two line breaks means the text wrapped to three lines or more.
    EXPECT_GE(text.count('\n'), 2) << text.toStdString();
    EXPECT_GT(wrapped.height, 6.0f);
    // The box grows by exactly the note's growth. If the note came out 12 mm tall, it grew 7 mm,
    // and the box is 5 + 7 = 12 mm.
    EXPECT_FLOAT_EQ(page.primitives[1].height, 5 + (wrapped.height - 5));
    EXPECT_FLOAT_EQ(page.primitives[2].height, 5.0f);
    // The next record starts below the grown band.
    EXPECT_FLOAT_EQ(page.primitives[3].y, wrapped.y + 6 + (wrapped.height - 5));
}

TEST_F(Prepare, AmountsPrintWithTheirCurrencysTwoDecimals)
{
    // The dataset and its link are created under the fixture's owner. Bands and expressions find
    // the link by the name FRDSAmounts.
    auto *amounts = new MemoryDataSet(owner.get());
    amounts->SetName("Amounts");
    // The currency type gives two decimals: 382.5 prints as 382.50 and 91500.0 as 91500.00, with
    // no thousands separator.
    amounts->FieldDefs().Add("Amount", ftCurrency);
    amounts->Open();
    for (double amount : {382.5, 97.42, 91500.0})
        amounts->AddRow({amount});
    auto *link = new TfrDBDataSet(owner.get());
    link->SetName("FRDSAmounts");
    link->SetDataSet(amounts);
    TfrLayout layout;
    layout.bands.push_back(Band(TfrBandKind::MasterData, "Rows", 6,
                                {Text("Amount", 0, 40, "[FRDSAmounts.Amount]")}, "FRDSAmounts"));
    report->SetLayout(layout);
    report->PrepareReport();
    EXPECT_EQ(AllTexts(report->PreparedReport()), QStringList({"382.50", "97.42", "91500.00"}));
}

TEST_F(Prepare, NumbersTooLongForTheirBoxShowTheirBeginning)
{
    // Each tuple holds the text, the cell width in mm and the alignment the primitive must end up
    // with. A right-aligned number that fits stays right. One wider than its 8 mm cell switches to
    // left, so its sign and first digits show. An empty text stays right.
    for (const auto &[text, width, expected] : {std::tuple{"12345", 30.0, TfrHAlign::Right},
                                                std::tuple{"-1234567890.123", 8.0, TfrHAlign::Left},
                                                std::tuple{"", 8.0, TfrHAlign::Right}}) {
        TfrObject cell = Text("Cell", 0, width, text);
        cell.hAlign = TfrHAlign::Right;
        cell.frame = kFrameAll;
        TfrLayout layout;
        layout.bands.push_back(Band(TfrBandKind::ReportTitle, "Title", 10, {cell}));
        report->SetLayout(layout);
        report->PrepareReport();
        EXPECT_EQ(report->PreparedReport().Page(0).primitives.at(0).hAlign, expected) << text;
    }
}

TEST_F(Prepare, VariablesAreAskedByTheirExactNames)
{
    std::vector<std::string> asked;
    // Records every name asked for, in order, and checks that the value arrives empty each time.
    // Only the exact spelling ParamAppTitle gets an answer.
    report->OnGetValue = [&asked](const std::string &name, Variant &value) {
        asked.push_back(name);
        EXPECT_TRUE(value.IsEmpty());
        if (name == "ParamAppTitle")
            value = Variant("Quvaro");
    };
    TfrLayout layout;
    layout.bands.push_back(Band(TfrBandKind::ReportTitle, "Title", 10,
                                {Text("A", 0, 50, "[ParamAppTitle]|[paramapptitle]|[ Other ]")}));
    report->SetLayout(layout);
    report->PrepareReport();
    // The lowercase spelling is asked but not answered, so it prints empty. Names keep their case,
    // and the spaces around Other are trimmed before asking.
    EXPECT_EQ(AllTexts(report->PreparedReport()), QStringList({"Quvaro||"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"ParamAppTitle", "paramapptitle", "Other"}));
}

TEST_F(Prepare, BracketsWithoutTheirPartnerPrintAsTheyStand)
{
    TfrLayout layout;
    layout.bands.push_back(
        Band(TfrBandKind::ReportTitle, "Title", 10, {Text("A", 0, 50, "a [b] [[c] [ d")}));
    // Every name is answered with B, so any bracket read as an expression would print B. Only [b]
    // does; "[[c]" prints as "[c]", and the unclosed "[ d" prints unchanged.
    report->OnGetValue = [](const std::string &, Variant &value) { value = Variant("B"); };
    report->SetLayout(layout);
    report->PrepareReport();
    EXPECT_EQ(AllTexts(report->PreparedReport()), QStringList({"a B [c] [ d"}));
}

TEST_F(Prepare, NamesThatDoNotExistStopThePrepareWithTheirName)
{
    struct Case {
        const char *dataSet;
        const char *text;
        const char *message;
    };
    // Each case must throw EReportError with a message containing the given part, which names the
    // missing link or field. The last case is a data band naming no dataset while the report has
    // no link of its own.
    const Case cases[] = {
        {"FRDSNowhere", "x", "no dataset link \"FRDSNowhere\""},
        {"FRDSCustomers", "[FRDSNowhere.Company]", "no dataset link \"FRDSNowhere\""},
        {"FRDSCustomers", "[FRDSCustomers.\"Nothing\"]", "has no field \"Nothing\""},
        {"FRDSCustomers", "[COUNT(FRDSNowhere)]", "no dataset link \"FRDSNowhere\""},
        {"", "x", "names no dataset link"},
    };
    for (const Case &c : cases) {
        TfrLayout layout;
        layout.bands.push_back(
            Band(TfrBandKind::MasterData, "Rows", 6, {Text("A", 0, 50, c.text)}, c.dataSet));
        report->SetLayout(layout);
        try {
            report->PrepareReport();
            // Reached only when PrepareReport returned without throwing, which fails that case.
            ADD_FAILURE() << c.text << " prepared";
        } catch (const EReportError &e) {
            EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
        }
    }
}

TEST_F(Prepare, BandsWithoutTheirOwnDatasetReadTheReportsMainLink)
{
    TfrLayout layout;
    layout.bands.push_back(
        Band(TfrBandKind::MasterData, "Rows", 6, {Text("A", 0, 50, "[FRDSCustomers.CustNo]")}));
    report->SetLayout(layout);
    // The band names no dataset, so its records come from the report's own link: the three
    // customers' CustNo.
    report->SetDataSet(customerLink);
    report->PrepareReport();
    EXPECT_EQ(AllTexts(report->PreparedReport()), QStringList({"1", "2", "3"}));
    // A link that goes away is forgotten, not left dangling.
    customerLink->Free();
    EXPECT_EQ(report->DataSet(), nullptr);
}

TEST_F(Prepare, CheckBoxesReadTheirBooleanField)
{
    // The check box's field is written as in a text expression, with the quoted field name but no
    // brackets.
    TfrObject check;
    check.kind = TfrObjectKind::CheckBox;
    check.name = "Active";
    check.width = check.height = 4;
    check.field = "FRDSCustomers.\"Active\"";
    TfrLayout layout;
    layout.bands.push_back(Band(TfrBandKind::MasterData, "Rows", 6, {check}, "FRDSCustomers"));
    report->SetLayout(layout);
    report->PrepareReport();
    std::vector<bool> checked;
    // One primitive per record, in record order, so the list lines up with the customers. The
    // second customer is inactive.
    for (const TfrPrimitive &p : report->PreparedReport().Page(0).primitives)
        checked.push_back(p.checked);
    EXPECT_EQ(checked, (std::vector<bool>{true, false, true}));
}

} // namespace

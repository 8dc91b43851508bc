// The preview and the designer, driven as a user would through the dialog seam: page
// navigation, zoom, find, page setup, print and save in the preview; in the designer a layout
// that goes through open and save unchanged, edits through the property form, bands and objects
// added, moved and deleted, and names the layout cannot take refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "QtTestApplication.h"
#include "gui/ScriptedDialogs.h"
#include "report/ReportDesigner.h"
#include "report/ReportFile.h"
#include "report/ReportPreview.h"
#include "report_fixture.h"

namespace {

using namespace report_test;

// Opens the report's preview and designer as modal dialogs and drives them from inside through
// ScriptedDialogs. Each Then queues the answer for the next dialog that opens, and WithForm runs a
// callback against the open form. Afterwards Shown lists the dialogs that appeared, and Problems
// must be empty. The Windows fixture supplies a 100-customer report with a page header, a data
// band and a page footer that prepares to four pages. Each test queues all its answers, then calls
// ShowPreparedReport or DesignReport and checks the results once the callbacks have run. FileBytes
// returns an empty array for a file it cannot open, so a file that was never written fails as a
// mismatch.
QByteArray FileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class Windows : public ::testing::Test, public ReportFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Customers 4 to 100 join the fixture's three. Row 77 is named Needle Works, so a search
        // has exactly one target.
        for (int i = 4; i <= 100; ++i)
            customers->AddRow(
                {i, i == 77 ? "Needle Works" : "Customer " + std::to_string(i), true});
        // The header is 8 mm, each row 8 mm and the footer 6 mm. 273 mm less 6 and 8 leaves 259
        // mm, room for 32 rows, so 100 rows take four pages: 32, 32, 32 and 4.
        TfrLayout layout;
        layout.title = "Customers";
        layout.bands.push_back(
            Band(TfrBandKind::PageHeader, "Head", 8, {Text("Caption", 0, 100, "Customers")}));
        layout.bands.push_back(Band(TfrBandKind::MasterData, "Rows", 8,
                                    {Text("Company", 0, 80, "[FRDSCustomers.\"Company\"]")},
                                    "FRDSCustomers"));
        layout.bands.push_back(Band(TfrBandKind::PageFooter, "Foot", 6,
                                    {Text("Number", 0, 60, "Page [PAGE#] of [TOTALPAGES]")}));
        report->SetLayout(layout);
        report->VariableNames = {"ParamAppTitle"};
    }

    // Holds the files the tests print, save and open; it is removed with the fixture.
    QTemporaryDir dir;
    // Answers for the dialogs in the order they open. Each test queues all of them before the call
    // that shows the first dialog.
    ScriptedDialogs dialogs;
};

TEST_F(Windows, PreviewNavigatesZoomsAndFinds)
{
    report->PrepareReport();
    ASSERT_EQ(report->PreparedReport().PageCount(), 4);
    bool ran = false;
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &dialog) {
        auto &preview = dynamic_cast<TfrPreviewForm &>(dialog);
        preview.resize(800, 900);
        preview.show();
        QApplication::processEvents();
        EXPECT_EQ(preview.PageCount(), 4);
        EXPECT_EQ(preview.CurrentPage(), 1);
        // Page numbers here are 1-based. NextPage on the last page stays there.
        preview.GoToPage(3);
        EXPECT_EQ(preview.CurrentPage(), 3);
        preview.NextPage();
        EXPECT_EQ(preview.CurrentPage(), 4);
        preview.NextPage();
        EXPECT_EQ(preview.CurrentPage(), 4);
        preview.FirstPage();
        EXPECT_EQ(preview.CurrentPage(), 1);

        // Page width: the sheet fills the view but for the desk's margins.
        EXPECT_EQ(preview.ZoomMode(), TfrZoomMode::PageWidth);
        const double room = preview.ScrollArea()->viewport()->width();
        // At page width the sheet is 32 pixels narrower than the viewport, with 2 pixels allowed
        // for rounding.
        EXPECT_NEAR(preview.PagesView()->PageRect(0).width(), room - 32, 2);
        preview.SetZoom(TfrZoomMode::Percent, 200);
        EXPECT_NEAR(preview.ZoomPercent(), 200, 0.5);
        preview.SetZoom(TfrZoomMode::WholePage);
        // Whole-page zoom fits the sheet's full height inside the viewport.
        EXPECT_LE(preview.PagesView()->PageRect(0).height(),
                  preview.ScrollArea()->viewport()->height());

        // Customer 77 is row 77 of 100: on page 3 (32 rows a page).
        preview.SetZoom(TfrZoomMode::PageWidth);
        // The search ignores case: "needle" finds Needle Works.
        EXPECT_TRUE(preview.Find("needle"));
        EXPECT_EQ(preview.CurrentPage(), 3);
        EXPECT_FALSE(preview.PagesView()->HighlightRect().isEmpty());
        ran = true;
    }));
    report->ShowPreparedReport();
    ASSERT_TRUE(ran);

    // A fresh preview: the first Find hits the only match. The second finds nothing after it,
    // clears the highlight and opens a message box.
    bool second = true;
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &dialog) {
        auto &preview = dynamic_cast<TfrPreviewForm &>(dialog);
        EXPECT_TRUE(preview.Find("needle"));
        second = preview.Find("needle");
        EXPECT_TRUE(preview.PagesView()->HighlightRect().isEmpty());
    }));
    dialogs.ThenResult(mrOk); // "not found" on the second search
    report->ShowPreparedReport();
    EXPECT_FALSE(second);
    EXPECT_TRUE(dialogs.Problems().empty());
    // Three dialogs in order: the first preview, the second preview and the not-found box.
    ASSERT_EQ(dialogs.Shown().size(), 3u);
    EXPECT_EQ(dialogs.Shown()[2].text, "\"needle\" was not found.");
}

TEST_F(Windows, PreviewReachesTheLastPageOfTensOfThousandsOfPages)
{
    // One sheet per record: far more sheets than a widget can be tall at page width.
    constexpr int kPages = 30000;
    // Ids 101 to 30000 join the 100 rows. The newPage flag below gives each record its own sheet.
    for (int i = 101; i <= kPages; ++i)
        customers->AddRow({i, "Customer " + std::to_string(i), true});
    TfrLayout layout;
    layout.bands.push_back(Band(TfrBandKind::MasterData, "Rows", 8,
                                {Text("Company", 0, 80, "[FRDSCustomers.\"Company\"]")},
                                "FRDSCustomers"));
    layout.bands.back().newPage = true;
    report->SetLayout(layout);
    report->PrepareReport();
    ASSERT_EQ(report->PreparedReport().PageCount(), kPages);

    struct Case {
        const char *how;
        std::function<void(TfrPreviewForm &)> go;
        int expected;
    };
    // Each case starts from page 1 and names a way of moving. The keyboard cases go through the
    // form's key handling, not its methods. Find starts from page 1, and its first match for
    // "Customer 29999" is that record on sheet 29999, since no longer name contains it.
    const Case cases[] = {
        {"Last", [](TfrPreviewForm &p) { p.LastPage(); }, kPages},
        {"Ctrl+End",
         [](TfrPreviewForm &p) { QTest::keyClick(&p, Qt::Key_End, Qt::ControlModifier); }, kPages},
        {"Next from the one before",
         [](TfrPreviewForm &p) {
             p.GoToPage(kPages - 1);
             p.NextPage();
         },
         kPages},
        {"page box",
         [](TfrPreviewForm &p) { p.findChild<QSpinBox *>("PageBox")->setValue(kPages - 2); },
         kPages - 2},
        {"scroll bar to its end",
         [](TfrPreviewForm &p) {
             QScrollBar *bar = p.ScrollArea()->verticalScrollBar();
             bar->setValue(bar->maximum());
         },
         kPages},
        {"Page Down from the one before",
         [](TfrPreviewForm &p) {
             p.GoToPage(kPages - 1);
             QTest::keyClick(&p, Qt::Key_PageDown);
         },
         kPages},
        {"Find", [](TfrPreviewForm &p) { EXPECT_TRUE(p.Find("Customer 29999")); }, kPages - 1},
    };
    bool ran = false;
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &dialog) {
        auto &preview = dynamic_cast<TfrPreviewForm &>(dialog);
        preview.resize(800, 900);
        preview.show();
        // Shortcuts reach the active window only.
        preview.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&preview));
        for (const Case &c : cases) {
            SCOPED_TRACE(c.how);
            preview.FirstPage();
            ASSERT_EQ(preview.CurrentPage(), 1);
            c.go(preview);
            QApplication::processEvents();
            EXPECT_EQ(preview.CurrentPage(), c.expected);
            EXPECT_EQ(preview.findChild<QSpinBox *>("PageBox")->value(), c.expected);
            // The sheet of that page is in the view.
            const QRectF sheet = preview.PagesView()->PageRect(c.expected - 1);
            const QRect shown = preview.ScrollArea()->viewport()->rect();
            // The sheet's rectangle must overlap the viewport's, so the view really scrolled to
            // the page and did not merely change the number.
            EXPECT_TRUE(sheet.intersects(QRectF(shown))) << sheet.top();
        }
        // Under a real display (QUVARO_SCREENSHOTS names a folder): the preview on its last page.
        if (const char *folder = std::getenv("QUVARO_SCREENSHOTS")) {
            preview.LastPage();
            preview.SetZoom(TfrZoomMode::WholePage);
            QApplication::processEvents();
            // Saves an image of the whole window as preview-last-page.png in the named folder.
            preview.grab().save(QDir(folder).filePath("preview-last-page.png"));
        }
        ran = true;
    }));
    report->ShowPreparedReport();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(dialogs.Problems().empty());
}

TEST_F(Windows, PreviewOpensWithinTheScreen)
{
    report->PrepareReport();
    bool ran = false;
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &dialog) {
        // The dialog must fit its screen's available area in both width and height.
        const QRect room = dialog.screen()->availableGeometry();
        EXPECT_LE(dialog.width(), room.width());
        EXPECT_LE(dialog.height(), room.height());
        ran = true;
    }));
    report->ShowPreparedReport();
    EXPECT_TRUE(ran);
}

TEST_F(Windows, PageSetupPreparesAgainAndPrintAndSaveWriteEveryPage)
{
    report->PrepareReport();
    const QString printed = dir.filePath("printed.pdf");
    const QString saved = dir.filePath("saved.csv");
    // Dialogs open in this order: the preview, the page setup form from PageSetup, the print file
    // chooser from Print, and the save chooser from SaveAs.
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &dialog) {
        auto &preview = dynamic_cast<TfrPreviewForm &>(dialog);
        preview.PageSetup();
        // Landscape with a 20 mm top margin and the 12 mm bottom margin: 210 − 20 − 12 = 178 mm,
        // less 6 and 8 mm, leaves 164 mm. That is room for 20 rows of 8 mm, so 100 rows take five
        // pages.
        EXPECT_EQ(preview.PageCount(), 5);
        preview.Print();
        preview.SaveAs();
    }));
    dialogs.Then(DialogAnswer::WithForm(
        [](QDialog &dialog) {
            auto &setup = dynamic_cast<TfrPageSetupForm &>(dialog);
            // Index 1 of the orientation box is landscape and margin box 1 is the top margin, as
            // the checks after the dialog show.
            setup.OrientationBox()->setCurrentIndex(1);
            setup.MarginBox(1)->setValue(20);
        },
        mrOk));
    dialogs.Then(DialogAnswer::Accept(printed));
    DialogAnswer save = DialogAnswer::Accept(saved);
    // Filter index 5 picks the CSV format, as the saved file's content shows.
    save.filterIndex = 5;
    dialogs.Then(save);
    report->ShowPreparedReport();
    EXPECT_TRUE(dialogs.Problems().empty());

    EXPECT_TRUE(report->Layout().page.landscape);
    EXPECT_EQ(report->Layout().page.marginTop, 20);
    // The prepared sheet itself is now 297 mm wide.
    EXPECT_EQ(report->PreparedReport().Page(0).width, 297);
    EXPECT_TRUE(FileBytes(printed).startsWith("%PDF-"));
    const QByteArray csv = FileBytes(saved);
    // CSV lines end with CR LF. The page header's caption comes first, then the first row.
    EXPECT_TRUE(csv.startsWith("Customers\r\nNorth Ltd\r\n"));
    // Page 5's footer is present, so every page was written.
    EXPECT_TRUE(csv.contains("Page 5 of 5\r\n"));
}

TEST_F(Windows, DesignerSavesTheLayoutItOpenedUnchanged)
{
    const QString source = dir.filePath("QUVA-Table.frf");
    const QString copy = dir.filePath("copy.frf");
    // The layout is written to disk and the report emptied, so whatever the designer shows must
    // come from the file it opens.
    SaveLayoutFile(report->Layout(), source);
    report->SetLayout(TfrLayout());
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &dialog) {
        auto &designer = dynamic_cast<TfrDesignerForm &>(dialog);
        designer.Open();
        // Four top-level items for a layout of three bands.
        EXPECT_EQ(designer.BandTree()->topLevelItemCount(), 4);
        // Walking through every item loads its editors and changes nothing.
        for (int b = -1; b < 3; ++b)
            for (int o = -1; o < 1; ++o)
                designer.Select(b, o);
        EXPECT_FALSE(designer.Modified());
        designer.SaveAs();
    }));
    // Open's file dialog is answered with the source file and SaveAs's with the copy.
    dialogs.Then(DialogAnswer::Accept(source));
    dialogs.Then(DialogAnswer::Accept(copy));
    report->DesignReport();
    EXPECT_TRUE(dialogs.Problems().empty());
    // Equal bytes: opening, selecting every item and saving changed nothing.
    EXPECT_EQ(FileBytes(copy), FileBytes(source));
    // SaveAs also moves the report's file name to the copy.
    EXPECT_EQ(report->FileName(), copy);
}

TEST_F(Windows, DesignerEditsThroughItsFormAndRefusesBadNames)
{
    const QString path = dir.filePath("edited.frf");
    report->SetFileName(path);
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &dialog) {
        auto &designer = dynamic_cast<TfrDesignerForm &>(dialog);
        // Band 1 is Rows, and object 0 is its Company text.
        designer.Select(1, 0);
        auto *text = qobject_cast<QPlainTextEdit *>(designer.Editor("Text"));
        ASSERT_NE(text, nullptr);
        text->setPlainText("Company: ");
        text->moveCursor(QTextCursor::End);
        // Inserts the field at the cursor inside brackets, giving the text the saved file shows.
        designer.InsertExpression("FRDSCustomers.\"CustNo\"");
        EXPECT_TRUE(designer.Modified());

        designer.Select(1);
        auto *name = qobject_cast<QLineEdit *>(designer.Editor("Name"));
        name->setText("Head"); // taken by the page header
        // editingFinished commits the name. The duplicate is refused with an error box, and both
        // the layout and the editor keep Rows.
        emit name->editingFinished();
        EXPECT_EQ(report->Layout().bands[1].name, "Rows");
        EXPECT_EQ(name->text(), "Rows");

        // The new band goes after the selected Rows band, at index 2, ahead of the page footer.
        designer.AddBand(TfrBandKind::MasterFooter);
        EXPECT_EQ(report->Layout().bands[2].kind, TfrBandKind::MasterFooter);
        designer.AddObject(TfrObjectKind::Text);
        designer.AddObject(TfrObjectKind::CheckBox);
        // The new check box is named CheckBox1 and has the same field text as the expression
        // inserted above.
        EXPECT_EQ(report->Layout().bands[2].objects[1].name, "CheckBox1");
        EXPECT_EQ(report->Layout().bands[2].objects[1].field, "FRDSCustomers.\"CustNo\"");
        // Moving up one place puts the check box before the text object.
        designer.MoveSelected(-1);
        EXPECT_EQ(report->Layout().bands[2].objects[0].name, "CheckBox1");
        designer.DeleteSelected();
        EXPECT_EQ(report->Layout().bands[2].objects.size(), 1u);
        // Band 2 is selected with no object, so deleting removes the whole band and leaves the
        // three bands the report started with.
        designer.Select(2);
        designer.DeleteSelected();
        EXPECT_EQ(report->Layout().bands.size(), 3u);
        // Save writes to the file name set before the designer opened.
        EXPECT_TRUE(designer.Save());
        EXPECT_FALSE(designer.Modified());
    }));
    dialogs.Then(DialogAnswer::Result(mrOk)); // the error box for the taken name
    report->DesignReport();
    ASSERT_GE(dialogs.Shown().size(), 2u);
    EXPECT_EQ(dialogs.Shown()[1].kind, DialogKind::ErrorBox);
    EXPECT_TRUE(dialogs.Shown()[1].text.contains("no other band has: Head"));

    const TfrLayout saved = LoadLayoutFile(path);
    EXPECT_EQ(saved.bands[1].objects[0].text, "Company: [FRDSCustomers.\"CustNo\"]");
    report->PrepareReport();
    // Text 0 is the page header's caption; text 1 is the first row, now followed by the customer
    // number.
    EXPECT_EQ(AllTexts(report->PreparedReport())[1], "Company: 1");
}

TEST_F(Windows, DesignerAsksBeforeChangesAreLost)
{
    const QString path = dir.filePath("asked.frf");
    report->SetFileName(path);
    bool stayed = false;
    dialogs.Then(DialogAnswer::WithForm([&](QDialog &dialog) {
        auto &designer = dynamic_cast<TfrDesignerForm &>(dialog);
        // Adding a band marks the layout modified, so closing asks whether to save.
        designer.AddBand(TfrBandKind::Summary);
        designer.reject(); // Cancel: the designer stays
        // Without a result, the dialog is still open after the Cancel answer.
        stayed = designer.result() == mrNone;
        designer.reject(); // Yes: saved, then closed
    }));
    // The two answers go to the two save questions, in order.
    dialogs.ThenResult(mrCancel).ThenResult(mrYes);
    report->DesignReport();
    EXPECT_TRUE(stayed);
    EXPECT_TRUE(dialogs.Problems().empty());
    // The Yes answer saved the layout under the file name set above, with the new Summary band
    // last.
    EXPECT_EQ(LoadLayoutFile(path).bands.back().kind, TfrBandKind::Summary);
}

} // namespace

// The reports data module without a server: the table records made from a dictionary with a
// composite index, a user-defined key and several files; the detail tables following their
// master; the report variables; the shipped layouts, which load, go through the designer's save
// unchanged and print over the module's tables; and the message for a layout that cannot load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFontMetricsF>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "QVAReportsData.h"
#include "gui/Application.h"
#include "gui/QtTestApplication.h"
#include "gui/ScriptedDialogs.h"
#include "gui/WaitCursor.h"
#include "report/PreparedReport.h"
#include "report/ReportDesigner.h"
#include "report/ReportFile.h"
#include "skerry_units.h"
#include "sklldict.h"
#include "unit/helpers/memory_dataset.h"

namespace {

// Customers: a BLOB file and an index file beside the data file; a composite case-insensitive
// index over two fields, a user-defined key, and a field with a default.
std::unique_ptr<TskDataDictionary> Customers()
{
    auto d = std::make_unique<TskDataDictionary>(8192);
    d->AddFile("  Customer indexes\t", "IDX", 8192, skftIndex);
    d->AddFile("Notes", "BLB", 4096, skftBLOB);
    TskValidityCheck check;
    check.HasDefault = true;
    check.Default = {1};
    d->AddField("CustNo", "Number", sktInt32, 0, 0, true, nullptr);
    d->AddField("Company", "Company name", sktShortString, 40, 0, false, nullptr);
    d->AddField("Country", "", sktShortString, 20, 0, false, nullptr);
    d->AddField("Active", "", sktBoolean, 0, 0, false, &check);
    d->AddField("Notes", "", sktBLOBMemo, 0, 0, false, nullptr);
    const std::int32_t byCountry[] = {2, 1};
    d->AddIndex("ByCountryCompany", " Country, then company \r\n", 1, 2, byCountry, {}, true, true,
                true);
    d->AddUserIndex("ByHash", "Hash", 1, 12, false, false, false);
    return d;
}

std::unique_ptr<TskDataDictionary> Orders()
{
    auto d = std::make_unique<TskDataDictionary>(4096);
    d->AddField("OrderNo", "", sktAutoInc, 0, 0, false, nullptr);
    d->AddField("Amount", "", sktCurrency, 0, 0, false, nullptr);
    return d;
}

// A column of a table, walked from first to last.
QStringList Column(TDataSet *ds, const char *field)
{
    QStringList values;
    for (ds->First(); !ds->Eof(); ds->Next())
        values << QString::fromStdString(ds->FieldByName(field)->AsString());
    return values;
}

class ReportsData : public ::testing::Test {
protected:
    void SetUp() override
    {
        module.reset(new TDMReports(nullptr));
        SetApplicationTitle(QStringLiteral("Quvaro"));
    }

    // The tables as TableReport and DatabaseAndTablesReport leave them before the preview.
    void FillTwoTables()
    {
        for (TDataSource *s :
             {module->DscProtocols, module->DscServers, module->DscDatabases, module->DscTables})
            s->SetEnabled(false);
        module->AppendTableRecords("TCP/IP", "Main@10.0.0.2", "Sales", "Orders", *Orders(),
                                   "2.0500");
        module->AppendTableRecords("TCP/IP", "Main@10.0.0.2", "Sales", "Customers", *Customers(),
                                   "2.0500");
        module->DscTables->SetEnabled(true);
        module->MemTables_->First();
    }

    TComponentPtr<TDMReports> module;
    ScriptedDialogs dialogs;
};

TEST_F(ReportsData, TableRecordsDescribeTheDictionary)
{
    for (TDataSource *s : {module->DscDatabases, module->DscTables})
        s->SetEnabled(false);
    module->AppendTableRecords("TCP/IP", "Main@10.0.0.2", "Sales", "Customers", *Customers(),
                               "2.0500");
    TkbmMemTable *t = module->MemTables_;
    t->First();
    EXPECT_EQ(t->FieldByName("Table")->AsString(), "Customers");
    EXPECT_EQ(t->FieldByName("Protocol")->AsString(), "TCP/IP");
    EXPECT_EQ(t->FieldByName("BlockSize")->AsInteger(), 8192);
    // 4 + 41 + 21 + 1 + 8 bytes of fields; the null bitmap takes one more byte.
    EXPECT_EQ(t->FieldByName("LogicalRecLength")->AsInteger(), 75);
    EXPECT_EQ(t->FieldByName("PhysicalRecLength")->AsInteger(), 76);
    EXPECT_FALSE(t->FieldByName("EncryptedData")->AsBoolean());
    EXPECT_EQ(t->FieldByName("Version")->AsString(), "2.0500");
    EXPECT_EQ(t->FieldByName("NumFields")->AsInteger(), 5);
    EXPECT_EQ(t->FieldByName("NumIndexes")->AsInteger(), 3);
    EXPECT_EQ(t->FieldByName("NumFiles")->AsInteger(), 3);

    TkbmMemTable *f = module->MemTableFields_;
    EXPECT_EQ(Column(f, "FieldNum"), QStringList({"0", "1", "2", "3", "4"}));
    EXPECT_EQ(Column(f, "Name"), QStringList({"CustNo", "Company", "Country", "Active", "Notes"}));
    EXPECT_EQ(Column(f, "Type"),
              QStringList({"Int32", "ShortString", "ShortString", "Boolean", "BLOB Memo"}));
    EXPECT_EQ(Column(f, "Offset"), QStringList({"0", "4", "45", "66", "67"}));
    EXPECT_EQ(Column(f, "Size"), QStringList({"4", "41", "21", "1", "8"}));
    EXPECT_EQ(Column(f, "Units"), QStringList({"0", "40", "20", "0", "0"}));
    EXPECT_EQ(Column(f, "Required"), QStringList({"True", "False", "False", "False", "False"}));
    EXPECT_EQ(Column(f, "DefValue"), QStringList({"False", "False", "False", "True", "False"}));
    EXPECT_EQ(Column(f, "Description"), QStringList({"Number", "Company name", "", "", ""}));

    TkbmMemTable *x = module->MemTableIndexes_;
    EXPECT_EQ(Column(x, "IndexNum"), QStringList({"0", "1", "2"}));
    EXPECT_EQ(Column(x, "Name")[1], "ByCountryCompany");
    // Sequential access and the user-defined key have no key fields to name.
    EXPECT_EQ(Column(x, "Fields"), QStringList({"", "Country\r\nCompany\r\n", ""}));
    EXPECT_EQ(Column(x, "Type"), QStringList({"User", "Comp", "User"}));
    EXPECT_EQ(Column(x, "File"), QStringList({"SK2", "IDX", "IDX"}));
    EXPECT_EQ(Column(x, "Length")[2], "12");
    EXPECT_EQ(Column(x, "Duplicates")[1], "True");
    EXPECT_EQ(Column(x, "Ascending")[2], "False");
    EXPECT_EQ(Column(x, "CaseInsensitive")[1], "True");
    EXPECT_EQ(Column(x, "Description")[1], "Country, then company");

    TkbmMemTable *files = module->MemTableFiles_;
    EXPECT_EQ(Column(files, "FileNum"), QStringList({"0", "1", "2"}));
    EXPECT_EQ(Column(files, "File"), QStringList({"SK2", "IDX", "BLB"}));
    EXPECT_EQ(Column(files, "Type"), QStringList({"Base", "Index", "BLOB"}));
    EXPECT_EQ(Column(files, "BlockSize"), QStringList({"8192", "8192", "4096"}));
    EXPECT_EQ(Column(files, "Description")[1], "  Customer indexes\t");
}

TEST_F(ReportsData, DetailTablesFollowTheCurrentTable)
{
    FillTwoTables();
    // The index orders the tables by name.
    EXPECT_EQ(Column(module->MemTables_, "Table"), QStringList({"Customers", "Orders"}));
    module->MemTables_->First();
    EXPECT_EQ(Column(module->MemTableFields_, "Name").size(), 5);
    module->MemTables_->Next();
    EXPECT_EQ(Column(module->MemTableFields_, "Name"), QStringList({"OrderNo", "Amount"}));
    EXPECT_EQ(Column(module->MemTableFiles_, "File"), QStringList({"SK2"}));
    module->MemTables_->First();
    EXPECT_EQ(Column(module->MemTableIndexes_, "Name").size(), 3);
}

TEST_F(ReportsData, VariablesAnswerExactlyTheirNames)
{
    const char *const placeholders[] = {"ParamSysUser",     "ParamSysUserName", "ParamSysMSNetName",
                                        "ParamSysMSDomain", "ParamAppPath",     "ParamAppVer",
                                        "ParamRepPath",     "ParamRepFile"};
    for (const char *name : placeholders) {
        Variant value;
        module->frReport1GetValue(name, value);
        EXPECT_EQ(value.AsString(), name);
    }
    Variant title;
    module->frReport1GetValue("ParamAppTitle", title);
    EXPECT_EQ(title.AsString(), "Quvaro");
    for (const char *other : {"paramapptitle", "PARAMSYSUSER", "ParamSysUser ", "Param", ""}) {
        Variant value("as passed");
        module->frReport1GetValue(other, value);
        EXPECT_EQ(value.AsString(), "as passed") << other;
    }
}

TEST_F(ReportsData, LayoutThatCannotLoadSaysSoAndShowsNothing)
{
    SetScreenCursor(crHourGlass);
    dialogs.ThenResult(mrOk);
    EXPECT_FALSE(module->ShowLayout("QUVA-None.frf"));
    ASSERT_EQ(dialogs.Shown().size(), 1u);
    EXPECT_EQ(dialogs.Shown()[0].text, "Unable to load report !");
    EXPECT_EQ(ScreenCursor(), crDefault);
}

// Each shipped layout: it reads, the designer writes it back byte for byte, and it prints over
// the module's tables. With QUVARO_REPORT_OUTPUT set, the pages go there as PDF files.
TEST_F(ReportsData, ShippedLayoutsRoundTripAndPrint)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const char *out = std::getenv("QUVARO_REPORT_OUTPUT");
    for (const char *name : {QUVA_iDatabase, QUVA_iDBAndTables, QUVA_iTable, QUVA_Table}) {
        SCOPED_TRACE(name);
        const QString path = ProgramFolder() + name;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        ASSERT_TRUE(module->frReport1->LoadFromFile(path))
            << module->frReport1->LastError().toStdString();

        const QString copy = dir.filePath(name);
        dialogs.Then(DialogAnswer::WithForm(
            [](QDialog &form) { dynamic_cast<TfrDesignerForm &>(form).SaveAs(); }));
        dialogs.Then(DialogAnswer::Accept(copy));
        module->frReport1->DesignReport();
        QFile saved(copy);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(saved.readAll(), bytes);
    }
    EXPECT_TRUE(dialogs.Problems().empty());

    // Over the module's tables as the reports fill them.
    module->DscTables->SetEnabled(false);
    module->MemDatabases_->AppendRecord({"TCP/IP", "Main@10.0.0.2", "Sales", "/srv/skerry/sales",
                                         false, false, false, false, false, true, false, "2.0500",
                                         2, "Customers\r\nOrders\r\n"});
    FillTwoTables();
    module->DscDatabases->SetEnabled(true);
    module->MemDatabases_->First();
    module->MemTables_->First();
    for (const char *name : {QUVA_iDatabase, QUVA_iDBAndTables, QUVA_iTable}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(module->frReport1->LoadFromFile(ProgramFolder() + name));
        module->frReport1->PrepareReport();
        const TfrPreparedReport &prepared = module->frReport1->PreparedReport();
        EXPECT_GE(prepared.PageCount(), 1);
        if (out)
            ExportPdf(prepared, QDir(out).filePath(QString(name).replace(".frf", "-sample.pdf")));
        module->MemTables_->First();
        module->MemDatabases_->First();
    }
}

TEST_F(ReportsData, ShippedLayoutsPrintTheirCaptionsWhole)
{
    // A text without expressions is a caption: it prints on one line inside its box, or it is
    // cut where the box ends.
    for (const char *name : {QUVA_iDatabase, QUVA_iDBAndTables, QUVA_iTable, QUVA_Table}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(module->frReport1->LoadFromFile(ProgramFolder() + name));
        for (const TfrBand &band : module->frReport1->Layout().bands) {
            for (const TfrObject &object : band.objects) {
                if (object.kind != TfrObjectKind::Text || object.wordWrap ||
                    object.text.contains(QLatin1Char('[')))
                    continue;
                const double room = (object.width - 2 * kTextInsetX) * kUnitsPerMm;
                EXPECT_LE(QFontMetricsF(RenderFont(object.font)).horizontalAdvance(object.text),
                          room)
                    << object.name << ": " << object.text.toStdString();
            }
        }
    }
}

// A table whose dictionary is as wide as real ones get: long names and descriptions and the
// field type with the longest name.
std::unique_ptr<TskDataDictionary> WideTable()
{
    auto d = std::make_unique<TskDataDictionary>(65536);
    d->AddFile("Index file of the customer order lines, rebuilt each night", "IDX", 65536,
               skftIndex);
    d->AddFile("Notes and scanned delivery notes of each order line", "BLB", 65536, skftBLOB);
    unsigned widestType = 0;
    for (unsigned type = 0; type < 256; ++type)
        if (FieldTypeDisplayName(type).size() > FieldTypeDisplayName(widestType).size())
            widestType = type;
    d->AddField("ShippingAddressLine2", "Second line of the shipping address, as on the label",
                sktShortString, 250, 0, true, nullptr);
    d->AddField("ExchangeRateToEuro", "Rate of the order's currency on the day it was placed",
                static_cast<TskFieldType>(widestType), 0, 0, false, nullptr);
    const std::int32_t key[] = {0, 1};
    d->AddIndex("ByShippingAddressAndRate", "Orders by where they went and at what rate", 1, 2, key,
                {}, true, true, true);
    return d;
}

// Over values as wide as real ones get (long names and paths, the widest field type, numbers
// with all their digits, a credit limit in the millions with its cents), every shipped layout
// prints each value whole: a name or a description may take more lines in a row that grows, a
// number stays on one line in its box.
TEST_F(ReportsData, ShippedLayoutsPrintWideValuesWhole)
{
    // As the database-and-tables report leaves them: the database record without a master.
    for (TkbmMemTable *t : {module->MemProtocols_, module->MemServers_, module->MemDatabases_})
        t->SetMasterSource(nullptr);
    module->DscTables->SetEnabled(false);
    module->MemDatabases_->AppendRecord(
        {"Single user", "ACCOUNTS-SERVER-02@192.168.100.200", "Accounting2024",
         "/srv/skerry/databases/accounting/2024/quarterly", false, true, false, false, false, true,
         false, "2.0500", 1234, "CustomerOrderLines2024\r\n"});
    for (TDataSource *s : {module->DscDatabases, module->DscTables})
        s->SetEnabled(false);
    module->AppendTableRecords("Single user", "ACCOUNTS-SERVER-02@192.168.100.200",
                               "Accounting2024", "CustomerOrderLines2024", *WideTable(), "2.0500");
    module->DscTables->SetEnabled(true);
    module->DscDatabases->SetEnabled(true);

    TComponentPtr<MemoryDataSet> customers(new MemoryDataSet(nullptr));
    customers->FieldDefs().Add("CustNo", ftInteger);
    customers->FieldDefs().Add("Company", ftString, 40);
    customers->FieldDefs().Add("Contact", ftString, 30);
    customers->FieldDefs().Add("Phone", ftString, 20);
    customers->FieldDefs().Add("City", ftString, 30);
    customers->FieldDefs().Add("Country", ftString, 20);
    customers->FieldDefs().Add("Active", ftBoolean);
    customers->FieldDefs().Add("CreditLimit", ftCurrency);
    customers->Open();
    customers->AppendRecord({1000500, "Harbour Mountain Trading and Sons 1000500",
                             "Zo\xeb \xc5ngstr\xf6m-Wellington 96", "+44 (888) 888-8888",
                             "Reykjav\xedk", "United Kingdom", true,
                             Variant::FromCurrency(9999999.99)});
    module->FRDSSKTable->SetDataSet(customers.get());

    for (const char *name : {QUVA_iDatabase, QUVA_iDBAndTables, QUVA_iTable, QUVA_Table}) {
        SCOPED_TRACE(name);
        module->MemDatabases_->First();
        module->MemTables_->First();
        ASSERT_TRUE(module->frReport1->LoadFromFile(ProgramFolder() + name));
        module->frReport1->PrepareReport();
        const TfrPreparedReport &prepared = module->frReport1->PreparedReport();
        int texts = 0;
        for (int i = 0; i < prepared.PageCount(); ++i) {
            const TfrPreparedPage page = prepared.Page(i);
            for (const TfrPrimitive &p : page.primitives) {
                const QString text = prepared.PrintedText(page, p);
                if (p.kind != TfrObjectKind::Text || text.isEmpty())
                    continue;
                ++texts;
                // Every line within the box, every line in its height: nothing is cut.
                const QFontMetricsF metrics(RenderFont(prepared.Styles()[p.style].font));
                const QStringList lines = text.split('\n');
                for (const QString &line : lines)
                    EXPECT_LE(metrics.horizontalAdvance(line),
                              (p.width - 2 * kTextInsetX) * kUnitsPerMm)
                        << line.toStdString();
                EXPECT_LE(lines.size() * metrics.height(),
                          (p.height - 2 * kTextInsetY) * kUnitsPerMm * 1.05)
                    << text.toStdString();
                // A number or a date is never broken over two lines.
                static const QRegularExpression number(QStringLiteral("^[-+$0-9.,:/ ]+$"));
                if (lines.size() > 1) {
                    EXPECT_LT(lines.filter(number).size(), lines.size()) << text.toStdString();
                }
            }
        }
        EXPECT_GT(texts, 10);
    }
}

} // namespace

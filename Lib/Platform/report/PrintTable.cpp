// The print-table's layout and its walk.
#include "report/PrintTable.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>

#include "gui/AnsiText.h"
#include "vcl/DB.h"

namespace {

// Sizes of the print-table's look: 16 and 13 pixels at 96 dots per inch.
constexpr double kTitleSize = 12;
constexpr double kBodySize = 9.75;
constexpr double kRowHeight = 5.2;
constexpr double kMinColumn = 8; // mm
const QColor kNavy(0x00, 0x00, 0x80);
const QColor kSilver(0xC0, 0xC0, 0xC0);

QString Escaped(QString text)
{
    return text.replace('[', "[[");
}

TfrObject Cell(const std::string &name, double x, double width, const QString &text)
{
    TfrObject o;
    o.kind = TfrObjectKind::Text;
    o.name = name;
    o.x = x;
    o.width = width;
    o.height = kRowHeight;
    o.text = text;
    o.font.size = kBodySize;
    o.vAlign = TfrVAlign::Center;
    o.frame = kFrameAll;
    o.frameWidth = 0.15;
    return o;
}

double Round(double mm)
{
    return std::round(mm * 1000) / 1000;
}

} // namespace

TfrPrintTable::TfrPrintTable(TComponent *owner) : TComponent(owner)
{
    // The table prints through a report of its own with one link: both belong to this
    // component, so the report finds the link by name among its owner's components.
    link_ = new TfrDBDataSet(this);
    link_->SetName("Table");
    report_ = new TfrReport(this);
    report_->SetDataSet(link_);
}

TDataSet *TfrPrintTable::DataSet() const
{
    return link_->DataSet();
}

void TfrPrintTable::SetDataSet(TDataSet *value)
{
    link_->SetDataSet(value);
}

TfrLayout TfrPrintTable::BuildLayout() const
{
    TDataSet *ds = DataSet();
    if (!ds || !ds->Active())
        throw EReportError("The print-table has no open dataset");
    std::vector<TField *> fields;
    for (std::int32_t i = 0; i < ds->FieldCount(); ++i)
        if (TField *f = ds->Fields().Fields(i); f->Visible())
            fields.push_back(f);

    TfrFont body;
    body.size = kBodySize;
    const QFontMetricsF metrics(RenderFont(body));
    const QFontMetricsF labelMetrics(RenderFont({"Arial", kBodySize, true}));
    // Texts take what their display width takes in average letters and may give some of it up
    // on a crowded sheet (a value that long is rare). Numbers, dates, times and flags have a
    // widest form, written in digits (the widest characters they use): a column keeps that
    // room whatever the sheet, so that no value of it is ever cut.
    const double textChar = metrics.averageCharWidth() / kUnitsPerMm;
    const double digit = metrics.horizontalAdvance(QLatin1Char('0')) / kUnitsPerMm;
    std::vector<double> widths;
    std::vector<bool> fixed;
    double total = 0, fixedTotal = 0;
    for (TField *f : fields) {
        const bool text = dynamic_cast<TStringField *>(f) != nullptr;
        const double label =
            labelMetrics.horizontalAdvance(QStringFromAnsi(f->DisplayLabel())) / kUnitsPerMm;
        double w =
            std::max(f->DisplayWidth() * (text ? textChar : digit), label) + 2 * kTextInsetX + 0.5;
        w = std::clamp(w, kMinColumn, 120.0);
        widths.push_back(w);
        fixed.push_back(!text);
        total += w;
        if (!text)
            fixedTotal += w;
    }

    TfrLayout layout;
    layout.title = title_.isEmpty() ? QStringFromAnsi(ds->Name()) : title_;
    layout.page.paper = TfrPaper::A4;
    layout.page.marginLeft = layout.page.marginRight = 12;
    layout.page.marginTop = layout.page.marginBottom = 12;
    layout.page.landscape = total > layout.page.PrintableWidth();
    const double room = layout.page.PrintableWidth();
    if (total > room) {
        // Still too wide on its side: the texts give up the same share of their room, down to
        // the narrowest column; only when that is not enough do the other columns give up some.
        const double textTotal = total - fixedTotal;
        const double textRoom = room - fixedTotal;
        const double textScale = textTotal > 0 ? std::max(textRoom, 0.0) / textTotal : 1;
        total = 0;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            if (!fixed[i])
                widths[i] = std::max(kMinColumn, widths[i] * textScale);
            total += widths[i];
        }
        if (total > room) {
            const double scale = room / total;
            for (double &w : widths)
                w = std::max(kMinColumn * scale, w * scale);
        }
    }

    TfrBand title;
    title.kind = TfrBandKind::ReportTitle;
    title.name = "Title";
    title.height = 11;
    TfrObject caption;
    caption.name = "Caption";
    caption.width = room;
    caption.height = 8;
    caption.text = Escaped(layout.title);
    caption.font.size = kTitleSize;
    caption.font.bold = true;
    caption.vAlign = TfrVAlign::Bottom;
    title.objects.push_back(caption);
    layout.bands.push_back(title);

    TfrBand header;
    header.kind = TfrBandKind::PageHeader;
    header.name = "ColumnHeader";
    header.height = kRowHeight + 0.5;
    TfrBand rows;
    rows.kind = TfrBandKind::MasterData;
    rows.name = "Rows";
    rows.height = kRowHeight;
    rows.dataSet = link_->Name();
    double x = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        TField *f = fields[i];
        const double w = Round(widths[i]);
        const std::string n = std::to_string(i + 1);
        TfrObject head =
            Cell("Label" + n, Round(x), w, Escaped(QStringFromAnsi(f->DisplayLabel())));
        head.font.bold = true;
        head.font.color = Qt::white;
        head.fill = kNavy;
        head.frameColor = kNavy;
        head.wordWrap = false;
        header.objects.push_back(head);
        TfrObject cell = Cell("Field" + n, Round(x), w,
                              "[" + QString::fromStdString(link_->Name()) + ".\"" +
                                  QStringFromAnsi(f->FieldName()) + "\"]");
        cell.frameColor = QColor(0x9A, 0x9A, 0xA8);
        cell.hAlign = f->Alignment() == taRightJustify ? TfrHAlign::Right
                      : f->Alignment() == taCenter     ? TfrHAlign::Center
                                                       : TfrHAlign::Left;
        rows.objects.push_back(cell);
        x += w;
    }
    layout.bands.push_back(header);
    layout.bands.push_back(rows);

    TfrBand footer;
    footer.kind = TfrBandKind::PageFooter;
    footer.name = "Footer";
    footer.height = 6;
    TfrObject number;
    number.name = "PageNumber";
    number.y = 1;
    number.width = room;
    number.height = 5;
    number.text = Escaped(layout.title) + "  -  Page [PAGE#] of [TOTALPAGES]";
    number.font.size = kBodySize;
    number.font.italic = true;
    number.fill = kSilver;
    number.hAlign = TfrHAlign::Right;
    number.vAlign = TfrVAlign::Center;
    footer.objects.push_back(number);
    layout.bands.push_back(footer);
    return layout;
}

template <typename Walk> auto TfrPrintTable::Run(Walk walk)
{
    TDataSet *ds = DataSet();
    report_->SetLayout(BuildLayout());
    TBookmark place = ds->GetBookmark();
    ds->DisableControls();
    struct Restore {
        TDataSet *ds;
        TBookmark &place;
        ~Restore()
        {
            try {
                if (!place.empty() && ds->Active() && ds->BookmarkValid(place))
                    ds->GotoBookmark(place);
            } catch (...) {
                // The record went away meanwhile: the dataset stays where the walk left it.
            }
            ds->EnableControls();
        }
    } restore{ds, place};
    return walk();
}

void TfrPrintTable::PrepareReport()
{
    Run([this] {
        report_->PrepareReport();
        return 0;
    });
}

void TfrPrintTable::ShowReport()
{
    PrepareReport();
    report_->ShowPreparedReport();
}

int TfrPrintTable::ExportToPdf(const QString &fileName)
{
    return Run([this, &fileName] { return report_->ExportToPdf(fileName); });
}

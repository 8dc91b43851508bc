// The table information window.
#include "QVATableInfo.h"

#include <algorithm>

#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableWidget>

#include "QVAReportsData.h"
#include "Utility.h"
#include "gui/AnsiText.h"
#include "gui/Dialogs.h"
#include "gui/WaitCursor.h"
#include "skdbdset.h"
#include "sklldict.h"
#include "ui_QVATableInfo.h"
#include "vcl/Classes.h"

namespace {

// Separates the lines within one cell: a composite index's field names are joined with it,
// CellWidth measures each piece as a line of its own, and the index delegate draws each piece on a
// line of its own.
const QString kLineBreak = QStringLiteral("\r\n");

// A grid's column starts this narrow and grows to its widest text.
constexpr int kDefaultColWidth = 20;

QString Text(const std::string &ansi)
{
    return QStringFromAnsi(ansi);
}

QString Number(std::int64_t value)
{
    return QString::number(value);
}

// Strips only trailing spaces, not tabs or other blanks; text made only of spaces comes back
// empty.
std::string TrailingBlanksRemoved(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// The room a cell's text needs: its widest line and 6 pixels, and the margins the grid's style
// keeps inside a cell.
int CellWidth(const QTableWidget *grid, const QFontMetrics &metrics, const QString &text,
              bool title)
{
    // A cell with several lines needs only its longest line, not their sum: for "Name" and "City"
    // joined by kLineBreak, the width is that of the wider word.
    int widest = 0;
    for (const QString &line : text.split(kLineBreak))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    const QStyle *style = grid->style();
    // Title cells take the header margin on both sides, and body cells take the focus-frame margin
    // plus one pixel on both sides. If a style's header margin were 4, a 50-pixel title would need
    // 50 + 6 + 8 = 64 pixels.
    const int margin =
        title ? 2 * style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, grid)
              : 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 1);
    return widest + 6 + margin;
}

// Draws the index grid's cells that hold several lines (a composite index's fields) line by
// line; every other cell keeps the grid's own drawing.
class StringGridIndexesDrawCell : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override
    {
        const QString text = index.data(Qt::DisplayRole).toString();
        // Cells without a line break, empty ones included, keep the grid's default painting.
        if (!text.contains(kLineBreak)) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        const QPalette &palette = option.palette;
        // Saving first keeps this cell's pen and clip from carrying over into the cells painted
        // after it.
        painter->save();
        painter->fillRect(option.rect, selected ? palette.highlight() : palette.base());
        painter->setPen(selected ? palette.color(QPalette::HighlightedText)
                                 : palette.color(QPalette::Text));
        // The clip keeps lines that overflow a row too short for them inside this cell instead of
        // over the row below.
        painter->setClipRect(option.rect);
        const QFontMetrics metrics(option.font);
        // Lines start one pixel below the cell's top and two pixels in from its left, one font
        // height apart.
        int y = option.rect.top() + 1;
        for (const QString &line : text.split(kLineBreak)) {
            // Empty pieces take no room, so two breaks in a row leave no blank line.
            if (line.isEmpty())
                continue;
            painter->drawText(
                QRect(option.rect.left() + 2, y, option.rect.width() - 2, metrics.height()),
                Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, line);
            y += metrics.height();
        }
        painter->restore();
    }
};

} // namespace

// Done ends the dialog with mrOk. The delegate's parent is the index grid, which deletes it along
// with itself. FormCreate runs after setupUi because it styles the grids that setupUi makes.
TFrmQVATableInfo::TFrmQVATableInfo(QWidget *owner)
    : QDialog(owner), ui_(std::make_unique<Ui::TFrmQVATableInfo>())
{
    ui_->setupUi(this);
    connect(ui_->BitBtnDone, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(ui_->BitBtnTableReport, &QPushButton::clicked, this,
            [this] { RunGuarded([this] { BitBtnTableReportClick(); }); });
    ui_->StringGridIndexes->setItemDelegate(new StringGridIndexesDrawCell(ui_->StringGridIndexes));
    FormCreate();
}

TFrmQVATableInfo::~TFrmQVATableInfo() = default;

void TFrmQVATableInfo::FormCreate()
{
    // The row height fits one line of the grid's font, measured on text with both tall and
    // descending letters, plus 4 pixels. Columns start kDefaultColWidth wide, SetRow only widens
    // them, and the user can still drag them.
    for (QTableWidget *grid :
         {ui_->StringGridFields, ui_->StringGridIndexes, ui_->StringGridFiles}) {
        // One fixed title row (the header) and no fixed column.
        grid->verticalHeader()->hide();
        grid->verticalHeader()->setMinimumSectionSize(1);
        grid->verticalHeader()->setDefaultSectionSize(
            QFontMetrics(grid->font()).size(Qt::TextSingleLine, QStringLiteral("Wgy")).height() +
            4);
        grid->horizontalHeader()->setMinimumSectionSize(1);
        grid->horizontalHeader()->setDefaultSectionSize(kDefaultColWidth);
        grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
        grid->horizontalHeader()->setStretchLastSection(false);
        grid->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        grid->setWordWrap(false);
    }
}

// The title bar's close button also ends in reject, so every way out gives the same result as
// Done.
void TFrmQVATableInfo::reject()
{
    done(mrOk);
}

const char *TFrmQVATableInfo::BoolText(bool value)
{
    return value ? "True" : "False";
}

const char *TFrmQVATableInfo::CaseText(bool caseInsensitive)
{
    return caseInsensitive ? "I" : "S";
}

// Maps the window's numbering onto Qt's: row 0 reads the header item, and row n reads body row n -
// 1, so Cell(grid, 1, 3) reads grid->item(2, 1). A cell that was never set gives an empty string.
QString TFrmQVATableInfo::Cell(const QTableWidget *grid, int col, int row)
{
    const QTableWidgetItem *item =
        row == 0 ? grid->horizontalHeaderItem(col) : grid->item(row - 1, col);
    return item ? item->text() : QString();
}

void TFrmQVATableInfo::SetRow(QTableWidget *grid, int row, const QStringList &cells)
{
    const bool title = row == 0;
    const QFontMetrics metrics(title ? grid->horizontalHeader()->font() : grid->font());
    // Cells past the grid's column count are dropped, and the grid takes ownership of each new
    // item. A column only ever widens, so after the last row it fits its widest text: widths of
    // 20, then 64 for the title, then 40 for a body cell leave 64.
    for (int col = 0; col < cells.size() && col < grid->columnCount(); ++col) {
        auto *item = new QTableWidgetItem(cells[col]);
        if (title)
            grid->setHorizontalHeaderItem(col, item);
        else
            grid->setItem(row - 1, col, item);
        const int wanted = CellWidth(grid, metrics, cells[col], title);
        if (grid->columnWidth(col) < wanted)
            grid->setColumnWidth(col, wanted);
    }
}

void TFrmQVATableInfo::SetSheetVisible(QWidget *sheet, bool visible)
{
    ui_->PageControl1->setTabVisible(ui_->PageControl1->indexOf(sheet), visible);
}

bool TFrmQVATableInfo::SheetVisible(QWidget *sheet) const
{
    return ui_->PageControl1->isTabVisible(ui_->PageControl1->indexOf(sheet));
}

void TFrmQVATableInfo::FillTableInfo(TskTable *table, const std::string &path)
{
    // The table's own name: the component's may be empty or the same for every window.
    setWindowTitle(QStringLiteral("Table info [") + Text(table->TableName()) + QStringLiteral("]"));
    ui_->StaticTextTblDef->setText(Text(path));
    ui_->StaticTextTblDef->setToolTip(Text(path));

    const TskDataDictionary &d = table->Dictionary();
    ui_->LabelBlockSize->setText(Number(d.BlockSize()));
    ui_->LabelEncryptedData->setText(BoolText(d.IsEncrypted()));
    ui_->LabelLogicalRecLength->setText(Number(d.LogicalRecordLength()));
    ui_->LabelPhysicalRecLength->setText(Number(d.RecordLength()));
    ui_->LabelVersion->setText(Text(table->Version()));

    QTableWidget *fields = ui_->StringGridFields;
    // A dictionary with no fields hides its sheet and leaves the grid unfilled; indexes and files
    // below follow the same rule.
    SetSheetVisible(ui_->TabSheetFields, d.FieldCount() > 0);
    if (d.FieldCount() > 0) {
        // The row count is set first because SetRow(i + 1) writes body row i, which must already
        // exist for setItem to hold the item.
        fields->setRowCount(d.FieldCount());
        SetRow(fields, 0,
               {"Num", "Name", "Type", "Offset", "Size", "Units", "Dec", "Req", "DefVal",
                "Description"});
        for (std::int32_t i = 0; i < d.FieldCount(); ++i) {
            const TskFieldDescriptor &f = d.Field(i);
            // DefVal is True only when the field has a validity check and that check has a
            // default; a field with no check counts as having no default.
            const bool defVal = f.ValidityCheck != nullptr && f.ValidityCheck->HasDefault;
            SetRow(fields, i + 1,
                   {Number(i), Text(f.Name), Text(FieldTypeDisplayName(f.FieldType)),
                    Number(f.Offset), Number(f.Length), Number(f.Units), Number(f.Decimals),
                    BoolText(f.Required), BoolText(defVal), Text(f.Desc)});
        }
    }

    QTableWidget *indexes = ui_->StringGridIndexes;
    SetSheetVisible(ui_->TabSheetIndexes, d.IndexCount() > 0);
    if (d.IndexCount() > 0) {
        indexes->setRowCount(d.IndexCount());
        SetRow(indexes, 0,
               {"Num", "Name", "Field(s)", "File", "Type", "Length", "Uniq", "Asc", "Case",
                "Description"});
        const QFontMetrics metrics(indexes->font());
        for (std::int32_t i = 0; i < d.IndexCount(); ++i) {
            const TskIndexDescriptor &x = d.Index(i);
            QStringList names;
            for (const std::string &name : IndexFieldNames(d, x))
                names.append(Text(name));
            QString fieldList;
            // Lines counts the names shown one per line. A FieldCount of 0 shows "(n/a)" on one
            // line, a positive count joins every name that IndexFieldNames gives, and a negative
            // count leaves the cell empty on one line. Type says User only for a count of exactly
            // -1 and says Comp for any other count.
            int lines = 1;
            if (x.FieldCount == 0) {
                fieldList = QStringLiteral("(n/a)");
            } else if (x.FieldCount > 0) {
                fieldList = names.join(kLineBreak);
                lines = static_cast<int>(names.size());
            }
            // A file number at or past the file count leaves the File cell empty.
            const std::int32_t file = static_cast<std::int32_t>(x.FileNumber);
            // Uniq is True when duplicates are not allowed. The description loses its trailing
            // spaces.
            SetRow(indexes, i + 1,
                   {Number(x.Number), Text(x.Name), fieldList,
                    file < d.FileCount() ? Text(d.FileExt(file)) : QString(),
                    x.FieldCount == -1 ? "User" : "Comp", Number(x.KeyLength),
                    BoolText(!x.AllowDups), BoolText(x.Ascending), CaseText(x.CaseInsensitive),
                    Text(TrailingBlanksRemoved(x.Desc))});
            // A row tall enough for every key field on a line of its own.
            const int height = lines * metrics.height() + 6;
            // Rows only grow: an index on three fields in a 13-pixel font asks for 3 * 13 + 6 = 45
            // pixels.
            if (indexes->rowHeight(i) < height)
                indexes->setRowHeight(i, height);
        }
    }

    QTableWidget *files = ui_->StringGridFiles;
    SetSheetVisible(ui_->TabSheetFiles, d.FileCount() > 0);
    if (d.FileCount() > 0) {
        files->setRowCount(d.FileCount());
        SetRow(files, 0, {"Num", "File", "Block", "Type", "Description"});
        for (std::int32_t i = 0; i < d.FileCount(); ++i) {
            const TskFileDescriptor &f = d.File(i);
            SetRow(files, i + 1,
                   {Number(i), Text(f.Ext), Number(f.BlockSize), FileTypeText(f.FileType),
                    Text(f.Desc)});
        }
    }

    // Sheets are tried in page order. The first visible sheet becomes the current page and its
    // grid takes focus, but the width asked for is that of the widest visible grid, not only the
    // first.
    const std::pair<QWidget *, QTableWidget *> sheets[] = {
        {ui_->TabSheetFields, fields},
        {ui_->TabSheetIndexes, indexes},
        {ui_->TabSheetFiles, files},
    };
    QTableWidget *first = nullptr;
    int widest = 0;
    for (const auto &[sheet, grid] : sheets) {
        if (!SheetVisible(sheet))
            continue;
        if (first == nullptr) {
            first = grid;
            ui_->PageControl1->setCurrentWidget(sheet);
            grid->setFocus();
        }
        widest = std::max(widest, ContentWidth(grid));
    }
    // With no visible sheet, Done takes focus and the window keeps its size.
    if (first == nullptr)
        ui_->BitBtnDone->setFocus();
    else
        WidenToShow(first, widest);
}

int TFrmQVATableInfo::ContentWidth(const QTableWidget *grid)
{
    // Both frame edges plus room for a vertical scroll bar, whether or not one shows. With a
    // 1-pixel frame, a 16-pixel scroll bar and columns of 40 and 120, the width is 2 + 16 + 160 =
    // 178.
    int width = 2 * grid->frameWidth() + grid->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // FormCreate hides the vertical header, so this adds nothing for the window's own grids.
    if (!grid->verticalHeader()->isHidden())
        width += grid->verticalHeader()->sizeHint().width();
    for (int col = 0; col < grid->columnCount(); ++col)
        width += grid->columnWidth(col);
    return width;
}

void TFrmQVATableInfo::WidenToShow(QTableWidget *grid, int contentWidth)
{
    // The width the window needs when Grid is that wide, from the layout's own arithmetic.
    const int saved = grid->minimumWidth();
    grid->setMinimumWidth(contentWidth);
    const int needed = minimumSizeHint().width();
    // The old minimum goes back at once, so the grid itself is not held at the content width.
    grid->setMinimumWidth(saved);
    // The parent's screen is used when there is a parent. Room is that screen's available width
    // less 16 pixels, or just the needed width when there is no screen.
    const QScreen *screen = parentWidget() ? parentWidget()->screen() : this->screen();
    const int room = screen ? screen->availableGeometry().width() - 16 : needed;
    // The window only widens, and never past the larger of the room and its current width. Needed
    // 1500, room 1264 and width 600 give 1264; a width of 1300 stays 1300. The height is kept.
    if (needed > width())
        resize(std::min(needed, std::max(room, width())), height());
}

void TFrmQVATableInfo::SetReportKeys(std::uint8_t protocol, const std::string &server,
                                     const std::string &alias, const std::string &table,
                                     const std::string &sessionName)
{
    // BitBtnTableReportClick reads these values; until this is called they hold 0 and empty
    // strings.
    protocol_ = protocol;
    server_ = server;
    alias_ = alias;
    table_ = table;
    sessionName_ = sessionName;
}

void TFrmQVATableInfo::BitBtnTableReportClick()
{
    TComponentPtr<TDMReports> reports(new TDMReports(nullptr));
    // The tree's session names the login the report's own connection logs in with, so the
    // user is not asked again.
    reports->LoginCredentials = SessionLogin(sessionName_);
    // The wait object is made after the login is set and lives until the function returns, so it
    // spans the whole of TableReport.
    TWaitCursor wait;
    reports->TableReport(protocol_, server_, alias_, table_);
}

// These accessors hand out the ui's widgets; the widgets stay with this window.
QLabel *TFrmQVATableInfo::StaticTextTblDef() const
{
    return ui_->StaticTextTblDef;
}

QLabel *TFrmQVATableInfo::LabelBlockSize() const
{
    return ui_->LabelBlockSize;
}

QLabel *TFrmQVATableInfo::LabelLogicalRecLength() const
{
    return ui_->LabelLogicalRecLength;
}

QLabel *TFrmQVATableInfo::LabelEncryptedData() const
{
    return ui_->LabelEncryptedData;
}

QLabel *TFrmQVATableInfo::LabelPhysicalRecLength() const
{
    return ui_->LabelPhysicalRecLength;
}

QLabel *TFrmQVATableInfo::LabelVersion() const
{
    return ui_->LabelVersion;
}

QTabWidget *TFrmQVATableInfo::PageControl1() const
{
    return ui_->PageControl1;
}

QWidget *TFrmQVATableInfo::TabSheetFields() const
{
    return ui_->TabSheetFields;
}

QWidget *TFrmQVATableInfo::TabSheetIndexes() const
{
    return ui_->TabSheetIndexes;
}

QWidget *TFrmQVATableInfo::TabSheetFiles() const
{
    return ui_->TabSheetFiles;
}

QTableWidget *TFrmQVATableInfo::StringGridFields() const
{
    return ui_->StringGridFields;
}

QTableWidget *TFrmQVATableInfo::StringGridIndexes() const
{
    return ui_->StringGridIndexes;
}

QTableWidget *TFrmQVATableInfo::StringGridFiles() const
{
    return ui_->StringGridFiles;
}

QPushButton *TFrmQVATableInfo::BitBtnDone() const
{
    return ui_->BitBtnDone;
}

QPushButton *TFrmQVATableInfo::BitBtnTableReport() const
{
    return ui_->BitBtnTableReport;
}

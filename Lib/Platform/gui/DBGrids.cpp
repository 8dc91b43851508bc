// The data-aware grid: its link to the dataset's window of records, the table model over that
// window, the cell editor, the scroll bar and the keys.
#include "DBGrids.h"

#include <algorithm>

#include <QApplication>
#include <QFocusEvent>
#include <QHash>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QWheelEvent>

#include "AnsiText.h"
#include "Application.h"
#include "Dialogs.h"

namespace {

// The widest a column starts, in characters: a field of 255 characters would fill the screen.
constexpr int kMaxColumnChars = 40;
constexpr int kIndicatorWidth = 16;

enum class Indicator { Browse, Edit, Insert };

// The indicator column's marks: an arrow for the current record, a text cursor while it is
// edited, a star while it is inserted.
QPixmap IndicatorPixmap(Indicator kind, const QColor &color)
{
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(10, 10) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.4, Qt::SolidLine, Qt::RoundCap));
    switch (kind) {
    case Indicator::Browse: {
        QPainterPath path;
        path.moveTo(2, 1);
        path.lineTo(8, 5);
        path.lineTo(2, 9);
        path.closeSubpath();
        p.fillPath(path, color);
        break;
    }
    case Indicator::Edit:
        p.drawLine(QPointF(5, 1), QPointF(5, 9));
        p.drawLine(QPointF(3, 1), QPointF(7, 1));
        p.drawLine(QPointF(3, 9), QPointF(7, 9));
        break;
    case Indicator::Insert:
        p.drawLine(QPointF(5, 1), QPointF(5, 9));
        p.drawLine(QPointF(1.5, 3), QPointF(8.5, 7));
        p.drawLine(QPointF(1.5, 7), QPointF(8.5, 3));
        break;
    }
    p.end();
    return pixmap;
}

Qt::Alignment AlignmentOf(const TField *field)
{
    switch (field->Alignment()) {
    case taRightJustify:
        return Qt::AlignRight | Qt::AlignVCenter;
    case taCenter:
        return Qt::AlignHCenter | Qt::AlignVCenter;
    default:
        return Qt::AlignLeft | Qt::AlignVCenter;
    }
}

bool IsEditing(const TDataSet *dataSet)
{
    return dataSet->State() == dsEdit || dataSet->State() == dsInsert;
}

} // namespace

// =============================================================================================
// The link

class TDBGrid::Link : public TDataLink {
public:
    explicit Link(TDBGrid *grid) : grid_(grid) {}

protected:
    void ActiveChanged() override { grid_->LinkActiveChanged(); }
    void DataSetChanged() override { grid_->LinkDataChanged(); }
    void DataSetScrolled(std::int32_t) override { grid_->LinkDataChanged(); }
    void LayoutChanged() override { grid_->LinkActiveChanged(); }
    void RecordChanged(TField *field) override { grid_->LinkRecordChanged(field); }
    void EditingChanged() override { grid_->LinkEditingChanged(); }
    void UpdateData() override { grid_->LinkUpdateData(); }
    void FocusControl(TField **field) override { grid_->LinkFocusControl(field); }

private:
    TDBGrid *grid_;
};

// =============================================================================================
// The model: as many rows as the link's window holds, one column per field

class TDBGrid::Model : public QAbstractTableModel {
public:
    explicit Model(TDBGrid *grid) : QAbstractTableModel(grid), grid_(grid) {}

    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : rows_; }
    int columnCount(const QModelIndex &parent) const override
    {
        return parent.isValid() ? 0 : columns_;
    }

    TField *FieldAt(int column) const
    {
        TDataSet *dataSet = grid_->DataSet();
        if (dataSet == nullptr || column < 0 || column >= dataSet->FieldCount() ||
            column >= columns_)
            return nullptr;
        return dataSet->Fields()[column];
    }

    QVariant data(const QModelIndex &index, int role) const override
    {
        TDataLink &link = *grid_->link_;
        TField *field = FieldAt(index.column());
        if (!index.isValid() || field == nullptr)
            return {};
        const bool text = role == Qt::DisplayRole || role == Qt::EditRole;
        if (text && Suspended())
            return shown_.value(Cell(index, role));
        if (index.row() >= link.RecordCount())
            return {};
        switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole: {
            // The record of the row is read through its buffer; the active one is put back.
            const std::int32_t active = link.ActiveRecord();
            link.SetActiveRecord(index.row());
            std::string value;
            try {
                value = role == Qt::DisplayRole ? field->DisplayText() : field->Text();
            } catch (...) {
                // A value that cannot be shown is shown empty; painting must not fail.
            }
            link.SetActiveRecord(active);
            QString shown = QStringFromAnsi(value);
            shown_.insert(Cell(index, role), shown);
            return shown;
        }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(AlignmentOf(field));
        default:
            return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation == Qt::Horizontal) {
            TField *field = FieldAt(section);
            if (role == Qt::DisplayRole && field != nullptr)
                return QStringFromAnsi(field->DisplayLabel());
            return {};
        }
        TDataLink &link = *grid_->link_;
        if (role == Qt::DecorationRole && !Suspended()) {
            shownActive_ = link.Active() ? link.ActiveRecord() : -1;
            const TDataSetState state = shownActive_ >= 0 ? link.DataSet()->State() : dsInactive;
            shownIndicator_ = state == dsEdit     ? Indicator::Edit
                              : state == dsInsert ? Indicator::Insert
                                                  : Indicator::Browse;
        }
        if (role == Qt::DecorationRole && shownActive_ >= 0 && section == shownActive_)
            return Indicators(shownIndicator_);
        if (role == Qt::DisplayRole)
            return QString();
        return {};
    }

    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        if (!index.isValid())
            return Qt::NoItemFlags;
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
    }

    // While the dataset's controls are disabled (a long command is reading it) the grid shows
    // what it showed last: the dataset's buffers are the command's, and painting must not move
    // its active record.
    bool Suspended() const
    {
        TDataSet *dataSet = grid_->DataSet();
        return dataSet != nullptr && dataSet->ControlsDisabled();
    }

    // Columns and rows anew (the dataset opened, closed or changed its fields).
    void Reset()
    {
        shown_.clear();
        beginResetModel();
        TDataSet *dataSet = grid_->DataSet();
        const bool active = grid_->link_->Active() && dataSet != nullptr;
        columns_ = active ? dataSet->FieldCount() : 0;
        rows_ = active ? grid_->link_->RecordCount() : 0;
        endResetModel();
    }

    // The rows follow the link's window; every cell may show another record now.
    void Refresh()
    {
        const int rows = grid_->link_->Active() ? grid_->link_->RecordCount() : 0;
        if (rows > rows_) {
            beginInsertRows(QModelIndex(), rows_, rows - 1);
            rows_ = rows;
            endInsertRows();
        } else if (rows < rows_) {
            beginRemoveRows(QModelIndex(), rows, rows_ - 1);
            rows_ = rows;
            endRemoveRows();
        }
        if (rows_ > 0 && columns_ > 0)
            emit dataChanged(index(0, 0), index(rows_ - 1, columns_ - 1));
        IndicatorChanged();
    }

    void RowChanged(int row, int column)
    {
        if (row < 0 || row >= rows_ || columns_ == 0)
            return;
        if (column >= 0 && column < columns_)
            emit dataChanged(index(row, column), index(row, column));
        else
            emit dataChanged(index(row, 0), index(row, columns_ - 1));
    }

    void IndicatorChanged()
    {
        if (rows_ > 0)
            emit headerDataChanged(Qt::Vertical, 0, rows_ - 1);
    }

private:
    // The marks are drawn once per colour: a new pixmap for every paint would be a new image
    // for the header's icon caches each time.
    QPixmap Indicators(Indicator kind) const
    {
        const QColor color = grid_->palette().color(QPalette::ButtonText);
        if (color != indicatorColor_ || indicators_[0].isNull()) {
            indicatorColor_ = color;
            for (Indicator k : {Indicator::Browse, Indicator::Edit, Indicator::Insert})
                indicators_[static_cast<int>(k)] = IndicatorPixmap(k, color);
        }
        return indicators_[static_cast<int>(kind)];
    }

    static quint64 Cell(const QModelIndex &index, int role)
    {
        return (static_cast<quint64>(index.row()) << 33) |
               (static_cast<quint64>(index.column()) << 1) | (role == Qt::EditRole ? 1u : 0u);
    }

    TDBGrid *grid_;
    int rows_ = 0;
    int columns_ = 0;
    // What each cell showed last, and the record the indicator last marked.
    mutable QHash<quint64, QString> shown_;
    mutable int shownActive_ = -1;
    mutable Indicator shownIndicator_ = Indicator::Browse;
    mutable QColor indicatorColor_;
    mutable QPixmap indicators_[3];
};

// =============================================================================================
// The cell editor: a line edit that starts the dataset's edit at the user's first change

class TDBGrid::CellEditor : public QLineEdit {
public:
    CellEditor(TDBGrid *grid, int column, QWidget *parent)
        : QLineEdit(parent), grid_(grid), column_(column)
    {
        setFrame(false);
        setObjectName(QStringLiteral("CellEditor"));
        connect(this, &QLineEdit::textEdited, this, [this] { Edited(); });
    }

    int Column() const { return column_; }
    bool Modified() const { return modified_; }
    void SetUnmodified() { modified_ = false; }

    // The field's text to edit.
    void Load()
    {
        TField *field = grid_->model_->FieldAt(column_);
        loading_ = true;
        setText(field ? QStringFromAnsi(field->Text()) : QString());
        selectAll();
        loading_ = false;
        modified_ = false;
    }

protected:
    void inputMethodEvent(QInputMethodEvent *event) override
    {
        // A composition under way (a dead key, an input method's candidates) changes nothing
        // yet: the record's edit starts when its text is committed, so that a refused edit is
        // told once, not at the composition's start and again at its end.
        composing_ = !event->preeditString().isEmpty() && event->commitString().isEmpty();
        QLineEdit::inputMethodEvent(event);
        composing_ = false;
    }

private:
    void Edited()
    {
        if (loading_ || composing_)
            return;
        // Marked first: starting the record's edit redraws the row, which must not put the
        // field's value back over what the user typed.
        modified_ = true;
        if (!grid_->CanEditModify()) {
            Load();
            QApplication::beep();
        }
    }

    TDBGrid *grid_;
    int column_;
    bool loading_ = false;
    bool composing_ = false;
    bool modified_ = false;
};

TDBGrid::CellEditor *TDBGrid::Cell() const
{
    return static_cast<CellEditor *>(editor_.data());
}

// =============================================================================================
// The delegate: makes the editor and hands its keys to the grid

class TDBGrid::Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(TDBGrid *grid) : QStyledItemDelegate(grid), grid_(grid) {}

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &,
                          const QModelIndex &index) const override
    {
        auto *editor = new CellEditor(grid_, index.column(), parent);
        if (TField *field = grid_->model_->FieldAt(index.column())) {
            const TFieldType type = field->DataType();
            if ((type == ftString || type == ftFixedChar || type == ftWideString) &&
                field->Size() > 0)
                editor->setMaxLength(field->Size());
            editor->setAlignment(AlignmentOf(field));
        }
        grid_->editor_ = editor;
        return editor;
    }

    void setEditorData(QWidget *editor, const QModelIndex &) const override
    {
        // A change the user is typing is not overwritten by a redraw of the record.
        auto *cell = static_cast<CellEditor *>(editor);
        if (!cell->Modified())
            cell->Load();
    }

    // The grid writes the cell itself (CommitEditor), where a refused value can be reported.
    void setModelData(QWidget *, QAbstractItemModel *, const QModelIndex &) const override {}

    bool eventFilter(QObject *object, QEvent *event) override
    {
        auto *editor = dynamic_cast<CellEditor *>(object);
        if (editor == nullptr)
            return QStyledItemDelegate::eventFilter(object, event);
        switch (event->type()) {
        case QEvent::KeyPress: {
            auto *key = static_cast<QKeyEvent *>(event);
            bool used = false;
            if (!grid_->Guard([&] {
                    used = grid_->EditorKey(VirtualKeyOf(*key), ShiftStateOf(key->modifiers()));
                }))
                used = true;
            return used;
        }
        case QEvent::FocusOut:
            if (editor == grid_->Cell() &&
                static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason &&
                static_cast<QFocusEvent *>(event)->reason() != Qt::ActiveWindowFocusReason)
                grid_->EditorLeft();
            return false;
        case QEvent::ShortcutOverride:
            return QStyledItemDelegate::eventFilter(object, event);
        default:
            return false;
        }
    }

private:
    TDBGrid *grid_;
};

// =============================================================================================
// The grid

TDBGrid::TDBGrid(QWidget *parent)
    : QTableView(parent), link_(std::make_unique<Link>(this)), model_(new Model(this)),
      delegate_(new Delegate(this))
{
    setModel(model_);
    setItemDelegate(delegate_);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setTabKeyNavigation(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);

    QHeaderView *rows = verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setMinimumSectionSize(fontMetrics().height() + 2);
    rows->setDefaultSectionSize(fontMetrics().height() + 8);
    rows->setFixedWidth(kIndicatorWidth);
    rows->setSectionsClickable(false);
    rows->setDefaultAlignment(Qt::AlignCenter);
    // A click on a title would select a column and move to the window's first record.
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setHighlightSections(false);

    connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this,
            &TDBGrid::ScrollBarAction);
    connect(verticalScrollBar(), &QAbstractSlider::sliderReleased, this,
            &TDBGrid::ScrollBarReleased);

    options_ = {dgEditing,  dgTitles, dgIndicator,     dgColumnResize, dgColLines,
                dgRowLines, dgTabs,   dgConfirmDelete, dgCancelOnExit};
    ApplyOptions();
}

TDBGrid::~TDBGrid()
{
    // The editor goes while the grid is still whole, and without writing: the grid's owner
    // decides what becomes of the record.
    if (QWidget *editor = editor_) {
        editor->removeEventFilter(delegate_);
        editor_ = nullptr;
        delete editor;
    }
}

TDataSource *TDBGrid::DataSource() const
{
    return link_->DataSource();
}

void TDBGrid::SetDataSource(TDataSource *source)
{
    link_->SetDataSource(source);
}

TDataSet *TDBGrid::DataSet() const
{
    return link_ && link_->Active() ? link_->DataSet() : nullptr;
}

QLineEdit *TDBGrid::Editor() const
{
    return editor_;
}

void TDBGrid::SetOptions(TDBGridOptions value)
{
    options_ = value;
    ApplyOptions();
}

void TDBGrid::SetReadOnly(bool value)
{
    readOnly_ = value;
    if (value)
        HideEditor();
}

void TDBGrid::ApplyOptions()
{
    horizontalHeader()->setVisible(options_.Contains(dgTitles));
    verticalHeader()->setVisible(options_.Contains(dgIndicator));
    horizontalHeader()->setSectionResizeMode(
        options_.Contains(dgColumnResize) ? QHeaderView::Interactive : QHeaderView::Fixed);
    setShowGrid(options_.Contains(dgColLines) || options_.Contains(dgRowLines));
    setSelectionBehavior(options_.Contains(dgRowSelect) ? QAbstractItemView::SelectRows
                                                        : QAbstractItemView::SelectItems);
    if (!options_.Contains(dgEditing))
        HideEditor();
    else if (options_.Contains(dgAlwaysShowEditor) && !editor_ && CanEditShow(currentIndex()))
        ShowEditor();
    else if (!options_.Contains(dgAlwaysShowEditor) && editor_ && !Cell()->Modified())
        HideEditor();
}

bool TDBGrid::Guard(const std::function<void()> &action)
{
    try {
        action();
        return true;
    } catch (...) {
        HandleException();
        return false;
    }
}

// ---- Columns, rows and the current cell ----

int TDBGrid::CurrentColumn() const
{
    const int count = model_->columnCount(QModelIndex());
    if (count == 0)
        return -1;
    const int start = std::clamp(selectedColumn_, 0, count - 1);
    for (int c = start; c < count; ++c)
        if (!isColumnHidden(c))
            return c;
    for (int c = start - 1; c >= 0; --c)
        if (!isColumnHidden(c))
            return c;
    return -1;
}

TField *TDBGrid::SelectedField() const
{
    return model_->FieldAt(CurrentColumn());
}

void TDBGrid::SetSelectedField(TField *field)
{
    if (field == nullptr || field->DataSet() != DataSet())
        return;
    selectedColumn_ = field->Index();
    HideEditor();
    Sync();
}

void TDBGrid::UpdateColumns(bool widths)
{
    const QFontMetrics cells(font());
    const QFontMetrics titles(horizontalHeader()->font());
    const int padding = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 8;
    for (int c = 0; c < model_->columnCount(QModelIndex()); ++c) {
        TField *field = model_->FieldAt(c);
        setColumnHidden(c, !field->Visible());
        if (!widths)
            continue;
        const int chars = std::clamp(field->DisplayWidth(), 1, kMaxColumnChars);
        const int data = chars * cells.horizontalAdvance(QLatin1Char('0')) + padding;
        const int title =
            titles.horizontalAdvance(QStringFromAnsi(field->DisplayLabel())) + padding + 8;
        setColumnWidth(c, std::max(data, title));
    }
}

void TDBGrid::UpdateRowCount()
{
    const int height = std::max(verticalHeader()->defaultSectionSize(), 1);
    const int rows = std::max(1, viewport()->height() / height);
    if (rows == visibleRows_ && link_->BufferCount() == rows)
        return;
    // A grid resized while a long command reads the dataset takes its new rows when the
    // controls hear again.
    if (model_->Suspended()) {
        rowsPending_ = true;
        return;
    }
    rowsPending_ = false;
    visibleRows_ = rows;
    // The dataset buffers what the grid shows, and reads more when it grows.
    Guard([this, rows] { link_->SetBufferCount(rows); });
    Sync();
}

void TDBGrid::Sync()
{
    ++syncing_;
    model_->Refresh();
    const int rows = model_->rowCount(QModelIndex());
    const int column = CurrentColumn();
    if (rows > 0 && column >= 0) {
        const QModelIndex target =
            model_->index(std::clamp(link_->ActiveRecord(), 0, rows - 1), column);
        QItemSelectionModel::SelectionFlags flags = QItemSelectionModel::ClearAndSelect;
        if (options_.Contains(dgRowSelect))
            flags |= QItemSelectionModel::Rows;
        selectionModel()->setCurrentIndex(target, flags);
        QTableView::scrollTo(target);
    }
    --syncing_;
    UpdateScrollBar();
    if (options_.Contains(dgAlwaysShowEditor) && !editor_ && hasFocus() &&
        CanEditShow(currentIndex()))
        ShowEditor();
}

void TDBGrid::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    if (syncing_ > 0 || !link_->Active() || !current.isValid()) {
        QTableView::currentChanged(current, previous);
        return;
    }
    if (editor_ != nullptr) {
        // A changed cell is written before the grid leaves it; a refused value keeps the user
        // in it.
        if (!Guard([this] { CommitEditor(); })) {
            ++syncing_;
            selectionModel()->setCurrentIndex(previous, QItemSelectionModel::ClearAndSelect);
            --syncing_;
            if (editor_)
                Cell()->setFocus();
            return;
        }
        HideEditor();
    }
    QTableView::currentChanged(current, previous);
    selectedColumn_ = current.column();
    const int distance = current.row() - link_->ActiveRecord();
    if (distance != 0)
        Guard([this, distance] { DataSet()->MoveBy(distance); });
    Sync();
}

// ---- The scroll bar ----

int TDBGrid::ScrollBarValue() const
{
    TDataSet *dataSet = DataSet();
    if (dataSet == nullptr)
        return 0;
    if (dataSet->IsSequenced())
        return std::max(dataSet->RecNo() - 1, 0);
    // Without record numbers: top, middle or bottom.
    return dataSet->Bof() ? 0 : dataSet->Eof() ? 4 : 2;
}

void TDBGrid::UpdateScrollBar()
{
    QScrollBar *bar = verticalScrollBar();
    TDataSet *dataSet = DataSet();
    if (dataSet == nullptr) {
        bar->setRange(0, 0);
        return;
    }
    try {
        if (dataSet->IsSequenced()) {
            bar->setRange(0, std::max(dataSet->RecordCount() - 1, 0));
            bar->setPageStep(visibleRows_);
        } else {
            bar->setRange(0, 4);
            bar->setPageStep(1);
        }
        bar->setValue(ScrollBarValue());
    } catch (...) {
        // The bar is decoration; the dataset's own operations report its failures.
    }
}

void TDBGrid::ScrollBarAction(int action)
{
    TDataSet *dataSet = DataSet();
    if (dataSet == nullptr)
        return;
    Guard([this, action, dataSet] {
        switch (action) {
        case QAbstractSlider::SliderSingleStepAdd:
            dataSet->MoveBy(1);
            break;
        case QAbstractSlider::SliderSingleStepSub:
            dataSet->MoveBy(-1);
            break;
        case QAbstractSlider::SliderPageStepAdd:
            dataSet->MoveBy(visibleRows_);
            break;
        case QAbstractSlider::SliderPageStepSub:
            dataSet->MoveBy(-visibleRows_);
            break;
        case QAbstractSlider::SliderToMinimum:
            dataSet->First();
            break;
        case QAbstractSlider::SliderToMaximum:
            dataSet->Last();
            break;
        default:
            // A drag takes effect when the thumb is released.
            return;
        }
    });
    if (action != QAbstractSlider::SliderMove)
        verticalScrollBar()->setSliderPosition(ScrollBarValue());
}

void TDBGrid::ScrollBarReleased()
{
    TDataSet *dataSet = DataSet();
    if (dataSet == nullptr)
        return;
    QScrollBar *bar = verticalScrollBar();
    const int value = bar->value();
    Guard([dataSet, bar, value] {
        if (dataSet->IsSequenced())
            dataSet->SetRecNo(value + 1);
        else if (value <= bar->minimum())
            dataSet->First();
        else if (value >= bar->maximum())
            dataSet->Last();
    });
    UpdateScrollBar();
}

void TDBGrid::scrollContentsBy(int dx, int dy)
{
    // The rows never scroll: the dataset's window moves instead.
    QTableView::scrollContentsBy(dx, 0);
}

void TDBGrid::updateGeometries()
{
    QTableView::updateGeometries();
    UpdateScrollBar();
}

void TDBGrid::scrollTo(const QModelIndex &index, ScrollHint hint)
{
    QTableView::scrollTo(index, hint);
    verticalScrollBar()->setValue(ScrollBarValue());
}

bool TDBGrid::viewportEvent(QEvent *event)
{
    const bool result = QTableView::viewportEvent(event);
    if (event->type() == QEvent::Resize)
        UpdateRowCount();
    return result;
}

void TDBGrid::wheelEvent(QWheelEvent *event)
{
    TDataSet *dataSet = DataSet();
    if (dataSet == nullptr || event->angleDelta().y() == 0) {
        QTableView::wheelEvent(event);
        return;
    }
    wheelRemainder_ += event->angleDelta().y();
    const int notches = wheelRemainder_ / 120;
    wheelRemainder_ %= 120;
    if (notches != 0)
        Guard([dataSet, notches] { dataSet->MoveBy(-notches * QApplication::wheelScrollLines()); });
    event->accept();
}

// ---- Data events ----

void TDBGrid::LinkActiveChanged()
{
    HideEditor();
    const int before = model_->columnCount(QModelIndex());
    model_->Reset();
    // New columns get their widths; a layout change of the same fields keeps the user's.
    UpdateColumns(before != model_->columnCount(QModelIndex()) || before == 0);
    Sync();
}

void TDBGrid::LinkDataChanged()
{
    // Other records are shown: a cell being edited was written before the move, or is dropped
    // with a cancelled record.
    HideEditor();
    if (rowsPending_)
        UpdateRowCount();
    Sync();
}

void TDBGrid::LinkRecordChanged(TField *field)
{
    const int column = field ? field->Index() : -1;
    model_->RowChanged(link_->ActiveRecord(), column);
    model_->IndicatorChanged();
    if (editor_ && !startingEdit_ && !Cell()->Modified() &&
        (field == nullptr || column == Cell()->Column()))
        Cell()->Load();
}

void TDBGrid::LinkEditingChanged()
{
    model_->IndicatorChanged();
    if (!link_->Editing() && editor_ != nullptr) {
        if (options_.Contains(dgAlwaysShowEditor))
            Cell()->Load();
        else
            HideEditor();
    }
}

void TDBGrid::LinkUpdateData()
{
    CommitEditor();
}

void TDBGrid::LinkFocusControl(TField **field)
{
    if (field == nullptr || *field == nullptr || (*field)->DataSet() != DataSet())
        return;
    SetSelectedField(*field);
    *field = nullptr;
    setFocus(Qt::OtherFocusReason);
}

// ---- The cell editor ----

bool TDBGrid::CanEditShow(const QModelIndex &index) const
{
    if (readOnly_ || !options_.Contains(dgEditing) || !index.isValid() || DataSet() == nullptr)
        return false;
    TField *field = model_->FieldAt(index.column());
    // A BLOB is edited in controls of its own, not as a line of text.
    return field != nullptr && !field->IsBlob() && field->CanModify() &&
           index.row() == link_->ActiveRecord();
}

bool TDBGrid::CanEditModify()
{
    if (!CanEditShow(currentIndex()))
        return false;
    if (link_->Editing())
        return true;
    bool editing = false;
    startingEdit_ = true;
    const bool ok = Guard([this, &editing] { editing = link_->Edit(); });
    startingEdit_ = false;
    return ok && editing;
}

bool TDBGrid::edit(const QModelIndex &index, EditTrigger trigger, QEvent *event)
{
    if (!CanEditShow(index))
        return false;
    return QTableView::edit(index, trigger, event);
}

void TDBGrid::ShowEditor()
{
    if (!editor_ && CanEditShow(currentIndex()))
        QTableView::edit(currentIndex(), QAbstractItemView::AllEditTriggers, nullptr);
}

void TDBGrid::CommitEditor()
{
    if (!Cell() || !Cell()->Modified())
        return;
    TField *field = model_->FieldAt(Cell()->Column());
    if (field == nullptr)
        return;
    if (!link_->Editing()) {
        Cell()->SetUnmodified();
        return;
    }
    field->SetText(FieldTextToAnsi(Cell()->text(), *field));
    if (editor_)
        Cell()->SetUnmodified();
}

void TDBGrid::HideEditor()
{
    if (!editor_)
        return;
    QLineEdit *editor = editor_;
    editor_ = nullptr;
    const bool focused = editor->hasFocus();
    closeEditor(editor, QAbstractItemDelegate::NoHint);
    if (focused)
        setFocus(Qt::OtherFocusReason);
}

void TDBGrid::EditorLeft()
{
    // Focus that stays in the grid is handled by the grid's own moves.
    QWidget *to = QApplication::focusWidget();
    if (to == this || (to && isAncestorOf(to)))
        return;
    if (!Guard([this] { CommitEditor(); })) {
        QPointer<QLineEdit> editor(editor_);
        QMetaObject::invokeMethod(
            this,
            [editor] {
                if (editor)
                    editor->setFocus();
            },
            Qt::QueuedConnection);
        return;
    }
    if (!options_.Contains(dgAlwaysShowEditor))
        HideEditor();
}

bool TDBGrid::EditorKey(TKeyCode key, TShiftState shift)
{
    const bool none = shift.Empty();
    const bool ctrl = shift == TShiftState{ssCtrl};
    const bool alt = shift.Contains(ssAlt);
    bool handed = false;
    switch (key) {
    case VK_ESCAPE:
    case VK_RETURN:
    case VK_F2:
    case VK_INSERT:
        handed = none;
        break;
    case VK_TAB:
        handed = options_.Contains(dgTabs) && !ctrl && !alt;
        break;
    case VK_UP:
    case VK_DOWN:
    case VK_PRIOR:
    case VK_NEXT:
        handed = !alt;
        break;
    case VK_HOME:
    case VK_END:
    case VK_DELETE:
        handed = ctrl;
        break;
    default:
        break;
    }
    if (!handed)
        return false;
    if (OnKeyDown) {
        TKeyCode code = key;
        OnKeyDown(this, code, shift);
        if (code == 0)
            return true;
    }
    TDataSet *dataSet = DataSet();
    if (dataSet == nullptr)
        return false;
    switch (key) {
    case VK_ESCAPE:
        // A changed cell gets its value back; an unchanged one ends the record's edit.
        if (editor_ && Cell()->Modified()) {
            Cell()->Load();
            if (!options_.Contains(dgAlwaysShowEditor))
                HideEditor();
        } else {
            HideEditor();
            if (IsEditing(dataSet))
                dataSet->Cancel();
        }
        return true;
    case VK_RETURN:
        CommitEditor();
        HideEditor();
        if (IsEditing(dataSet))
            dataSet->Post();
        return true;
    case VK_F2:
        CommitEditor();
        HideEditor();
        return true;
    case VK_TAB:
        CommitEditor();
        HideEditor();
        MoveColumn(shift.Contains(ssShift) ? -1 : 1);
        return true;
    case VK_DELETE:
        HideEditor();
        DeleteRecord();
        return true;
    default:
        CommitEditor();
        HideEditor();
        return GridKey(key, shift);
    }
}

// ---- Keys ----

void TDBGrid::keyPressEvent(QKeyEvent *event)
{
    bool used = false;
    if (!Guard([&] { used = KeyDown(VirtualKeyOf(*event), ShiftStateOf(event->modifiers())); }))
        used = true;
    if (used) {
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

// Text an input method commits onto a cell with no editor open (a composed character, or every
// key under some input methods) is what a typed key would be: the cell's editor opens and takes
// it, which starts the record's edit. The view alone would open the editor and drop the text.
void TDBGrid::inputMethodEvent(QInputMethodEvent *event)
{
    if (!editor_ && event->preeditString().isEmpty() && !event->commitString().isEmpty() &&
        CanEditShow(currentIndex())) {
        ShowEditor();
        if (QLineEdit *editor = editor_) {
            editor->setFocus(Qt::OtherFocusReason);
            QApplication::sendEvent(editor, event);
            return;
        }
    }
    QTableView::inputMethodEvent(event);
}

bool TDBGrid::KeyDown(TKeyCode key, TShiftState shift)
{
    if (OnKeyDown) {
        OnKeyDown(this, key, shift);
        if (key == 0)
            return true;
    }
    if (DataSet() == nullptr)
        return false;
    return GridKey(key, shift);
}

bool TDBGrid::GridKey(TKeyCode key, TShiftState shift)
{
    TDataSet *dataSet = DataSet();
    const bool none = shift.Empty();
    const bool ctrl = shift == TShiftState{ssCtrl};
    const bool alt = shift.Contains(ssAlt);
    switch (key) {
    case VK_UP:
        if (alt)
            return false;
        MoveUp();
        return true;
    case VK_DOWN:
        if (alt)
            return false;
        MoveDown();
        return true;
    case VK_PRIOR:
        if (alt)
            return false;
        dataSet->MoveBy(-visibleRows_);
        return true;
    case VK_NEXT:
        if (alt)
            return false;
        dataSet->MoveBy(visibleRows_);
        return true;
    case VK_HOME:
        if (!ctrl)
            return false;
        dataSet->First();
        return true;
    case VK_END:
        if (!ctrl)
            return false;
        dataSet->Last();
        return true;
    case VK_INSERT:
        if (!none || readOnly_ || !options_.Contains(dgEditing) || !dataSet->CanModify())
            return false;
        dataSet->Insert();
        return true;
    case VK_DELETE:
        if (!ctrl)
            return false;
        DeleteRecord();
        return true;
    case VK_ESCAPE:
        // Nothing to cancel: Esc goes on (a dialog's cancel button).
        if (!none || !IsEditing(dataSet))
            return false;
        dataSet->Cancel();
        return true;
    case VK_F2:
        if (!none || !CanEditShow(currentIndex()))
            return false;
        ShowEditor();
        return true;
    case VK_RETURN:
        if (!none)
            return false;
        if (IsEditing(dataSet)) {
            dataSet->Post();
            return true;
        }
        if (!CanEditShow(currentIndex()))
            return false;
        ShowEditor();
        return true;
    case VK_TAB:
        if (!options_.Contains(dgTabs) || shift.Contains(ssCtrl) || alt)
            return false;
        MoveColumn(shift.Contains(ssShift) ? -1 : 1);
        return true;
    default:
        return false;
    }
}

void TDBGrid::MoveDown()
{
    TDataSet *dataSet = DataSet();
    if (dataSet->State() == dsInsert && !dataSet->Modified()) {
        // An untouched new record: at the end it stays, elsewhere it goes.
        if (!dataSet->Eof())
            dataSet->Cancel();
        return;
    }
    dataSet->MoveBy(1);
    if (dataSet->Eof() && !readOnly_ && options_.Contains(dgEditing) && dataSet->CanModify())
        dataSet->Append();
}

void TDBGrid::MoveUp()
{
    TDataSet *dataSet = DataSet();
    if (dataSet->State() == dsInsert && !dataSet->Modified() && dataSet->Eof())
        dataSet->Cancel();
    else
        dataSet->MoveBy(-1);
}

void TDBGrid::MoveColumn(int step)
{
    const int count = model_->columnCount(QModelIndex());
    const int from = CurrentColumn();
    if (from < 0)
        return;
    for (int c = from + step; c >= 0 && c < count; c += step) {
        if (!isColumnHidden(c)) {
            selectedColumn_ = c;
            Sync();
            return;
        }
    }
    // Past the last column: the first one of the next record (and back).
    if (DataSet()->MoveBy(step) == 0)
        return;
    for (int c = step > 0 ? 0 : count - 1; c >= 0 && c < count; c += step) {
        if (!isColumnHidden(c)) {
            selectedColumn_ = c;
            break;
        }
    }
    Sync();
}

void TDBGrid::DeleteRecord()
{
    TDataSet *dataSet = DataSet();
    if (readOnly_ || dataSet->IsEmpty() || !dataSet->CanModify())
        return;
    if (options_.Contains(dgConfirmDelete) &&
        MessageDlg(QStringLiteral("Delete record?"), mtConfirmation, {mbOK, mbCancel}, 0) != mrOk)
        return;
    dataSet->Delete();
}

void TDBGrid::focusOutEvent(QFocusEvent *event)
{
    QTableView::focusOutEvent(event);
    if (event->reason() == Qt::PopupFocusReason || event->reason() == Qt::ActiveWindowFocusReason)
        return;
    QWidget *to = QApplication::focusWidget();
    if (to == this || (to && isAncestorOf(to)))
        return;
    // An untouched new record does not outlive the user leaving the grid.
    TDataSet *dataSet = DataSet();
    if (options_.Contains(dgCancelOnExit) && dataSet && dataSet->State() == dsInsert &&
        !dataSet->Modified() && !(editor_ && Cell()->Modified()))
        Guard([dataSet] { dataSet->Cancel(); });
}

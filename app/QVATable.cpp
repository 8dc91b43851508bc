// The table window: its layout and components, what happens when its table opens and closes,
// the field view built at run time, and the view commands of the grid's popup.
#include "QVATable.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>

#include "PropertyStuff.h"
#include "QVAFieldCommands.h"
#include "QVAFilter.h"
#include "QVALocate.h"
#include "QVAMain.h"
#include "QVAReplace.h"
#include "QVASearch.h"
#include "QVASearchReplace.h"
#include "QVAServerFilter.h"
#include "QVASetRange.h"
#include "Utility.h"
#include "gui/AnsiText.h"
#include "gui/Application.h"
#include "gui/DBCtrls.h"
#include "gui/DBGrids.h"
#include "gui/Dialogs.h"
#include "gui/ExtCtrls.h"
#include "gui/LongCommand.h"
#include "gui/WaitCursor.h"
#include "memtable/MemTable.h"
#include "skclconv.h"
#include "skdb.h"
#include "skdbdset.h"
#include "ui_QVATable.h"
#include "vcl/FilterExpr.h"

namespace {

// The stored layout is drawn for an 11-pixel font, whose lines are this high.
constexpr double kDesignLineHeight = 14.0;

// A field whose display width exceeds this gets a control stretched to the window's right edge.
constexpr int kWideFieldChars = 30;

// The server answers a scan under a filter at least this often, so that a long command can let
// the window repaint between its requests; the fetch is then asked again and goes on.
constexpr std::uint32_t kFilterTimeoutMs = 40;

// A long command's progress window is told the records read at most this often.
constexpr auto kReadShownEvery = std::chrono::milliseconds(100);

TField *CreateStringField(TComponent *owner, TDataSet *table, const char *name, int size)
{
    auto *field = new TStringField(owner);
    field->SetFieldName(name);
    field->SetSize(size);
    field->SetDataSet(table);
    return field;
}

// Runs Action; a failure goes to the default error box, but for a lost connection, which its
// reconnection question tells of.
template <class F> void Guarded(F &&action)
{
    RunLoggedInGuarded(std::forward<F>(action));
}

// A field name as menu text: an ampersand is a character, not an accelerator.
QString MenuText(const std::string &name)
{
    QString text = QStringFromAnsi(name);
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return text;
}

QWidget *CreateControlOfClass(const char *className, QWidget *parent)
{
    const std::string name = className;
    if (name == "TDBEdit")
        return new TDBEdit(parent);
    if (name == "TDBCheckBox")
        return new TDBCheckBox(parent);
    if (name == "TDBDateEdit")
        return new TDBDateEdit(parent);
    if (name == "TDBMemo")
        return new TDBMemo(parent);
    if (name == "TDBImage")
        return new TDBImage(parent);
    if (name == "TDBRichEdit")
        return new TDBRichEdit(parent);
    return new TDBText(parent);
}

} // namespace

TFrmQVATable::TFrmQVATable(QWidget *parent)
    : QWidget(parent), ui_(std::make_unique<Ui::TFrmQVATable>())
{
    ui_->setupUi(this);
    setAttribute(Qt::WA_QuitOnClose, false); // only the main window ends the program
    setWindowFlag(Qt::Window);

    // The components the window owns: the two cursors on the table, their data source and the
    // two in-memory tables of filter and range rows.
    components_ = new TComponent(nullptr);
    try {
        table_ = new TskTable(components_);
        table_->SetName("Table");
        table2_ = new TskTable(components_);
        table2_->SetName("Table2");
        table2_->SetReadOnly(true);
        dataSource_ = new TDataSource(components_);
        dataSource_->SetName("DataSource");
        dataSource_->SetDataSet(table_);

        tblFilters_ = new TkbmMemTable(components_);
        tblFilters_->SetName("TblFilters_");
        CreateStringField(components_, tblFilters_, "Field", 51);
        CreateStringField(components_, tblFilters_, "Caption", 51)->SetDisplayWidth(51);
        auto *kind = new TSmallintField(components_);
        kind->SetFieldName("Kind");
        kind->SetDataSet(tblFilters_);
        CreateStringField(components_, tblFilters_, "Filter", 255);
        for (const char *hidden : {"Field", "Kind", "Filter"})
            tblFilters_->FieldByName(hidden)->SetVisible(false);
        tblFilters_->Open();

        tblRanges_ = new TkbmMemTable(components_);
        tblRanges_->SetName("TblRanges_");
        CreateStringField(components_, tblRanges_, "Field", 51);
        CreateStringField(components_, tblRanges_, "Caption", 51)->SetDisplayWidth(15);
        CreateStringField(components_, tblRanges_, "RangeFrom", 255);
        CreateStringField(components_, tblRanges_, "RangeTo", 255);
        for (const char *hidden : {"Field", "RangeFrom", "RangeTo"})
            tblRanges_->FieldByName(hidden)->SetVisible(false);
        tblRanges_->Open();
    } catch (...) {
        components_->Free();
        throw;
    }
    table_->AfterOpen = [this](TDataSet *dataSet) { TableAfterOpen(dataSet); };
    table_->AfterClose = [this](TDataSet *dataSet) { TableAfterClose(dataSet); };
    // What the window changes, and what it reads again, makes a kept count stale.
    for (TDataSetNotifyEvent *event :
         {&table_->AfterPost, &table_->AfterDelete, &table_->AfterRefresh})
        *event = [this](TDataSet *) { ForgetCount(); };
    table_->BeforeEdit = [this](TDataSet *dataSet) { TableBeforeEdit(dataSet); };
    table_->BeforeInsert = [this](TDataSet *dataSet) { TableBeforeInsert(dataSet); };
    // Both cursors walk the same records: the second one supplies the previous record.
    for (TskTable *table : {table_, table2_}) {
        table->SetOnFilterRecord(
            [this](TDataSet *dataSet, bool &accept) { TableFilterRecord(dataSet, accept); });
        table->SetFilterTimeout(kFilterTimeoutMs);
        table->OnServerFilterTimeout = [this](TskDataSet *dataSet, bool &cancel) {
            TableServerFilterTimeout(dataSet, cancel);
        };
    }
    // The second cursor reads anew before each use: a filter put in force needs no reading.
    table2_->SetFilterResync(false);
    tblFilters_->BeforePost = [this](TDataSet *dataSet) { TblFilters_BeforePost(dataSet); };
    tblFilters_->AfterPost = [this](TDataSet *) { FilterRowPosted(); };

    // The stored layout's sizes, in the font the window has here.
    resize(Scaled(451), Scaled(243));
    ui_->ComboBoxIndex->setMinimumWidth(Scaled(145));
    ui_->ComboBoxIndex->setMaximumWidth(Scaled(145));
    ui_->DBNavigatorTable->setFixedWidth(Scaled(240));
    setMinimumSize(std::max(Scaled(451), ui_->PanelTable->minimumSizeHint().width()), Scaled(88));

    ui_->DBNavigatorTable->SetDataSource(dataSource_);
    ui_->DBNavigatorTable->SetFlat(true);
    ui_->DBNavigatorTable->SetConfirmDelete(false);
    TDBGrid *grid = ui_->DBGridTable;
    grid->SetOptions(
        {dgEditing, dgTitles, dgIndicator, dgColumnResize, dgColLines, dgRowLines, dgTabs});
    grid->SetDataSource(dataSource_);
    grid->OnKeyDown = [this](TDBGrid *, TKeyCode &key, TShiftState shift) {
        DBGridTableKeyDown(key, shift);
    };
    setFocusProxy(grid);
    connect(ui_->ComboBoxIndex, &QComboBox::activated, this,
            [this] { Guarded([this] { ComboBoxIndexClick(); }); });

    ui_->SpdBtnToggleGrid_Fields->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    connect(ui_->SpdBtnToggleGrid_Fields, &QToolButton::clicked, this,
            [this] { Guarded([this] { MIToggleGrid_FieldsClick(); }); });
    ui_->ScrollBoxFields->viewport()->installEventFilter(this);
    ui_->Notebook->setCurrentIndex(0);

    CreatePopupMenu();
    CreateFindItems();
    CreateDataItems();
    // The popups of the field view's picture and text controls, with their commands.
    fieldCommands_ = new TQVAFieldCommands(this, table_);
    fieldCommands_->ReadOnly = [this] { return table_ != nullptr && table_->ReadOnly(); };
    FormCreate();
}

TFrmQVATable::~TFrmQVATable()
{
    ClearTreeLink();
    // The components go while the controls still stand: the tables close without events and
    // the controls let go of their data source.
    TComponent *components = components_;
    components_ = nullptr;
    table_ = table2_ = nullptr;
    try {
        components->Free();
    } catch (...) {
        // A server that refuses the cursor's close cannot be told anything more.
    }
}

int TFrmQVATable::Scaled(int pixels) const
{
    const double scale = std::max(1.0, fontMetrics().height() / kDesignLineHeight);
    return static_cast<int>(std::lround(pixels * scale));
}

void TFrmQVATable::FormCreate()
{
    lastSearchField_.clear();
    lastSearchText_.clear();
    lastSearchCriteria_ = 2;
    lastSearchDirection_ = 1;
    lastSearchCaseSensitive_ = false;
}

void TFrmQVATable::CreatePopupMenu()
{
    popupMenuTable_ = new QMenu(this);
    popupMenuTable_->setObjectName("PopupMenuTable");

    miRecords_ = popupMenuTable_->addAction(QStringLiteral("Records"));
    miRecords_->setObjectName("MIRecords");
    miRecords_->setEnabled(false);

    miPersistantEdit_ = popupMenuTable_->addAction(QStringLiteral("Persistant edit"));
    miPersistantEdit_->setObjectName("MIPersistantEdit");
    miPersistantEdit_->setCheckable(true);
    miPersistantEdit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F2));
    connect(miPersistantEdit_, &QAction::triggered, this,
            [this] { Guarded([this] { MIPersistantEditClick(); }); });

    miToggleGrid_Fields_ = popupMenuTable_->addAction(QStringLiteral("Toggle grid/field view"));
    miToggleGrid_Fields_->setObjectName("MIToggleGrid_Fields");
    miToggleGrid_Fields_->setCheckable(true);
    miToggleGrid_Fields_->setShortcut(QKeySequence(Qt::ALT | Qt::Key_V));
    connect(miToggleGrid_Fields_, &QAction::triggered, this,
            [this] { Guarded([this] { MIToggleGrid_FieldsClick(); }); });

    miFields_ = popupMenuTable_->addMenu(QStringLiteral("Fields"));
    miFields_->setObjectName("MIFields");
    connect(miFields_, &QMenu::triggered, this,
            [this](QAction *item) { Guarded([this, item] { MIFieldsClick(item); }); });

    // Check marks do their own flipping in the handlers.
    for (QAction *item : {miPersistantEdit_, miToggleGrid_Fields_})
        item->setCheckable(true);
    // The shortcuts work wherever the focus is in the window.
    for (QAction *item : {miPersistantEdit_, miToggleGrid_Fields_}) {
        item->setShortcutContext(Qt::WindowShortcut);
        addAction(item);
    }

    connect(popupMenuTable_, &QMenu::aboutToShow, this,
            [this] { Guarded([this] { PopupMenuTablePopup(); }); });
    connect(ui_->DBGridTable, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) {
                popupMenuTable_->popup(ui_->DBGridTable->viewport()->mapToGlobal(pos));
            });
}

// ---- Controls ----

TDBGrid *TFrmQVATable::DBGridTable() const
{
    return ui_->DBGridTable;
}

TDBNavigator *TFrmQVATable::DBNavigatorTable() const
{
    return ui_->DBNavigatorTable;
}

QComboBox *TFrmQVATable::ComboBoxIndex() const
{
    return ui_->ComboBoxIndex;
}

QToolButton *TFrmQVATable::SpdBtnToggleGrid_Fields() const
{
    return ui_->SpdBtnToggleGrid_Fields;
}

QStackedWidget *TFrmQVATable::Notebook() const
{
    return ui_->Notebook;
}

QScrollArea *TFrmQVATable::ScrollBoxFields() const
{
    return ui_->ScrollBoxFields;
}

// ---- The tree node ----

QTreeWidgetItem *TFrmQVATable::TreeNode() const
{
    if (!tree_ || !treeNode_.isValid())
        return nullptr;
    return tree_->itemFromIndex(treeNode_);
}

void TFrmQVATable::SetTreeNode(QTreeWidget *tree, QTreeWidgetItem *node)
{
    tree_ = tree;
    treeNode_ =
        tree && node ? QPersistentModelIndex(tree->indexFromItem(node)) : QPersistentModelIndex();
}

void TFrmQVATable::ClearTreeLink()
{
    // Only a node that still exists and still names this window lets go of it.
    QTreeWidgetItem *node = TreeNode();
    if (node != nullptr && TFrmQVAMain::NodeWindow(node) == this)
        TFrmQVAMain::SetNodeWindow(node, nullptr);
    treeNode_ = QPersistentModelIndex();
}

void TFrmQVATable::Release()
{
    if (released_)
        return;
    // Not in the middle of a long command that reads through this window's tables: the command
    // stops, and the window goes once it has.
    if (CommandRunning()) {
        TLongCommand::Current()->Stop();
        const QPointer<TFrmQVATable> self(this);
        TLongCommand::AfterCurrent([self] {
            if (self)
                self->Release();
        });
        return;
    }
    released_ = true;
    ClearTreeLink();
    // A table reopened before the window is gone (a reconnection) builds nothing any more.
    if (table_ != nullptr) {
        table_->AfterOpen = nullptr;
        table_->AfterClose = nullptr;
    }
    hide();
    deleteLater();
}

void TFrmQVATable::closeEvent(QCloseEvent *event)
{
    event->accept();
    Release();
}

// ---- Opening and closing of Table ----

void TFrmQVATable::TableAfterOpen(TDataSet *)
{
    ForgetCount();
    int y = Scaled(4);
    const std::int32_t count = table_->FieldCount();
    prevRecValues_.assign(static_cast<std::size_t>(count), Variant());
    curRecValues_.assign(static_cast<std::size_t>(count), Variant());

    // The label column is as wide as the widest label, so that no caption is cut and every
    // control starts at the same place.
    labelColumn_ = Scaled(84);
    for (TField *field : table_->Fields())
        labelColumn_ = std::max(
            labelColumn_, fontMetrics().horizontalAdvance(QStringFromAnsi(field->DisplayLabel())));

    // Whether the table has records is known from the open itself; asking the server for the
    // record count once per field would cost a round trip each.
    const bool hasRecords = !table_->IsEmpty();
    for (TField *field : table_->Fields()) {
        // A BLOB cannot be read while a record is being filtered: it gets no filter row.
        if (!field->IsBlob()) {
            tblFilters_->Append();
            tblFilters_->FieldByName("Field")->SetAsString(field->FieldName());
            tblFilters_->FieldByName("Caption")->SetAsString(field->DisplayLabel());
            tblFilters_->FieldByName("Kind")->SetAsInteger(0);
            tblFilters_->Post();
        }

        CreateFieldControl(field, y);

        if (hasRecords && field->FieldNo() >= 1 && field->FieldNo() <= count) {
            const auto at = static_cast<std::size_t>(field->FieldNo() - 1);
            prevRecValues_[at] = field->Value();
            curRecValues_[at] = prevRecValues_[at];
        }

        QAction *item = miFields_->addAction(MenuText(field->FieldName()));
        item->setCheckable(true);
        item->setChecked(true);
        item->setData(QByteArray::fromStdString(field->FieldName()));
    }
    // The filter dialog first opens on the first field.
    tblFilters_->First();
    // The view's height is where the last control ended.
    ui_->ScrollBoxFieldsContents->setMinimumHeight(y);
    LayoutFieldView();

    table_->IndexDefs().SetUpdated(false);
    table_->IndexDefs().Update();
    ui_->ComboBoxIndex->clear();
    for (std::int32_t i = 0; i < table_->IndexDefs().Count(); ++i)
        ui_->ComboBoxIndex->addItem(QStringFromAnsi(table_->IndexDefs()[i]->Fields()));
    ui_->ComboBoxIndex->setCurrentIndex(-1);

    tblRanges_->Close();
    tblRanges_->Open();
    miRange_->setChecked(false);
    miRange_->setEnabled(false);
}

void TFrmQVATable::TableAfterClose(TDataSet *)
{
    prevRecValues_.clear();
    curRecValues_.clear();
    Release();
}

// ---- A lost connection ----

// A reconnection closes Table without its window going: the window waits for the table to open
// again under the new login and comes back to where the user was. Only a table that could not
// open again releases the window, as its close would have.
void TFrmQVATable::BeginReconnect()
{
    if (released_ || reconnect_ || !table_->Active())
        return;
    TReconnect state;
    state.place = CaptureViewPlace();
    state.afterOpen = table_->AfterOpen;
    state.afterClose = table_->AfterClose;
    table_->AfterOpen = nullptr;
    table_->AfterClose = nullptr;
    table_->DisableControls();
    reconnect_ = std::move(state);
}

void TFrmQVATable::EndReconnect()
{
    if (!reconnect_)
        return;
    const TReconnect state = std::move(*reconnect_);
    reconnect_.reset();
    if (released_) {
        // Closed by the user meanwhile: it goes as it is.
        table_->EnableControls();
        return;
    }
    table_->AfterOpen = state.afterOpen;
    table_->AfterClose = state.afterClose;
    if (!table_->Active()) {
        table_->EnableControls();
        TableAfterClose(table_);
        return;
    }
    Guarded([&] {
        ReapplyView(state.place.hidden);
        ReturnToPlace(state.place);
    });
    table_->EnableControls();
    RestoreColumnWidths(state.place);
}

// ---- The field view ----

const char *TFrmQVATable::FieldControlClass(int fieldType)
{
    switch (static_cast<TFieldType>(fieldType)) {
    case ftString:
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftTime:
    case ftAutoInc:
    case ftWideString:
    case ftLargeint:
        return "TDBEdit";
    case ftBoolean:
        return "TDBCheckBox";
    case ftDate:
    case ftDateTime:
        return "TDBDateEdit";
    case ftMemo:
        return "TDBMemo";
    case ftGraphic:
        return "TDBImage";
    case ftFmtMemo:
        return "TDBRichEdit";
    default:
        return "TDBText";
    }
}

void TFrmQVATable::CreateFieldControl(TField *field, int &y)
{
    const char *className = FieldControlClass(field->DataType());
    QWidget *contents = ui_->ScrollBoxFieldsContents;
    QWidget *control = CreateControlOfClass(className, contents);
    control->setObjectName(QStringLiteral("Field_") + QStringFromAnsi(field->FieldName()));
    const int left = Scaled(4) + labelColumn_ + Scaled(6);
    control->move(left, y);
    SetStrPropByName(control, "DataField", field->FieldName());
    SetObjectPropByName(control, "DataSource", dataSource_);

    const std::string name = className;
    const bool stretched = name == "TDBMemo" || name == "TDBRichEdit" || name == "TDBImage" ||
                           field->DisplayWidth() > kWideFieldChars;
    control->resize(control->sizeHint().expandedTo(QSize(Scaled(65), 0)));
    if (auto *image = qobject_cast<TDBImage *>(control))
        fieldCommands_->AttachImage(image);
    else if (name == "TDBMemo" || name == "TDBRichEdit")
        fieldCommands_->AttachText(control);
    control->show();
    fieldControls_.push_back({field->FieldName(), control, stretched});

    auto *label = new QLabel(QStringFromAnsi(field->DisplayLabel()), contents);
    label->setBuddy(control);
    label->adjustSize();
    // Aligned with the control's text line.
    const int labelTop =
        y + std::max(0, (std::min(control->height(), Scaled(24)) - label->height()) / 2);
    label->move(Scaled(4), labelTop);
    label->show();

    y = std::max(label->geometry().bottom() + 1, control->geometry().bottom() + 1) + Scaled(4);
}

void TFrmQVATable::LayoutFieldView()
{
    QScrollArea *box = ui_->ScrollBoxFields;
    QWidget *contents = ui_->ScrollBoxFieldsContents;
    const int left = Scaled(4) + labelColumn_ + Scaled(6);
    // Controls of their own width need this much; stretched ones at least their hint.
    int needed = left + Scaled(20);
    for (const FieldControlEntry &entry : fieldControls_)
        needed = std::max(needed, left + Scaled(20) +
                                      (entry.stretched ? entry.control->minimumSizeHint().width()
                                                       : entry.control->width()));
    const int width = std::max(box->viewport()->width(), needed);
    contents->resize(width, contents->minimumHeight());
    for (const FieldControlEntry &entry : fieldControls_)
        if (entry.stretched)
            entry.control->resize(
                std::max(width - left - Scaled(20), entry.control->minimumSizeHint().width()),
                entry.control->height());
}

bool TFrmQVATable::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui_->ScrollBoxFields->viewport() && event->type() == QEvent::Resize)
        LayoutFieldView();
    return QWidget::eventFilter(watched, event);
}

QWidget *TFrmQVATable::FieldControl(const TField *field) const
{
    if (field == nullptr)
        return nullptr;
    for (const FieldControlEntry &entry : fieldControls_)
        if (entry.fieldName == field->FieldName())
            return entry.control;
    return nullptr;
}

// ---- View commands ----

void TFrmQVATable::MIToggleGrid_FieldsClick()
{
    // The page shown is the state: the menu item and the button (which flip themselves when
    // clicked) both follow it.
    const bool fields = ui_->Notebook->currentIndex() == 0;
    miToggleGrid_Fields_->setChecked(fields);
    ui_->SpdBtnToggleGrid_Fields->setChecked(fields);
    ui_->Notebook->setCurrentIndex(fields ? 1 : 0);
}

void TFrmQVATable::MIPersistantEditClick()
{
    TDBGridOptions options = ui_->DBGridTable->Options();
    const bool persistent = !options.Contains(dgAlwaysShowEditor);
    miPersistantEdit_->setChecked(persistent);
    if (persistent)
        options.Include(dgAlwaysShowEditor);
    else
        options.Exclude(dgAlwaysShowEditor);
    ui_->DBGridTable->SetOptions(options);
}

void TFrmQVATable::MIFieldsClick(QAction *item)
{
    if (item == nullptr)
        return;
    // The field's visibility is the state; the field view stays as it is.
    TField *field = table_->FindField(item->data().toByteArray().toStdString());
    if (field == nullptr)
        return;
    const bool visible = !field->Visible();
    item->setChecked(visible);
    field->SetVisible(visible);
}

void TFrmQVATable::PopupMenuTablePopup()
{
    // Counting under a filter reads the whole table: a long command, which may be cancelled
    // (the item then says no number). Inside another long command there is no count. What it
    // counted is kept until the table's records, range or filter change (or the window reads
    // the table again): a right-click that only wants the menu does not read every record
    // again. Without a filter the server counts at once, and always afresh.
    std::int32_t count = -1;
    if (table_->Filtered() && keptCount_ >= 0) {
        count = keptCount_;
    } else if (TLongCommand::Current() != nullptr) {
        if (!table_->Filtered())
            count = table_->RecordCount();
    } else {
        TLongCommand command(this, QStringLiteral("Records"));
        command.SetText(QStringLiteral("Counting records ..."));
        table_->DisableControls();
        try {
            if (table_->Filtered())
                BeginReading(RecordsToRead());
            count = table_->RecordCount();
            if (table_->Filtered())
                keptCount_ = count;
        } catch (const EAbort &) {
            if (!command.Stopped()) {
                table_->EnableControls();
                throw;
            }
        } catch (...) {
            table_->EnableControls();
            throw;
        }
        table_->EnableControls();
    }
    miRecords_->setText(count >= 0 ? QString::number(count) + QStringLiteral(" Records")
                                   : QStringLiteral("Records"));
}

// ---- Index, ranges and filters ----

namespace {

// Field types whose value has no text form to search for or to be replaced by a text.
bool IsBinaryFieldType(TFieldType type)
{
    switch (type) {
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftFmtMemo:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
        return true;
    default:
        return false;
    }
}

// The comparison of a filter row's Kind between a field's text and the row's text, ordinal
// over the character codes; Kind 0 (and any unknown kind) tests nothing.
bool FilterPasses(std::int16_t kind, const std::string &text, const std::string &filter)
{
    const int order = text.compare(filter); // char_traits<char> compares as unsigned bytes
    switch (kind) {
    case 1:
        return order == 0;
    case 2:
        return order > 0;
    case 3:
        return order < 0;
    case 4:
        return order != 0;
    case 5:
        return order >= 0;
    case 6:
        return order <= 0;
    default:
        return true;
    }
}

bool Editing(TDataSet *dataSet)
{
    return dataSet->State() == dsEdit || dataSet->State() == dsInsert;
}

// A row the user left in edit in a dialog is kept, as any move would keep it.
void KeepRowEdits(TDataSet *rows)
{
    if (Editing(rows))
        rows->CheckBrowseMode();
}

} // namespace

void TFrmQVATable::CreateFindItems()
{
    QMenu *menu = popupMenuTable_;
    menu->addSeparator()->setObjectName("MIBreak1");

    miRange_ = menu->addAction(QStringLiteral("Range ..."));
    miRange_->setObjectName("MIRange");
    miRange_->setCheckable(true);
    miRange_->setEnabled(false);
    connect(miRange_, &QAction::triggered, this, [this] { Guarded([this] { MIRangeClick(); }); });

    miFilter_ = menu->addAction(QStringLiteral("Filter ..."));
    miFilter_->setObjectName("MIFilter");
    miFilter_->setCheckable(true);
    connect(miFilter_, &QAction::triggered, this, [this] { Guarded([this] { MIFilterClick(); }); });

    menu->addSeparator()->setObjectName("MIBreak2");

    miSearch_ = menu->addAction(QStringLiteral("Search ..."));
    miSearch_->setObjectName("MISearch");
    miSearch_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    connect(miSearch_, &QAction::triggered, this, [this] { Guarded([this] { MISearchClick(); }); });

    miSearchAgain_ = menu->addAction(QStringLiteral("Search again"));
    miSearchAgain_->setObjectName("MISearchAgain");
    miSearchAgain_->setShortcut(QKeySequence(Qt::Key_F3));
    connect(miSearchAgain_, &QAction::triggered, this,
            [this] { Guarded([this] { MISearchAgainClick(); }); });

    miSearchAndReplace_ = menu->addAction(QStringLiteral("Search and replace ..."));
    miSearchAndReplace_->setObjectName("MISearchAndReplace");
    connect(miSearchAndReplace_, &QAction::triggered, this,
            [this] { Guarded([this] { MISearchAndReplaceClick(); }); });

    miReplace_ = menu->addAction(QStringLiteral("Replace ..."));
    miReplace_->setObjectName("MIReplace");
    connect(miReplace_, &QAction::triggered, this,
            [this] { Guarded([this] { MIReplaceClick(); }); });

    menu->addSeparator()->setObjectName("MIBreak3");

    // The search keys belong to the grid (and its cell editor): elsewhere in the window the
    // same keys are the field view's.
    for (QAction *item : {miSearch_, miSearchAgain_}) {
        item->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        ui_->DBGridTable->addAction(item);
    }
}

void TFrmQVATable::ComboBoxIndexClick()
{
    QComboBox *box = ui_->ComboBoxIndex;
    if (box->currentIndex() < 0)
        return;
    const std::string fields = QStringToAnsi(box->currentText());
    if (fields == table_->IndexFieldNames())
        return;
    TWaitCursor wait;
    // Switching the index keeps the record and ends a range in force.
    ForgetCount();
    table_->SetIndexFieldNames(fields);
    table2_->SetIndexFieldNames(fields);
    box->setToolTip(box->currentText());
    miRange_->setChecked(false);
    miRange_->setEnabled(!table_->IndexFieldNames().empty());
    tblRanges_->Close();
    tblRanges_->Open();
    if (table_->IndexFieldNames().empty())
        return;
    for (std::int32_t i = 0; i < table_->IndexFieldCount(); ++i) {
        TField *field = table_->tcGetIndexField(i);
        tblRanges_->Append();
        tblRanges_->FieldByName("Field")->SetAsString(field->FieldName());
        tblRanges_->FieldByName("Caption")->SetAsString(field->DisplayLabel());
        tblRanges_->FieldByName("RangeFrom")->SetAsString(std::string());
        tblRanges_->FieldByName("RangeTo")->SetAsString(std::string());
        tblRanges_->Post();
    }
}

void TFrmQVATable::ApplyRanges()
{
    // A bound is a key of the rows up to the last one given: the key fields after it, left
    // empty, cover every value (a range on a country alone holds all of its cities). A row
    // left empty before a given one is the field's value for the empty text, and so is every
    // row of a bound where no row is given at all.
    auto setBound = [this](TskTable *table, const char *bound) {
        std::int32_t given = 0, row = 0;
        for (tblRanges_->First(); !tblRanges_->Eof(); tblRanges_->Next()) {
            ++row;
            if (!tblRanges_->FieldByName(bound)->AsString().empty())
                given = row;
        }
        row = 0;
        for (tblRanges_->First(); !tblRanges_->Eof(); tblRanges_->Next()) {
            if (given > 0 && ++row > given)
                break;
            table->FieldByName(tblRanges_->FieldByName("Field")->AsString())
                ->SetAsString(tblRanges_->FieldByName(bound)->AsString());
        }
        table->SetKeyFieldCount(given);
    };
    ForgetCount();
    for (TskTable *table : {table_, table2_}) {
        try {
            table->SetRangeStart();
            setBound(table, "RangeFrom");
            table->SetRangeEnd();
            setBound(table, "RangeTo");
            table->ApplyRange();
        } catch (...) {
            // A bound the field refused leaves the table out of key editing.
            if (table->State() == dsSetKey)
                table->Cancel();
            throw;
        }
    }
}

// The dialogs live on the heap under this window: a lost connection answered No while one runs
// releases the window, and the dialog goes with it. The handler then stops at once.
void TFrmQVATable::MIRangeClick()
{
    TModalBox<TFrmQVASetRange> dialog(this);
    dialog->DSCRanges()->SetDataSet(tblRanges_);
    try {
        tblRanges_->First();
        const TModalResult result = ShowModal(*dialog);
        if (!dialog.Alive())
            return;
        KeepRowEdits(tblRanges_);
        if (result == TFrmQVASetRange::mrSetRange) {
            ApplyRanges();
            miRange_->setChecked(true);
        } else if (result == TFrmQVASetRange::mrClearRange) {
            ForgetCount();
            table_->CancelRange();
            table2_->CancelRange();
            miRange_->setChecked(false);
        }
    } catch (...) {
        Guarded([&dialog] { dialog->BitBtnClearClick(); });
        if (!dialog.Alive())
            throw;
        miRange_->setChecked(false);
        ForgetCount();
        Guarded([this] {
            table_->CancelRange();
            table2_->CancelRange();
        });
        if (dialog.Alive())
            dialog->DSCRanges()->SetDataSet(nullptr);
        throw;
    }
    dialog->DSCRanges()->SetDataSet(nullptr);
}

void TFrmQVATable::MIFilterClick()
{
    // Putting a filter in force may read the whole table: not inside another long command.
    if (TLongCommand::Current() != nullptr)
        return;
    TModalBox<TFrmQVAFilter> dialog(this);
    dialog->DSCFilters()->SetDataSet(tblFilters_);
    try {
        const TModalResult result = ShowModal(*dialog);
        if (!dialog.Alive())
            return;
        KeepRowEdits(tblFilters_);
        // The filter in force reads its rows as they are now, also when the dialog was
        // cancelled after they were edited.
        const bool set = result == TFrmQVAFilter::mrSetFilter ||
                         (result != TFrmQVAFilter::mrClearFilter && table_->Filtered() &&
                          filterRows_ != appliedRows_);
        if (set) {
            const bool any = std::any_of(filterRows_.begin(), filterRows_.end(),
                                         [](const FilterRow &row) { return row.kind != 0; });
            bool applied = false;
            try {
                applied = ApplyFilter(any);
            } catch (...) {
                Guarded([&dialog] { dialog->BitBtnClearClick(); });
                if (!dialog.Alive())
                    throw;
                Guarded([this] { FilterTables(false); });
                if (!dialog.Alive())
                    throw;
                miFilter_->setChecked(false);
                throw;
            }
            miFilter_->setChecked(applied && any);
        } else if (result == TFrmQVAFilter::mrClearFilter) {
            FilterTables(false);
            miFilter_->setChecked(false);
        } else {
            miFilter_->setChecked(table_->Filtered());
        }
    } catch (...) {
        if (dialog.Alive())
            dialog->DSCFilters()->SetDataSet(nullptr);
        throw;
    }
    dialog->DSCFilters()->SetDataSet(nullptr);
}

bool TFrmQVATable::ApplyFilter(bool on)
{
    TLongCommand command(this, QStringLiteral("Filter"));
    table_->DisableControls();
    TBookmark place;
    try {
        place = table_->GetBookmark();
        FilterTables(on);
    } catch (const EAbort &) {
        if (!command.Stopped()) {
            table_->EnableControls();
            throw;
        }
        // Cancelled: no filter, the record the user was on.
        try {
            FilterTables(false);
            if (!place.empty() && table_->BookmarkValid(place))
                table_->GotoBookmark(place);
        } catch (...) {
            table_->EnableControls();
            throw;
        }
        table_->EnableControls();
        return false;
    } catch (...) {
        table_->EnableControls();
        throw;
    }
    table_->EnableControls();
    return true;
}

void TFrmQVATable::FilterTables(bool on)
{
    // The rows that have an expression of their own meaning become the server's condition;
    // the rest (none, when every row has one) stay with TableFilterRecord.
    std::string text;
    std::vector<FilterRow> serverRows;
    bool clientRows = false;
    for (const FilterRow &row : on ? filterRows_ : std::vector<FilterRow>()) {
        if (row.kind == 0)
            continue;
        const TField *field = table_->FindField(row.field);
        const TQVAServerCondition condition =
            field == nullptr ? TQVAServerCondition()
                             : FilterRowCondition(row.field, field->DataType(), StoredType(*field),
                                                  row.kind, row.text);
        switch (condition.kind) {
        case TQVAServerCondition::Kind::ClientOnly:
            clientRows = true;
            continue;
        case TQVAServerCondition::Kind::Condition:
            text += (text.empty() ? "" : " AND ") + condition.text;
            break;
        case TQVAServerCondition::Kind::Always:
            break;
        }
        serverRows.push_back(row);
    }
    serverRows_ = std::move(serverRows);
    serverFilterText_ = text;
    clientFilterRows_ = clientRows;
    appliedRows_ = filterRows_;
    ForgetCount();
    // Off first, so that the new filter reads the table once, when it goes on.
    for (TskTable *table : {table_, table2_}) {
        table->SetFiltered(false);
        table->SetFilterOptions(kServerFilterOptions);
        table->SetFilter(text);
        if (clientRows)
            table->SetOnFilterRecord(
                [this](TDataSet *dataSet, bool &accept) { TableFilterRecord(dataSet, accept); });
        else
            table->SetOnFilterRecord(nullptr);
        // Unfiltered, the server counts the range at once: what the window's rows read when
        // the server judges none of them.
        if (table == table_ && on && CommandRunning())
            BeginReading(text.empty() ? RecordsToRead() : 0);
        table->SetFiltered(on);
    }
}

void TFrmQVATable::TableFilterRecord(TDataSet *dataSet, bool &accept)
{
    if (dataSet == table_)
        RecordRead();
    CommandStep();
    accept = true;
    for (const FilterRow &row : filterRows_) {
        if (row.kind == 0)
            continue;
        // The server has judged the record by this very row already.
        if (std::find(serverRows_.begin(), serverRows_.end(), row) != serverRows_.end())
            continue;
        accept = FilterPasses(row.kind, dataSet->FieldByName(row.field)->AsString(), row.text);
        if (!accept)
            return;
    }
}

void TFrmQVATable::TableServerFilterTimeout(TskDataSet *, bool &cancel)
{
    cancel = false;
    CommandStep();
}

bool TFrmQVATable::CommandRunning() const
{
    const TLongCommand *command = TLongCommand::Current();
    return command != nullptr && command->Window() == this;
}

void TFrmQVATable::CommandStep()
{
    if (CommandRunning())
        TLongCommand::Current()->CheckStep();
}

void TFrmQVATable::BeginReading(std::int64_t total)
{
    recordsRead_ = 0;
    recordsToRead_ = total;
    readShown_ = {};
}

void TFrmQVATable::RecordRead()
{
    if (!CommandRunning())
        return;
    ++recordsRead_;
    const auto now = std::chrono::steady_clock::now();
    if (now - readShown_ < kReadShownEvery)
        return;
    readShown_ = now;
    TLongCommand *command = TLongCommand::Current();
    command->SetText(
        recordsToRead_ > 0
            ? QStringLiteral("%1 of %2 records read").arg(recordsRead_).arg(recordsToRead_)
            : QStringLiteral("%1 records read").arg(recordsRead_));
    command->SetPosition(recordsRead_, recordsToRead_);
}

void TFrmQVATable::WalkStep()
{
    if (!table_->Filtered() || !clientFilterRows_)
        RecordRead();
}

std::int64_t TFrmQVATable::RecordsToRead()
{
    if (table_->Filtered() && !serverFilterText_.empty())
        return 0;
    // The cursor's count on the server leaves the window's own filter out.
    std::uint32_t count = 0;
    if (table_->ServerEngine()->TableGetRecordCount(table_->CursorID(), count) != 0)
        return 0;
    return count;
}

void TFrmQVATable::ForgetCount()
{
    keptCount_ = -1;
}

TskFieldType TFrmQVATable::StoredType(const TField &field) const
{
    const TskDataDictionary &dictionary = table_->Dictionary();
    const std::int32_t index = dictionary.GetFieldFromName(field.FieldName());
    // A field the dictionary does not know is left to the window.
    return index >= 0 ? dictionary.FieldType(index) : sktBLOB;
}

void TFrmQVATable::TblFilters_BeforePost(TDataSet *dataSet)
{
    // No text without a comparison (null: a row that never had one keeps none).
    if (dataSet->FieldByName("Kind")->AsInteger() == 0 && !dataSet->FieldByName("Filter")->IsNull())
        dataSet->FieldByName("Filter")->Clear();
}

void TFrmQVATable::FilterRowPosted()
{
    // The filter in force reads its rows as they are now.
    ForgetCount();
    FilterRow posted;
    posted.field = tblFilters_->FieldByName("Field")->AsString();
    posted.kind = static_cast<std::int16_t>(tblFilters_->FieldByName("Kind")->AsInteger());
    posted.text = tblFilters_->FieldByName("Filter")->AsString();
    for (FilterRow &row : filterRows_)
        if (row.field == posted.field) {
            row = std::move(posted);
            return;
        }
    filterRows_.push_back(std::move(posted));
}

// ---- Keys, previous-record values and locate ----

TFrmQVATable::TGridKeyAction TFrmQVATable::GridKeyAction(TKeyCode key, TShiftState shift,
                                                         int fieldType, TDataSetState state)
{
    const bool editing = state == dsEdit || state == dsInsert;
    // The modifiers are compared as a whole: exactly these, nothing else.
    if (shift == TShiftState{ssShift, ssCtrl} && key >= 33 && key <= 255)
        // A BLOB cannot be located by its value.
        return fieldType >= 0 && !IsBlobType(static_cast<TFieldType>(fieldType))
                   ? TGridKeyAction::Locate
                   : TGridKeyAction::None;
    if (key == 'D' && shift == TShiftState{ssCtrl}) {
        if (fieldType < 0)
            return TGridKeyAction::None;
        return editing ? TGridKeyAction::DittoField : TGridKeyAction::EditDittoField;
    }
    if (key == 'D' && shift == TShiftState{ssAlt, ssCtrl})
        return editing ? TGridKeyAction::DittoRecord : TGridKeyAction::NewDittoRecord;
    return TGridKeyAction::None;
}

QString TFrmQVATable::LocateText(TKeyCode key)
{
    const char code = static_cast<char>(static_cast<unsigned char>(key));
    return QStringFromAnsi(std::string_view(&code, 1));
}

const std::vector<Variant> &TFrmQVATable::DittoValues()
{
    // A record being appended follows the record that was current when it began.
    return table_->Appending() ? curRecValues_ : prevRecValues_;
}

void TFrmQVATable::DBGridTableKeyDown(TKeyCode &key, TShiftState shift)
{
    TField *selected = ui_->DBGridTable->SelectedField();
    const TGridKeyAction action = GridKeyAction(
        key, shift, selected ? static_cast<int>(selected->DataType()) : -1, table_->State());
    auto copy = [this](TField *field) {
        const std::vector<Variant> &values = DittoValues();
        const auto at = static_cast<std::size_t>(field->FieldNo() - 1);
        if (field->FieldNo() >= 1 && at < values.size())
            field->SetValue(values[at]);
    };
    switch (action) {
    case TGridKeyAction::None:
        return;
    case TGridKeyAction::Locate:
        OpenLocate(key);
        key = 0;
        return;
    case TGridKeyAction::EditDittoField:
        key = 0;
        table_->Edit();
        copy(selected);
        return;
    case TGridKeyAction::DittoField:
        key = 0;
        copy(selected);
        return;
    case TGridKeyAction::NewDittoRecord:
        key = 0;
        // The new record goes after the one the user is on, and becomes a copy of it.
        table_->Next();
        if (table_->Eof())
            table_->Append();
        else
            table_->Insert();
        [[fallthrough]];
    case TGridKeyAction::DittoRecord:
        key = 0;
        // An auto-increment field is the server's to number: a copy of it would post as the
        // key the copied record already holds.
        for (TField *field : table_->Fields())
            if (field->DataType() != ftAutoInc)
                copy(field);
        return;
    }
}

void TFrmQVATable::OpenLocate(TKeyCode key)
{
    TFrmQVALocate &popup = LocateForm();
    // Over the grid's lower left corner.
    TDBGrid *grid = ui_->DBGridTable;
    const QPoint corner = grid->mapTo(this, QPoint(0, grid->height() - popup.height()));
    popup.hide();
    popup.EditLocate()->clear();
    popup.move(mapToGlobal(corner));
    QPointer<TFrmQVATable> self(this);
    popup.EditLocateOnChange = [self](QLineEdit *sender) {
        if (self)
            Guarded([&] { self->EditLocateChange(sender); });
    };
    popup.show();
    popup.activateWindow();
    popup.EditLocate()->setFocus(Qt::PopupFocusReason);
    popup.SetLocateText(LocateText(key));
    popup.EditLocate()->setCursorPosition(static_cast<int>(popup.EditLocate()->text().size()));
}

void TFrmQVATable::EditLocateChange(QLineEdit *sender)
{
    TField *field = ui_->DBGridTable->SelectedField();
    if (field == nullptr || sender == nullptr)
        return;
    // Text the column's code page cannot hold is refused as the field refuses it, and ends the
    // locate: with '?' in place of a character it would find other records.
    std::string text;
    try {
        text = FieldTextToAnsi(sender->text(), *field);
    } catch (...) {
        sender->window()->hide();
        throw;
    }
    try {
        table_->Locate(field->FieldName(), Variant(text), loCaseInsensitive | loPartialKey);
    } catch (const EConvertError &) {
        // Text the column cannot hold (letters in a number column) matches no record, whether
        // it fails as a key value or as the constant of the search's filter.
    } catch (const EFilterExprError &) {
    }
}

void TFrmQVATable::CaptureDittoValues()
{
    // The second cursor sees the server's data as it is now.
    table2_->Refresh();
    if (table2_->IsEmpty())
        return;
    table2_->GotoCurrent(table_);
    auto take = [this](std::vector<Variant> &values) {
        for (TField *field : table2_->Fields()) {
            const auto at = static_cast<std::size_t>(field->FieldNo() - 1);
            if (field->FieldNo() >= 1 && at < values.size())
                values[at] = field->Value();
        }
    };
    take(curRecValues_);
    table2_->Prior(); // stays on the first record
    take(prevRecValues_);
}

void TFrmQVATable::TableBeforeEdit(TDataSet *)
{
    if (!replacing_)
        CaptureDittoValues();
}

void TFrmQVATable::TableBeforeInsert(TDataSet *)
{
    if (!replacing_)
        CaptureDittoValues();
}

// ---- Search ----

void TFrmQVATable::FillFieldList(QComboBox *list, bool textOnly)
{
    list->clear();
    TField *selected = ui_->DBGridTable->SelectedField();
    int selectedItem = -1;
    for (TField *field : table_->Fields()) {
        if (!field->Visible() || field->ReadOnly())
            continue;
        if (textOnly && IsBinaryFieldType(field->DataType()))
            continue;
        if (field == selected)
            selectedItem = list->count();
        TQVAFieldDialog::AddFieldItem(list, field->FieldName(), field->DisplayLabel());
    }
    list->setCurrentIndex(selectedItem);
}

void TFrmQVATable::MISearchClick()
{
    // A search may read the whole table: not inside another long command.
    if (TLongCommand::Current() != nullptr)
        return;
    // On the heap under this window, as the range dialog; the window may go while the dialog
    // or the search's message box runs.
    TModalBox<TFrmQVASearch> dialog(this);
    FrmQVASearch = &*dialog;
    table_->DisableControls();
    try {
        FillFieldList(dialog->ComboBoxField(), false);
        dialog->EditSearchString()->setText(QStringFromAnsi(lastSearchText_));
        dialog->RadioGroupCriteria()->SetItemIndex(lastSearchCriteria_);
        dialog->RadioGroupDirection()->SetItemIndex(lastSearchDirection_);
        dialog->CheckBoxCaseSensitive()->setChecked(lastSearchCaseSensitive_);
        dialog->SearchFieldStringReplaceChange();
        const TModalResult result = ShowModal(*dialog);
        if (!dialog.Alive()) {
            FrmQVASearch = nullptr;
            return;
        }
        if (result == mrOk) {
            // A text the field's code page cannot hold is refused as the field refuses it.
            const std::string fieldName = TQVAFieldDialog::FieldItemName(dialog->ComboBoxField());
            std::string text = FieldTextToAnsi(dialog->EditSearchString()->text(),
                                               *table_->FieldByName(fieldName));
            lastSearchField_ = fieldName;
            lastSearchText_ = std::move(text);
            lastSearchCriteria_ = dialog->RadioGroupCriteria()->ItemIndex();
            lastSearchDirection_ = dialog->RadioGroupDirection()->ItemIndex();
            lastSearchCaseSensitive_ = dialog->CheckBoxCaseSensitive()->isChecked();
            TWaitCursor wait;
            if (!Search(false)) {
                FrmQVASearch = nullptr;
                return;
            }
        }
    } catch (...) {
        table_->EnableControls();
        FrmQVASearch = nullptr;
        throw;
    }
    table_->EnableControls();
    FrmQVASearch = nullptr;
}

void TFrmQVATable::MISearchAgainClick()
{
    if (TLongCommand::Current() != nullptr)
        return;
    if (lastSearchField_.empty() || lastSearchText_.empty()) {
        MISearchClick();
        return;
    }
    TWaitCursor wait;
    table_->DisableControls();
    try {
        if (!Search(true))
            return;
    } catch (...) {
        table_->EnableControls();
        throw;
    }
    table_->EnableControls();
}

bool TFrmQVATable::Search(bool again)
{
    const QPointer<TFrmQVATable> window(this);
    TBookmark start = table_->GetBookmark();
    bool hit = false;
    // The search's own condition, joined with the window's filter where the server judges that,
    // stands in for that filter on the server while the walk runs: the walk then comes only to
    // the records the window shows that can be hits.
    bool overriding = false;
    auto endOverride = [&] {
        if (!std::exchange(overriding, false))
            return;
        Check(table_->RestoreServerFilter());
    };
    auto finish = [&] {
        endOverride();
        if (!start.empty() && table_->BookmarkValid(start) && !hit)
            table_->GotoBookmark(start);
        table_->FreeBookmark(start);
    };
    TLongCommand command(this, QStringLiteral("Search"));
    command.SetText(QStringLiteral("Searching ..."));
    try {
        TField *field = table_->FieldByName(lastSearchField_);
        auto matches = [&] {
            return SearchMatches(field->AsString(), lastSearchText_, lastSearchCriteria_,
                                 lastSearchCaseSensitive_);
        };
        if (table_->FilterEval() == skeServer) {
            // Field types as the dataset gives them, so that its filter joins as it was set.
            TFilterExpr builder(0, SkerryFilterFieldTypes());
            const bool contains = table_->ServerHasWireAddition(skwaFilterContains);
            if (TExprNode *condition =
                    SearchCondition(builder, *field, StoredType(*field), lastSearchText_,
                                    lastSearchCriteria_, lastSearchCaseSensitive_, contains)) {
                // A server that refuses the condition leaves its filter as it was: the walk
                // then judges every record the window shows itself.
                overriding =
                    table_->OverrideServerFilter(
                        builder.GetFilterData(table_->JoinServerFilter(builder, condition)),
                        static_cast<std::int32_t>(kFilterTimeoutMs)) == 0;
            }
        }
        // Searching again after a search from the top moves on from its hit.
        const std::int32_t direction =
            again && lastSearchDirection_ == 2 ? 1 : lastSearchDirection_;
        // From the top, a walk that only the window judges reads the whole range.
        BeginReading(direction == 2 && !overriding ? RecordsToRead() : 0);
        // The record a walk starts on is examined but never the hit (but from the top).
        bool first = direction != 2;
        if (direction == 0) {
            while (!table_->Bof() && !hit) {
                hit = !std::exchange(first, false) && matches();
                if (!hit) {
                    table_->Prior();
                    WalkStep();
                    command.CheckStep();
                }
            }
        } else if (direction == 1 || direction == 2) {
            if (direction == 2)
                table_->First();
            while (!table_->Eof() && !hit) {
                hit = !std::exchange(first, false) && matches();
                if (!hit) {
                    table_->Next();
                    WalkStep();
                    command.CheckStep();
                }
            }
        }
        if (hit && overriding) {
            // The records around the hit, as the window's own filter shows them.
            TBookmark found = table_->GetBookmark();
            endOverride();
            table_->GotoBookmark(found);
            table_->FreeBookmark(found);
        }
        if (!hit) {
            endOverride();
            MessageDlg(QStringLiteral("Value \"") + QStringFromAnsi(lastSearchText_) +
                           QStringLiteral("\" not found in field ") +
                           QStringFromAnsi(lastSearchField_),
                       mtWarning, {mbOK}, 0);
            if (window.isNull())
                return false;
        }
    } catch (const EAbort &) {
        // Cancelled: back where the search started, without a word.
        const bool cancelled = command.Stopped();
        hit = false;
        try {
            finish();
        } catch (...) {
            if (!cancelled)
                throw;
        }
        if (!cancelled)
            throw;
        return true;
    } catch (...) {
        try {
            finish();
        } catch (...) {
            // The search's own failure is the one to report.
        }
        throw;
    }
    finish();
    return true;
}

// ---- Search and replace, replace ----

void TFrmQVATable::MISearchAndReplaceClick()
{
    RunReplace(true);
}

void TFrmQVATable::MIReplaceClick()
{
    RunReplace(false);
}

// One search-and-replace or replace run: its dialog, what the user asked in it, and where the
// run stands. The dialog lives on the heap under the window: a lost connection answered No
// while it or one of the run's message boxes is up releases the window, the dialog goes with it
// and the run stops at once (WindowGone), touching nothing of the window any more.
struct TFrmQVATable::ReplaceRun {
    ReplaceRun(TFrmQVATable *window, bool searchToo) : search(searchToo)
    {
        if (search) {
            FrmQVASearchReplace = &*searchDialog.emplace(window);
            takeControls(*FrmQVASearchReplace);
        } else {
            FrmQVAReplace = &*replaceDialog.emplace(window);
            takeControls(*FrmQVAReplace);
        }
    }
    ~ReplaceRun()
    {
        FrmQVASearchReplace = nullptr;
        FrmQVAReplace = nullptr;
    }
    ReplaceRun(const ReplaceRun &) = delete;
    ReplaceRun &operator=(const ReplaceRun &) = delete;

    // True (and remembered) once the dialog, and so the window, went.
    bool Gone()
    {
        windowGone = windowGone || (search ? !searchDialog->Alive() : !replaceDialog->Alive());
        return windowGone;
    }

    const bool search;
    std::optional<TModalBox<TFrmQVASearchReplace>> searchDialog;
    std::optional<TModalBox<TFrmQVAReplace>> replaceDialog;
    // The controls both dialogs have.
    TQVAFieldDialog *dialog = nullptr;
    QComboBox *fieldList = nullptr;
    QCheckBox *promptReplace = nullptr;
    QCheckBox *promptAtEnd = nullptr;
    TRadioGroup *directionGroup = nullptr;

    // What the user asked.
    std::string searchText;
    std::int32_t criteria = 0;
    bool caseSensitive = false;
    std::string replacement;
    std::int32_t direction = 0;

    // Where the run stands.
    TskBaseDatabase *database = nullptr;
    TField *field = nullptr;
    TBookmark start;
    bool inTransaction = false;
    std::uint32_t counter = 0;
    bool cancelled = false;
    bool windowGone = false;
    // The long command while the run reads or writes on its own; none while a question of the
    // user's paces it (each question has its own Cancel, and the window messages, a lost
    // connection's among them, are served while it is up).
    std::optional<TLongCommand> command;

private:
    template <class Form> void takeControls(Form &form)
    {
        dialog = &form;
        fieldList = form.ComboBoxField();
        promptReplace = form.CheckBoxPromptReplace();
        promptAtEnd = form.CheckBoxPromptAtEnd();
        directionGroup = form.RadioGroupDirection();
    }
};

void TFrmQVATable::RunReplace(bool search)
{
    // The user's own pending edit is posted now: inside the run's transaction a rollback would
    // take it along.
    table_->CheckBrowseMode();
    ReplaceRun run(this, search);
    run.database = table_->Database();
    table_->DisableControls();
    // Collecting the hits reads the whole table and replacing writes each hit: a long command
    // under the dialog's title, from the dialog's OK to the last replacement. Its Cancel rolls
    // the run back as the questions' Cancel does.
    std::optional<TLongCommand> &command = run.command;
    try {
        if (AskReplace(run)) {
            command.emplace(this, run.dialog->windowTitle());
            StartReplace(run);
            const bool answered = ReplaceHits(run, CollectReplaceHits(run));
            // The closing question and message are the user's, not the command's.
            command.reset();
            if (answered)
                FinishReplace(run);
        }
    } catch (const EAbort &) {
        const bool cancelled = command.has_value() && command->Stopped();
        command.reset();
        if (run.inTransaction) {
            try {
                RollBackReplace(run);
            } catch (...) {
                EndReplace();
                throw;
            }
        }
        EndReplace();
        if (!cancelled)
            throw;
        return;
    } catch (...) {
        command.reset();
        if (run.inTransaction) {
            try {
                RollBackReplace(run);
            } catch (...) {
                // The run's own failure is the one to report.
            }
        }
        EndReplace();
        throw;
    }
    if (!run.windowGone)
        EndReplace();
}

bool TFrmQVATable::AskReplace(ReplaceRun &run)
{
    FillFieldList(run.fieldList, true);
    if (!run.search)
        (*run.replaceDialog)->ComboBoxFieldChange();
    const TModalResult result = ShowModal(*run.dialog);
    if (run.Gone() || result != mrOk)
        return false;
    run.field = table_->FieldByName(TQVAFieldDialog::FieldItemName(run.fieldList));
    QString replacement;
    if (run.search) {
        TFrmQVASearchReplace &form = **run.searchDialog;
        // Search and replacement texts the field's code page cannot hold are refused before
        // anything changes.
        run.searchText = FieldTextToAnsi(form.EditSearchString()->text(), *run.field);
        run.criteria = form.RadioGroupCriteria()->ItemIndex();
        run.caseSensitive = form.CheckBoxCaseSensitive()->isChecked();
        replacement = form.EditReplaceString()->text();
    } else {
        replacement = (*run.replaceDialog)->EditReplaceString()->text();
    }
    run.replacement = FieldTextToAnsi(replacement, *run.field);
    run.direction = run.directionGroup->ItemIndex();
    return true;
}

void TFrmQVATable::StartReplace(ReplaceRun &run)
{
    run.start = table_->GetBookmark();
    run.database->StartTransaction();
    run.inTransaction = true;
    replacing_ = true;
}

// The records to change are collected before the first change: a changed value may move its
// record in the index, or out of the range or the filter, and the walk would then skip records
// or come to one twice.
std::vector<TBookmark> TFrmQVATable::CollectReplaceHits(const ReplaceRun &run)
{
    auto matches = [&] {
        return !run.search || SearchMatches(run.field->AsString(), run.searchText, run.criteria,
                                            run.caseSensitive);
    };
    std::vector<TBookmark> hits;
    if (table_->IsEmpty())
        return hits;
    // Over all records, a walk that only the window judges reads the whole range.
    BeginReading(run.direction == 2 ? RecordsToRead() : 0);
    if (run.direction == 2)
        table_->First();
    if (run.direction == 0) {
        do {
            if (matches())
                hits.push_back(table_->GetBookmark());
            table_->Prior();
            WalkStep();
            CommandStep();
        } while (!table_->Bof());
    } else if (run.direction == 1 || run.direction == 2) {
        do {
            if (matches())
                hits.push_back(table_->GetBookmark());
            table_->Next();
            WalkStep();
            CommandStep();
        } while (!table_->Eof());
    }
    return hits;
}

bool TFrmQVATable::ReplaceHits(ReplaceRun &run, const std::vector<TBookmark> &hits)
{
    for (const TBookmark &hit : hits) {
        table_->GotoBookmark(hit);
        if (run.promptReplace->isChecked()) {
            run.command.reset();
            const TModalResult answer =
                MessageDlg(QStringLiteral("Replace \"") + QStringFromAnsi(run.field->AsString()) +
                               QStringLiteral("\" with \"") + QStringFromAnsi(run.replacement) +
                               QStringLiteral("\" ?"),
                           mtConfirmation, {mbYes, mbNo, mbCancel, mbAll}, 0);
            if (run.Gone())
                return false;
            if (answer == mrCancel) {
                run.cancelled = true;
                break;
            }
            if (answer == mrNo)
                continue;
            if (answer == mrAll) {
                run.promptReplace->setChecked(false);
                run.command.emplace(this, run.dialog->windowTitle());
            }
        }
        try {
            table_->Edit();
            run.field->SetAsString(run.replacement);
            table_->Post();
        } catch (...) {
            if (Editing(table_))
                table_->Cancel();
            throw;
        }
        ++run.counter;
        if (run.command) {
            run.command->SetText(
                QStringLiteral("%1 of %2 records replaced").arg(run.counter).arg(hits.size()));
            run.command->SetPosition(run.counter, static_cast<std::int64_t>(hits.size()));
        }
        CommandStep();
    }
    return true;
}

void TFrmQVATable::FinishReplace(ReplaceRun &run)
{
    if (run.cancelled) {
        RollBackReplace(run);
    } else if (run.counter == 0) {
        MessageDlg(run.search ? QStringLiteral("There were no occurences of \"") +
                                    QStringFromAnsi(run.searchText) + QStringLiteral("\" !")
                              : QStringLiteral("All replacements have been canceled !"),
                   mtInformation, {mbOK}, 0);
        if (run.Gone())
            return;
        RollBackReplace(run);
    } else {
        const bool commit =
            !run.promptAtEnd->isChecked() ||
            MessageDlg(QStringLiteral("Commit all \"") + QString::number(run.counter) +
                           QStringLiteral("\" replacements ?"),
                       mtConfirmation, {mbYes, mbNo}, 0) == mrYes;
        if (run.Gone())
            return;
        if (commit) {
            run.database->Commit();
            run.inTransaction = false;
        } else {
            RollBackReplace(run);
        }
    }
}

void TFrmQVATable::RollBackReplace(ReplaceRun &run)
{
    run.inTransaction = false;
    run.database->Rollback();
    if (!run.start.empty() && table_->BookmarkValid(run.start))
        table_->GotoBookmark(run.start);
    else
        table_->First();
    table_->Refresh();
    table2_->Refresh();
}

void TFrmQVATable::EndReplace()
{
    replacing_ = false;
    table_->EnableControls();
}

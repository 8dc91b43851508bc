// The table window: its layout and components, what happens when its table opens and closes,
// the field view built at run time, and the view commands of the grid's popup.
#include "QVATable.h"

#include <algorithm>
#include <cmath>

#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>

#include "PropertyStuff.h"
#include "QVAFieldCommands.h"
#include "QVAMain.h"
#include "gui/AnsiText.h"
#include "gui/Application.h"
#include "gui/DBCtrls.h"
#include "gui/DBGrids.h"
#include "memtable/MemTable.h"
#include "skdbdset.h"
#include "ui_QVATable.h"

namespace {

// The stored layout is drawn for an 11-pixel font, whose lines are this high.
constexpr double kDesignLineHeight = 14.0;

// A field whose display width exceeds this gets a control stretched to the window's right edge.
constexpr int kWideFieldChars = 30;

TField *CreateStringField(TComponent *owner, TDataSet *table, const char *name, int size)
{
    auto *field = new TStringField(owner);
    field->SetFieldName(name);
    field->SetSize(size);
    field->SetDataSet(table);
    return field;
}

// Runs Action; a failure goes to the default error box.
template <class F> void Guarded(F &&action)
{
    try {
        action();
    } catch (...) {
        HandleException();
    }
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
    setFocusProxy(grid);

    ui_->SpdBtnToggleGrid_Fields->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    connect(ui_->SpdBtnToggleGrid_Fields, &QToolButton::clicked, this,
            [this] { Guarded([this] { MIToggleGrid_FieldsClick(); }); });
    ui_->ScrollBoxFields->viewport()->installEventFilter(this);
    ui_->Notebook->setCurrentIndex(0);

    CreatePopupMenu();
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
        tblFilters_->Append();
        tblFilters_->FieldByName("Field")->SetAsString(field->FieldName());
        tblFilters_->FieldByName("Caption")->SetAsString(field->DisplayLabel());
        tblFilters_->FieldByName("Kind")->SetAsInteger(0);
        tblFilters_->Post();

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
}

void TFrmQVATable::TableAfterClose(TDataSet *)
{
    prevRecValues_.clear();
    curRecValues_.clear();
    Release();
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
    miRecords_->setText(QString::number(table_->RecordCount()) + QStringLiteral(" Records"));
}

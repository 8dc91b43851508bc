// The designer window.
#include "report/ReportDesigner.h"

#include <algorithm>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/AnsiText.h"
#include "gui/Application.h"
#include "gui/Dialogs.h"
#include "report/ReportFile.h"
#include "vcl/DB.h"

namespace {

// Each description is followed by its pattern, with '|' between them. The Open and Save as dialogs
// both use this filter, so both offer the same choices.
const char *const kLayoutFilter = "Report layouts (*.frf)|*.frf|All files (*)|*";

// The kinds of object an editor row applies to.
const std::vector<TfrObjectKind> kEveryKind = {TfrObjectKind::Text, TfrObjectKind::Line,
                                               TfrObjectKind::Rectangle, TfrObjectKind::Picture,
                                               TfrObjectKind::CheckBox};
// Rows tagged with this list are shown only while a text object is selected.
const std::vector<TfrObjectKind> kTextOnly = {TfrObjectKind::Text};

// Spin box for a length from 0 to Max millimetres, in steps of half a millimetre. Keyboard
// tracking is off, so valueChanged (and with it ApplyEditors) fires once when a typed value is
// committed, not on every keystroke.
QDoubleSpinBox *MmBox(QWidget *parent, double max, const char *name)
{
    auto *box = new QDoubleSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setRange(0, max);
    box->setDecimals(2);
    box->setSingleStep(0.5);
    box->setSuffix(QStringLiteral(" mm"));
    box->setKeyboardTracking(false);
    return box;
}

// The colour a button stands for lives in its dynamic "color" property. An invalid QColor means
// none, which only a button made with AllowNone can hold.
QColor ButtonColor(const QPushButton *button)
{
    return button->property("color").value<QColor>();
}

// Stores the colour and shows it as its upper-case name next to a 14 by 14 swatch: pure red reads
// "#FF0000". An invalid colour reads "None" with a transparent swatch.
void ShowColor(QPushButton *button, const QColor &color)
{
    button->setProperty("color", color);
    button->setText(color.isValid() ? color.name().toUpper() : QObject::tr("None"));
    QPixmap swatch(14, 14);
    swatch.fill(color.isValid() ? color : QColor(Qt::transparent));
    button->setIcon(QIcon(swatch));
}

// A band's tree label: its kind's name, two blanks, then its name. A data band that has a dataset
// link gets the link in brackets after that.
QString ItemText(const TfrBand &band)
{
    QString text = QStringLiteral("%1  %2").arg(QString::fromLatin1(BandKindName(band.kind)),
                                                QString::fromStdString(band.name));
    if (IsDataBand(band.kind) && !band.dataSet.empty())
        text += QStringLiteral("  [%1]").arg(QString::fromStdString(band.dataSet));
    return text;
}

// Text objects show their text with runs of whitespace folded to single blanks; other kinds show
// their field. A detail longer than 40 characters keeps its first 38 plus "...": a 50-character
// text shows as 41 characters.
QString ItemText(const TfrObject &object)
{
    QString text = QStringLiteral("%1  %2").arg(QString::fromLatin1(ObjectKindName(object.kind)),
                                                QString::fromStdString(object.name));
    QString detail = object.kind == TfrObjectKind::Text ? object.text.simplified()
                                                        : QString::fromStdString(object.field);
    if (detail.size() > 40)
        detail = detail.left(38) + QStringLiteral("...");
    if (!detail.isEmpty())
        text += QStringLiteral("  \"%1\"").arg(detail);
    return text;
}

// A name for a new item: Prefix and the first number not yet taken.
template <typename Taken> std::string FreeName(const std::string &prefix, Taken taken)
{
    // Counts up from 1 and stops at the first free number, so gaps are reused. With "Text1" and
    // "Text3" taken, prefix "Text" gives "Text2". The loop ends because Taken can hold only
    // finitely many names.
    for (int i = 1;; ++i) {
        std::string name = prefix + std::to_string(i);
        if (!taken(name))
            return name;
    }
}

// Equal length and equal bytes, with letter case ignored through std::toupper. Each char is cast
// to unsigned char first, because toupper requires a value in that range.
bool SameName(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

} // namespace

// Builds the toolbar, the band tree and the three editor pages. It then fills the tree from the
// report's layout and selects the report item, so the window opens on the report-and-page editor.
TfrDesignerForm::TfrDesignerForm(TfrReport &report, QWidget *parent)
    : QDialog(parent), report_(report)
{
    setObjectName(QStringLiteral("frDesignerForm"));
    setSizeGripEnabled(true);
    setWindowFlag(Qt::WindowMaximizeButtonHint);

    auto *toolBar = new QToolBar(this);
    toolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Every toolbar command runs its handler inside try/catch. An exception, such as an invalid
    // name or a failed save, is reported by HandleException instead of leaving the Qt signal.
    auto command = [this, toolBar](const QString &text, const char *name,
                                   std::function<void()> handler,
                                   const QKeySequence &key = QKeySequence()) {
        QAction *action = toolBar->addAction(text);
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcut(key);
        connect(action, &QAction::triggered, this, [handler] {
            try {
                handler();
            } catch (...) {
                HandleException();
            }
        });
        return action;
    };
    command(
        tr("Open..."), "OpenAction", [this] { Open(); }, QKeySequence::Open);
    command(
        tr("Save"), "SaveAction", [this] { Save(); }, QKeySequence::Save);
    command(tr("Save as..."), "SaveAsAction", [this] { SaveAs(); });
    command(
        tr("Preview"), "PreviewAction", [this] { Preview(); }, QKeySequence(Qt::Key_F5));
    toolBar->addSeparator();

    auto *bandMenu = new QMenu(this);
    // One menu entry per band kind, taken by casting 0 .. kBandKindCount-1. This relies on the
    // band kinds being numbered from 0 without gaps.
    for (int i = 0; i < kBandKindCount; ++i) {
        const auto kind = static_cast<TfrBandKind>(i);
        QAction *a = bandMenu->addAction(QString::fromLatin1(BandKindName(kind)));
        connect(a, &QAction::triggered, this, [this, kind] {
            try {
                AddBand(kind);
            } catch (...) {
                HandleException();
            }
        });
    }
    auto *bandButton = new QToolButton(this);
    bandButton->setText(tr("Add band"));
    bandButton->setMenu(bandMenu);
    bandButton->setPopupMode(QToolButton::InstantPopup);
    toolBar->addWidget(bandButton);
    auto *objectMenu = new QMenu(this);
    for (TfrObjectKind kind : {TfrObjectKind::Text, TfrObjectKind::Line, TfrObjectKind::Rectangle,
                               TfrObjectKind::Picture, TfrObjectKind::CheckBox}) {
        QAction *a = objectMenu->addAction(QString::fromLatin1(ObjectKindName(kind)));
        connect(a, &QAction::triggered, this, [this, kind] {
            try {
                AddObject(kind);
            } catch (...) {
                HandleException();
            }
        });
    }
    auto *objectButton = new QToolButton(this);
    objectButton->setText(tr("Add object"));
    objectButton->setMenu(objectMenu);
    objectButton->setPopupMode(QToolButton::InstantPopup);
    toolBar->addWidget(objectButton);
    command(tr("Delete"), "DeleteAction", [this] { DeleteSelected(); });
    command(tr("Move up"), "MoveUpAction", [this] { MoveSelected(-1); });
    command(tr("Move down"), "MoveDownAction", [this] { MoveSelected(1); });
    toolBar->addSeparator();
    // Close goes through reject, which this class overrides so that unsaved changes are offered
    // for saving first.
    QAction *close = toolBar->addAction(tr("Close"));
    close->setObjectName(QStringLiteral("CloseAction"));
    connect(close, &QAction::triggered, this, &QDialog::reject);

    tree_ = new QTreeWidget(this);
    tree_->setObjectName(QStringLiteral("BandTree"));
    tree_->setHeaderLabel(tr("Bands and objects"));
    tree_->setMinimumWidth(300);
    // Ignored while loading_ is set, because FillTree and Select move the current item themselves
    // and must not re-enter Select. A top-level item holds its band index in UserRole (-1 for the
    // report item); an object is found by its position under its band.
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *item) {
        if (loading_ || !item)
            return;
        QTreeWidgetItem *parent = item->parent();
        if (!parent)
            Select(item->data(0, Qt::UserRole).toInt());
        else
            Select(parent->data(0, Qt::UserRole).toInt(), parent->indexOfChild(item));
    });

    // The page order matters: 0 is the report page, 1 the band page and 2 the object page.
    // LoadEditors switches pages by these numbers and reaches the object form through
    // pages_->widget(2).
    pages_ = new QStackedWidget(this);
    BuildEditors();
    auto *scroll = new QScrollArea(this);
    scroll->setWidget(pages_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);

    auto *splitter = new QSplitter(this);
    splitter->addWidget(tree_);
    splitter->addWidget(scroll);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 3);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(toolBar);
    layout->addWidget(splitter, 1);

    resize(1000, 700);
    FillTree();
    Select(-1);
    UpdateTitle();
}

void TfrDesignerForm::BuildEditors()
{
    pages_->addWidget(BuildReportPage());
    pages_->addWidget(BuildBandPage());
    pages_->addWidget(BuildObjectPage());
}

// Makes a user's commit in any editor call ApplyEditors. The loading_ guard stops the values
// LoadEditors puts in from being written back. Line edits apply on editingFinished, spin boxes on
// each committed value, check boxes on toggle, and plain-text edits on every change.
void TfrDesignerForm::ConnectEditor(QWidget *w)
{
    auto apply = [this] {
        if (!loading_) {
            try {
                ApplyEditors();
            } catch (...) {
                HandleException();
            }
        }
    };
    if (auto *e = qobject_cast<QLineEdit *>(w))
        connect(e, &QLineEdit::editingFinished, this, apply);
    else if (auto *s = qobject_cast<QDoubleSpinBox *>(w))
        connect(s, &QDoubleSpinBox::valueChanged, this, apply);
    else if (auto *c = qobject_cast<QCheckBox *>(w))
        connect(c, &QCheckBox::toggled, this, apply);
    else if (auto *b = qobject_cast<QComboBox *>(w)) {
        // An editable combo box also applies when its typed text is finished, since activated
        // fires only when an item is picked from the list.
        connect(b, &QComboBox::activated, this, apply);
        if (b->isEditable())
            connect(b->lineEdit(), &QLineEdit::editingFinished, this, apply);
    } else if (auto *t = qobject_cast<QPlainTextEdit *>(w))
        connect(t, &QPlainTextEdit::textChanged, this, apply);
}

// Picks a colour for a button. With AllowNone a small menu comes first: "None" clears the colour,
// and dismissing the menu changes nothing. The colour dialog starts at the current colour, or at
// white when there is none, and applies only if accepted.
QPushButton *TfrDesignerForm::ColorButton(const char *name, bool allowNone)
{
    auto *button = new QPushButton(this);
    button->setObjectName(QString::fromLatin1(name));
    connect(button, &QPushButton::clicked, this, [this, button, allowNone] {
        QColor color = ButtonColor(button);
        if (allowNone) {
            QMenu menu;
            QAction *choose = menu.addAction(tr("Choose colour..."));
            QAction *none = menu.addAction(tr("None"));
            QAction *chosen = menu.exec(button->mapToGlobal(QPoint(0, button->height())));
            if (chosen == none) {
                ShowColor(button, QColor());
                ApplyEditors();
                return;
            }
            if (chosen != choose)
                return;
        }
        TColorDialog dialog;
        dialog.SetColor(color.isValid() ? color : QColor(Qt::white));
        if (dialog.Execute(this)) {
            ShowColor(button, dialog.Color());
            ApplyEditors();
        }
    });
    return button;
}

QWidget *TfrDesignerForm::BuildReportPage()
{
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    title_ = new QLineEdit(page);
    title_->setObjectName(QStringLiteral("Title"));
    form->addRow(tr("Report &title"), title_);
    paper_ = new QComboBox(page);
    paper_->setObjectName(QStringLiteral("Paper"));
    // Five paper kinds, one per enum value in order, so a combo index equals its TfrPaper value.
    // LoadEditors and ApplyEditors convert between the two by a plain cast.
    for (int i = 0; i < 5; ++i)
        paper_->addItem(QString::fromLatin1(PaperName(static_cast<TfrPaper>(i))), i);
    form->addRow(tr("&Paper"), paper_);
    orientation_ = new QComboBox(page);
    orientation_->setObjectName(QStringLiteral("Orientation"));
    orientation_->addItems({tr("Portrait"), tr("Landscape")});
    form->addRow(tr("&Orientation"), orientation_);
    // Margins are kept in the order left, top, right, bottom. LoadEditors and ApplyEditors index
    // margins_ in that same order.
    const char *marginNames[4] = {"MarginLeft", "MarginTop", "MarginRight", "MarginBottom"};
    const QString marginLabels[4] = {tr("Left margin"), tr("Top margin"), tr("Right margin"),
                                     tr("Bottom margin")};
    for (int i = 0; i < 4; ++i) {
        margins_[i] = MmBox(page, 100, marginNames[i]);
        form->addRow(marginLabels[i], margins_[i]);
    }
    for (QWidget *w : {static_cast<QWidget *>(title_), static_cast<QWidget *>(paper_),
                       static_cast<QWidget *>(orientation_)})
        ConnectEditor(w);
    for (QDoubleSpinBox *m : margins_)
        ConnectEditor(m);
    return page;
}

QWidget *TfrDesignerForm::BuildBandPage()
{
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    kindLabel_ = new QLabel(page);
    form->addRow(tr("Kind"), kindLabel_);
    bandName_ = new QLineEdit(page);
    bandName_->setObjectName(QStringLiteral("Name"));
    form->addRow(tr("&Name"), bandName_);
    // A band may be as high as the largest page side.
    bandHeight_ = MmBox(page, kMaxPageSide, "Height");
    form->addRow(tr("&Height"), bandHeight_);
    bandDataSet_ = new QComboBox(page);
    bandDataSet_->setObjectName(QStringLiteral("DataSet"));
    // Editable, so a link name that is not in the list can still be typed.
    bandDataSet_->setEditable(true);
    form->addRow(tr("&Dataset link"), bandDataSet_);
    repeatHeader_ = new QCheckBox(tr("Print again at the top of each page"), page);
    repeatHeader_->setObjectName(QStringLiteral("RepeatHeader"));
    form->addRow(tr("Header"), repeatHeader_);
    newPage_ = new QCheckBox(tr("Each record after the first on a new page"), page);
    newPage_->setObjectName(QStringLiteral("NewPage"));
    form->addRow(tr("Records"), newPage_);
    for (QWidget *w : std::initializer_list<QWidget *>{bandName_, bandHeight_, bandDataSet_,
                                                       repeatHeader_, newPage_})
        ConnectEditor(w);
    return page;
}

QWidget *TfrDesignerForm::BuildObjectPage()
{
    auto *page = new QWidget;
    auto *form = new QFormLayout(page);
    AddPlacementRows(page, form);
    AddTextRows(page, form);
    AddFrameAndLineRows(page, form);
    AddPictureRows(page, form);
    return page;
}

// Remembers which object kinds the row belongs to, so LoadEditors can hide it for other kinds. It
// connects no signal, which suits container rows whose own check boxes are connected one by one.
void TfrDesignerForm::AddKindRow(QFormLayout *form, const QString &label, QWidget *w,
                                 std::vector<TfrObjectKind> kinds)
{
    form->addRow(label, w);
    kindRows_.push_back({w, std::move(kinds)});
}

// A kind-specific row whose widget is itself an editor, so it also gets connected to ApplyEditors.
void TfrDesignerForm::AddEditorRow(QFormLayout *form, const QString &label, QWidget *w,
                                   std::vector<TfrObjectKind> kinds)
{
    AddKindRow(form, label, w, std::move(kinds));
    ConnectEditor(w);
}

void TfrDesignerForm::AddPlacementRows(QWidget *page, QFormLayout *form)
{
    objectName_ = new QLineEdit(page);
    objectName_->setObjectName(QStringLiteral("ObjectName"));
    AddEditorRow(form, tr("&Name"), objectName_, kEveryKind);
    const char *geometryNames[4] = {"X", "Y", "Width", "Height"};
    const QString geometryLabels[4] = {tr("Left"), tr("Top"), tr("Width"), tr("Height")};
    for (int i = 0; i < 4; ++i) {
        geometry_[i] = MmBox(page, kMaxPageSide, geometryNames[i]);
        // Renamed with an "Object" prefix (for example "ObjectHeight"), so that Editor's lookup by
        // name does not find the band page's "Height" box instead.
        geometry_[i]->setObjectName(QStringLiteral("Object") + geometryNames[i]);
        AddEditorRow(form, geometryLabels[i], geometry_[i], kEveryKind);
    }
    stretch_ = new QCheckBox(tr("Grows with its band"), page);
    stretch_->setObjectName(QStringLiteral("Stretch"));
    AddEditorRow(form, tr("Stretch"), stretch_, kEveryKind);
}

void TfrDesignerForm::AddTextRows(QWidget *page, QFormLayout *form)
{
    text_ = new QPlainTextEdit(page);
    text_->setObjectName(QStringLiteral("Text"));
    text_->setMaximumHeight(110);
    AddEditorRow(form, tr("&Text"), text_, kTextOnly);

    auto *choosers = new QWidget(page);
    auto *chooserLayout = new QHBoxLayout(choosers);
    chooserLayout->setContentsMargins(0, 0, 0, 0);
    fieldChooser_ = new QComboBox(choosers);
    fieldChooser_->setObjectName(QStringLiteral("FieldChooser"));
    variableChooser_ = new QComboBox(choosers);
    variableChooser_->setObjectName(QStringLiteral("VariableChooser"));
    chooserLayout->addWidget(fieldChooser_, 3);
    chooserLayout->addWidget(variableChooser_, 2);
    choosers->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    AddKindRow(form, tr("Insert"), choosers, kTextOnly);
    // Item 0 is a prompt. Choosing any other item inserts it as a bracketed expression into the
    // text. The chooser then goes back to the prompt, so the same item can be chosen again.
    connect(fieldChooser_, &QComboBox::activated, this, [this](int index) {
        if (index > 0)
            InsertExpression(fieldChooser_->itemText(index));
        fieldChooser_->setCurrentIndex(0);
    });
    connect(variableChooser_, &QComboBox::activated, this, [this](int index) {
        if (index > 0)
            InsertExpression(variableChooser_->itemText(index));
        variableChooser_->setCurrentIndex(0);
    });

    // The family as the layout names it (a name the machine substitutes stays that name).
    fontFamily_ = new QComboBox(page);
    fontFamily_->setObjectName(QStringLiteral("Font"));
    fontFamily_->setEditable(true);
    // The installed families are offered, but the box stays editable, so any family name can be
    // kept.
    fontFamily_->addItems(QFontDatabase::families());
    AddEditorRow(form, tr("&Font"), fontFamily_, kTextOnly);
    fontSize_ = new QDoubleSpinBox(page);
    fontSize_->setObjectName(QStringLiteral("FontSize"));
    fontSize_->setRange(1, kMaxFontSize);
    fontSize_->setDecimals(2);
    fontSize_->setSuffix(QStringLiteral(" pt"));
    fontSize_->setKeyboardTracking(false);
    AddEditorRow(form, tr("Size"), fontSize_, kTextOnly);
    auto *styles = new QWidget(page);
    auto *styleLayout = new QHBoxLayout(styles);
    styleLayout->setContentsMargins(0, 0, 0, 0);
    bold_ = new QCheckBox(tr("Bold"), styles);
    bold_->setObjectName(QStringLiteral("Bold"));
    italic_ = new QCheckBox(tr("Italic"), styles);
    italic_->setObjectName(QStringLiteral("Italic"));
    underline_ = new QCheckBox(tr("Underline"), styles);
    underline_->setObjectName(QStringLiteral("Underline"));
    // The style row's container is not an editor itself, so each check box is connected on its
    // own.
    for (QCheckBox *c : {bold_, italic_, underline_}) {
        styleLayout->addWidget(c);
        ConnectEditor(c);
    }
    styles->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    AddKindRow(form, tr("Style"), styles, kTextOnly);
    fontColor_ = ColorButton("FontColor", false);
    AddEditorRow(form, tr("Text colour"), fontColor_, kTextOnly);
    hAlign_ = new QComboBox(page);
    hAlign_->setObjectName(QStringLiteral("Align"));
    hAlign_->addItems({tr("Left"), tr("Centre"), tr("Right")});
    AddEditorRow(form, tr("&Alignment"), hAlign_, kTextOnly);
    vAlign_ = new QComboBox(page);
    vAlign_->setObjectName(QStringLiteral("VAlign"));
    vAlign_->addItems({tr("Top"), tr("Centre"), tr("Bottom")});
    AddEditorRow(form, tr("Vertical"), vAlign_, kTextOnly);
    wordWrap_ = new QCheckBox(tr("Break long lines at words"), page);
    wordWrap_->setObjectName(QStringLiteral("WordWrap"));
    AddEditorRow(form, tr("Word wrap"), wordWrap_, kTextOnly);
}

void TfrDesignerForm::AddFrameAndLineRows(QWidget *page, QFormLayout *form)
{
    // Frame sides, frame width and frame colour apply to text and picture objects only.
    const std::vector<TfrObjectKind> framed = {TfrObjectKind::Text, TfrObjectKind::Picture};
    auto *frame = new QWidget(page);
    auto *frameLayout = new QHBoxLayout(frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    const QString sideNames[4] = {tr("Left"), tr("Top"), tr("Right"), tr("Bottom")};
    const char *sideObjects[4] = {"FrameLeft", "FrameTop", "FrameRight", "FrameBottom"};
    for (int i = 0; i < 4; ++i) {
        frameSides_[i] = new QCheckBox(sideNames[i], frame);
        frameSides_[i]->setObjectName(QString::fromLatin1(sideObjects[i]));
        frameLayout->addWidget(frameSides_[i]);
        ConnectEditor(frameSides_[i]);
    }
    frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    AddKindRow(form, tr("Frame"), frame, framed);
    frameWidth_ = MmBox(page, kMaxLineWidth, "FrameWidth");
    AddEditorRow(form, tr("Frame width"), frameWidth_, framed);
    frameColor_ = ColorButton("FrameColor", false);
    AddEditorRow(form, tr("Frame colour"), frameColor_, framed);
    fill_ = ColorButton("Fill", true);
    // The only colour editor for objects that allows none: a text or rectangle can be left
    // unfilled.
    AddEditorRow(form, tr("Fill"), fill_, {TfrObjectKind::Text, TfrObjectKind::Rectangle});
    lineWidth_ = MmBox(page, kMaxLineWidth, "LineWidth");
    AddEditorRow(form, tr("Line width"), lineWidth_,
                 {TfrObjectKind::Line, TfrObjectKind::Rectangle});
    lineColor_ = ColorButton("LineColor", false);
    AddEditorRow(form, tr("Line colour"), lineColor_,
                 {TfrObjectKind::Line, TfrObjectKind::Rectangle, TfrObjectKind::CheckBox});
    lineStyle_ = new QComboBox(page);
    lineStyle_->setObjectName(QStringLiteral("LineStyle"));
    lineStyle_->addItems({tr("Solid"), tr("Dashes"), tr("Dots")});
    AddEditorRow(form, tr("Line style"), lineStyle_, {TfrObjectKind::Line});
    radius_ = MmBox(page, kMaxPageSide, "Radius");
    AddEditorRow(form, tr("Corner radius"), radius_, {TfrObjectKind::Rectangle});
}

void TfrDesignerForm::AddPictureRows(QWidget *page, QFormLayout *form)
{
    field_ = new QComboBox(page);
    field_->setObjectName(QStringLiteral("Field"));
    field_->setEditable(true);
    AddEditorRow(form, tr("F&ield"), field_, {TfrObjectKind::Picture, TfrObjectKind::CheckBox});
    fit_ = new QComboBox(page);
    fit_->setObjectName(QStringLiteral("Fit"));
    fit_->addItems({tr("Keep its proportions"), tr("Fill the box"), tr("Natural size, centred")});
    AddEditorRow(form, tr("Picture"), fit_, {TfrObjectKind::Picture});
}

// Finds an editor among this window's descendants by its object name.
QWidget *TfrDesignerForm::Editor(const QString &name) const
{
    return findChild<QWidget *>(name);
}

// Every field each data link offers, in the form Link."Field": link Orders with field Date gives
// Orders."Date". Field names come from the dataset's fields when it has any, and from its field
// definitions otherwise. Links without a dataset are skipped.
QStringList TfrDesignerForm::FieldChoices() const
{
    QStringList choices;
    for (TfrDBDataSet *link : report_.DataLinks()) {
        const QString linkName = QString::fromStdString(link->Name());
        TDataSet *ds = link->DataSet();
        if (!ds)
            continue;
        std::vector<std::string> names;
        if (ds->FieldCount() > 0)
            names = ds->GetFieldNames();
        else
            for (std::int32_t i = 0; i < ds->FieldDefs().Count(); ++i)
                names.push_back(ds->FieldDefs()[i]->Name());
        for (const std::string &name : names)
            choices << QStringLiteral("%1.\"%2\"").arg(linkName, QStringFromAnsi(name));
    }
    return choices;
}

// The report's own variables come first, then the built-in names PAGE#, TOTALPAGES, DATE, TIME and
// LINE#.
QStringList TfrDesignerForm::VariableChoices() const
{
    QStringList choices;
    for (const std::string &name : report_.VariableNames)
        choices << QString::fromStdString(name);
    choices << QStringLiteral("PAGE#") << QStringLiteral("TOTALPAGES") << QStringLiteral("DATE")
            << QStringLiteral("TIME") << QStringLiteral("LINE#");
    return choices;
}

// Rebuilds the whole tree from the layout. Top-level item 0 is the report; item b+1 is band b,
// holding b in UserRole, with its objects as children in layout order. Data bands are shown in
// bold. loading_ keeps the rebuild from triggering Select, and callers select again afterwards.
void TfrDesignerForm::FillTree()
{
    loading_ = true;
    tree_->clear();
    auto *reportItem = new QTreeWidgetItem(tree_, {tr("Report and page")});
    reportItem->setData(0, Qt::UserRole, -1);
    const std::vector<TfrBand> &bands = report_.Layout().bands;
    for (std::size_t b = 0; b < bands.size(); ++b) {
        auto *item = new QTreeWidgetItem(tree_, {ItemText(bands[b])});
        item->setData(0, Qt::UserRole, static_cast<int>(b));
        QFont bold = item->font(0);
        bold.setBold(IsDataBand(bands[b].kind));
        item->setFont(0, bold);
        for (const TfrObject &object : bands[b].objects)
            new QTreeWidgetItem(item, {ItemText(object)});
        item->setExpanded(true);
    }
    loading_ = false;
}

// Updates only the labels of the selected band and object after an edit, without rebuilding the
// tree, so the current item and the expanded state stay as they are.
void TfrDesignerForm::RefreshItem()
{
    if (band_ < 0)
        return;
    QTreeWidgetItem *bandItem = tree_->topLevelItem(band_ + 1);
    if (!bandItem)
        return;
    bandItem->setText(0, ItemText(*CurrentBand()));
    if (object_ >= 0 && bandItem->child(object_))
        bandItem->child(object_)->setText(0, ItemText(*CurrentObject()));
}

// Null when band_ is -1 (the report is selected) or lies beyond the layout's bands.
TfrBand *TfrDesignerForm::CurrentBand()
{
    std::vector<TfrBand> &bands = report_.Layout().bands;
    return band_ >= 0 && band_ < static_cast<int>(bands.size())
               ? &bands[static_cast<std::size_t>(band_)]
               : nullptr;
}

TfrObject *TfrDesignerForm::CurrentObject()
{
    TfrBand *band = CurrentBand();
    return band && object_ >= 0 && object_ < static_cast<int>(band->objects.size())
               ? &band->objects[static_cast<std::size_t>(object_)]
               : nullptr;
}

// Out-of-range indices fall back. A band that does not exist selects the report; an object that
// does not exist selects its band. The tree's current item is set with loading_ on, so the signal
// does not call Select again.
void TfrDesignerForm::Select(int band, int object)
{
    band_ = band;
    object_ = object;
    if (!CurrentBand())
        band_ = object_ = -1;
    else if (object_ >= 0 && !CurrentObject())
        object_ = -1;
    loading_ = true;
    QTreeWidgetItem *item = tree_->topLevelItem(band_ + 1);
    if (item && object_ >= 0)
        item = item->child(object_);
    tree_->setCurrentItem(item);
    loading_ = false;
    LoadEditors();
}

// Fills the editor page for the selection from the model, with loading_ set so that none of the
// editors' signals writes back. Band 0 or later with no object shows the band page; an object
// shows the object page.
void TfrDesignerForm::LoadEditors()
{
    loading_ = true;
    const TfrLayout &layout = report_.Layout();
    if (band_ < 0) {
        pages_->setCurrentIndex(0);
        title_->setText(layout.title);
        paper_->setCurrentIndex(static_cast<int>(layout.page.paper));
        orientation_->setCurrentIndex(layout.page.landscape ? 1 : 0);
        const double m[4] = {layout.page.marginLeft, layout.page.marginTop, layout.page.marginRight,
                             layout.page.marginBottom};
        for (int i = 0; i < 4; ++i)
            margins_[i]->setValue(m[i]);
    } else if (object_ < 0) {
        const TfrBand &band = *CurrentBand();
        pages_->setCurrentIndex(1);
        kindLabel_->setText(QString::fromLatin1(BandKindName(band.kind)));
        bandName_->setText(QString::fromStdString(band.name));
        bandHeight_->setValue(band.height);
        bandDataSet_->clear();
        bandDataSet_->addItem(QString());
        for (TfrDBDataSet *link : report_.DataLinks())
            bandDataSet_->addItem(QString::fromStdString(link->Name()));
        bandDataSet_->setCurrentText(QString::fromStdString(band.dataSet));
        // A dataset link and one page per record mean something only for data bands; "repeat at
        // the top of each page" only for header bands. The other editors are shown but disabled.
        bandDataSet_->setEnabled(IsDataBand(band.kind));
        newPage_->setEnabled(IsDataBand(band.kind));
        newPage_->setChecked(band.newPage);
        repeatHeader_->setEnabled(IsHeaderBand(band.kind));
        repeatHeader_->setChecked(band.repeatHeader);
    } else {
        const TfrObject &o = *CurrentObject();
        pages_->setCurrentIndex(2);
        // Shows each kind-specific row only when the selected object's kind is in that row's list.
        auto *form = static_cast<QFormLayout *>(pages_->widget(2)->layout());
        for (const auto &[widget, kinds] : kindRows_)
            form->setRowVisible(widget,
                                std::find(kinds.begin(), kinds.end(), o.kind) != kinds.end());
        objectName_->setText(QString::fromStdString(o.name));
        const double g[4] = {o.x, o.y, o.width, o.height};
        for (int i = 0; i < 4; ++i)
            geometry_[i]->setValue(g[i]);
        stretch_->setChecked(o.stretch);
        // The text is replaced only when it differs, so reloading the same text does not reset the
        // edit's cursor and undo history.
        if (text_->toPlainText() != o.text)
            text_->setPlainText(o.text);
        // The choosers and the field list are rebuilt on every object load, because links and
        // fields may have changed since the last one.
        fieldChooser_->clear();
        fieldChooser_->addItem(tr("Field..."));
        const QStringList fields = FieldChoices();
        for (const QString &f : fields)
            fieldChooser_->addItem(f);
        variableChooser_->clear();
        variableChooser_->addItem(tr("Variable..."));
        variableChooser_->addItems(VariableChoices());
        fontFamily_->setCurrentText(QString::fromStdString(o.font.family));
        fontSize_->setValue(o.font.size);
        bold_->setChecked(o.font.bold);
        italic_->setChecked(o.font.italic);
        underline_->setChecked(o.font.underline);
        ShowColor(fontColor_, o.font.color);
        hAlign_->setCurrentIndex(static_cast<int>(o.hAlign));
        vAlign_->setCurrentIndex(static_cast<int>(o.vAlign));
        wordWrap_->setChecked(o.wordWrap);
        // The frame is a bit set; one check box per side, in the order left, top, right, bottom.
        const std::uint8_t sides[4] = {fsLeft, fsTop, fsRight, fsBottom};
        for (int i = 0; i < 4; ++i)
            frameSides_[i]->setChecked(o.frame & sides[i]);
        frameWidth_->setValue(o.frameWidth);
        ShowColor(frameColor_, o.frameColor);
        ShowColor(fill_, o.fill);
        lineWidth_->setValue(o.lineWidth);
        ShowColor(lineColor_, o.lineColor);
        lineStyle_->setCurrentIndex(static_cast<int>(o.lineStyle));
        radius_->setValue(o.radius);
        field_->clear();
        field_->addItems(fields);
        field_->setCurrentText(QString::fromStdString(o.field));
        fit_->setCurrentIndex(static_cast<int>(o.fit));
    }
    loading_ = false;
}

// Writes every editor of the current page back to the model, not only the one that changed. A
// rejected name is put back into its editor and raises EReportError before anything else is
// written, so the other values of that call are not applied. Afterwards the tree labels are
// refreshed and the layout is marked modified.
void TfrDesignerForm::ApplyEditors()
{
    TfrLayout &layout = report_.Layout();
    if (band_ < 0) {
        layout.title = title_->text();
        layout.page.paper = static_cast<TfrPaper>(paper_->currentIndex());
        layout.page.landscape = orientation_->currentIndex() == 1;
        layout.page.marginLeft = margins_[0]->value();
        layout.page.marginTop = margins_[1]->value();
        layout.page.marginRight = margins_[2]->value();
        layout.page.marginBottom = margins_[3]->value();
    } else if (object_ < 0) {
        TfrBand &band = *CurrentBand();
        const std::string name = bandName_->text().trimmed().toStdString();
        if (name != band.name) {
            // A name the layout cannot take is put back, so the model stays valid.
            bool taken = false;
            // Band names must be unique across the whole layout, ignoring letter case. The band's
            // own entry is skipped by address.
            for (const TfrBand &other : layout.bands)
                taken = taken || (&other != &band && SameName(other.name, name));
            if (!IsValidIdent(name) || taken) {
                bandName_->setText(QString::fromStdString(band.name));
                throw EReportError("A band name must be an identifier that no other band has: " +
                                   name);
            }
            band.name = name;
        }
        band.height = bandHeight_->value();
        band.dataSet = bandDataSet_->currentText().trimmed().toStdString();
        band.newPage = newPage_->isChecked();
        band.repeatHeader = repeatHeader_->isChecked();
    } else {
        TfrBand &band = *CurrentBand();
        TfrObject &o = *CurrentObject();
        const std::string name = objectName_->text().trimmed().toStdString();
        if (name != o.name) {
            bool taken = false;
            // Object names need to be unique only within their own band.
            for (const TfrObject &other : band.objects)
                taken = taken || (&other != &o && SameName(other.name, name));
            if (!IsValidIdent(name) || taken) {
                objectName_->setText(QString::fromStdString(o.name));
                throw EReportError(
                    "An object name must be an identifier that no other object of its band "
                    "has: " +
                    name);
            }
            o.name = name;
        }
        o.x = geometry_[0]->value();
        o.y = geometry_[1]->value();
        o.width = geometry_[2]->value();
        o.height = geometry_[3]->value();
        o.stretch = stretch_->isChecked();
        // Only a text object takes the text, and only pictures and check boxes take the field.
        // Every other property is written whatever the kind, from hidden editors that LoadEditors
        // filled from this same object.
        if (o.kind == TfrObjectKind::Text)
            o.text = text_->toPlainText();
        o.font.family = fontFamily_->currentText().trimmed().toStdString();
        // An empty family falls back to the default TfrFont family.
        if (o.font.family.empty())
            o.font.family = TfrFont().family;
        o.font.size = fontSize_->value();
        o.font.bold = bold_->isChecked();
        o.font.italic = italic_->isChecked();
        o.font.underline = underline_->isChecked();
        o.font.color = ButtonColor(fontColor_);
        o.hAlign = static_cast<TfrHAlign>(hAlign_->currentIndex());
        o.vAlign = static_cast<TfrVAlign>(vAlign_->currentIndex());
        o.wordWrap = wordWrap_->isChecked();
        const std::uint8_t sides[4] = {fsLeft, fsTop, fsRight, fsBottom};
        o.frame = 0;
        for (int i = 0; i < 4; ++i)
            if (frameSides_[i]->isChecked())
                o.frame |= sides[i];
        o.frameWidth = frameWidth_->value();
        o.frameColor = ButtonColor(frameColor_);
        o.fill = ButtonColor(fill_);
        o.lineWidth = lineWidth_->value();
        o.lineColor = ButtonColor(lineColor_);
        o.lineStyle = static_cast<TfrLineStyle>(lineStyle_->currentIndex());
        o.radius = radius_->value();
        if (o.kind == TfrObjectKind::Picture || o.kind == TfrObjectKind::CheckBox)
            o.field = field_->currentText().trimmed().toStdString();
        o.fit = static_cast<TfrPictureFit>(fit_->currentIndex());
    }
    RefreshItem();
    SetModified(true);
}

// Does nothing unless a text object is selected. The insertion changes the text edit, and its
// textChanged signal writes the new text to the object through ApplyEditors.
void TfrDesignerForm::InsertExpression(const QString &expression)
{
    if (!CurrentObject() || CurrentObject()->kind != TfrObjectKind::Text)
        return;
    text_->insertPlainText(QStringLiteral("[%1]").arg(expression));
    text_->setFocus();
}

// A new band gets the first free "<kind name>n" name and a height of 6 mm for a data band or 10 mm
// for any other. It then becomes the selection.
void TfrDesignerForm::AddBand(TfrBandKind kind)
{
    TfrLayout &layout = report_.Layout();
    TfrBand band;
    band.kind = kind;
    band.height = IsDataBand(kind) ? 6 : 10;
    band.name = FreeName(BandKindName(kind), [&layout](const std::string &name) {
        return std::any_of(layout.bands.begin(), layout.bands.end(),
                           [&name](const TfrBand &b) { return SameName(b.name, name); });
    });
    // After the selected band, so a detail lands under its master; at the end otherwise.
    const std::size_t at = band_ >= 0 ? static_cast<std::size_t>(band_) + 1 : layout.bands.size();
    layout.bands.insert(layout.bands.begin() + static_cast<std::ptrdiff_t>(at), band);
    FillTree();
    Select(static_cast<int>(at));
    SetModified(true);
}

// The new object goes at the end of the selected band and becomes the selection. It is 4 mm wide
// for a check box, 50 mm for a line and 40 mm for the rest. Its height is 0 for a line and
// otherwise 5 mm, or less in a lower band: a 3 mm band gives 3.
void TfrDesignerForm::AddObject(TfrObjectKind kind)
{
    TfrBand *band = CurrentBand();
    if (!band)
        throw EReportError("Choose the band the object goes on first");
    TfrObject object;
    object.kind = kind;
    object.name = FreeName(ObjectKindName(kind), [band](const std::string &name) {
        return std::any_of(band->objects.begin(), band->objects.end(),
                           [&name](const TfrObject &o) { return SameName(o.name, name); });
    });
    object.width = kind == TfrObjectKind::CheckBox ? 4 : kind == TfrObjectKind::Line ? 50 : 40;
    object.height = kind == TfrObjectKind::Line ? 0 : std::min(5.0, band->height);
    if (kind == TfrObjectKind::Text)
        object.text = QStringLiteral("Text");
    if (kind == TfrObjectKind::Picture || kind == TfrObjectKind::CheckBox) {
        const QStringList fields = FieldChoices();
        // Pictures and check boxes start bound to the first field on offer, or to a placeholder
        // when no link offers any.
        object.field = fields.isEmpty() ? std::string("Link.\"Field\"") : fields[0].toStdString();
    }
    band->objects.push_back(object);
    const int bandIndex = band_;
    FillTree();
    Select(bandIndex, static_cast<int>(band->objects.size()) - 1);
    SetModified(true);
}

// Does nothing when only the report is selected. After deleting an object, its band is selected.
// After deleting a band, the band before it is selected, or the report when the first band was
// deleted.
void TfrDesignerForm::DeleteSelected()
{
    TfrLayout &layout = report_.Layout();
    if (TfrBand *band = CurrentBand()) {
        if (object_ >= 0)
            band->objects.erase(band->objects.begin() + object_);
        else
            layout.bands.erase(layout.bands.begin() + band_);
        const int bandIndex = object_ >= 0 ? band_ : band_ - 1;
        FillTree();
        Select(bandIndex);
        SetModified(true);
    }
}

// Swaps the selected object or band with its neighbour and keeps it selected. At either end
// nothing moves and the layout is not marked modified.
void TfrDesignerForm::MoveSelected(int by)
{
    TfrBand *band = CurrentBand();
    if (!band)
        return;
    if (object_ >= 0) {
        const int to = object_ + by;
        if (to < 0 || to >= static_cast<int>(band->objects.size()))
            return;
        std::swap(band->objects[static_cast<std::size_t>(object_)],
                  band->objects[static_cast<std::size_t>(to)]);
        const int bandIndex = band_;
        FillTree();
        Select(bandIndex, to);
    } else {
        std::vector<TfrBand> &bands = report_.Layout().bands;
        const int to = band_ + by;
        if (to < 0 || to >= static_cast<int>(bands.size()))
            return;
        std::swap(bands[static_cast<std::size_t>(band_)], bands[static_cast<std::size_t>(to)]);
        FillTree();
        Select(to);
    }
    SetModified(true);
}

// Asks about unsaved changes first. If loading fails, the report's last error is shown and the
// tree is left unrefreshed. A successful load opens on the report page, unmodified.
void TfrDesignerForm::Open()
{
    if (!ConfirmDiscard())
        return;
    TOpenDialog dialog;
    dialog.SetTitle(tr("Open report layout"));
    dialog.SetFilter(QString::fromLatin1(kLayoutFilter));
    dialog.SetDefaultExt(QStringLiteral("frf"));
    dialog.SetOptions({ofFileMustExist, ofPathMustExist});
    if (!report_.FileName().isEmpty())
        dialog.SetFileName(report_.FileName());
    if (!dialog.Execute(this))
        return;
    if (!report_.LoadFromFile(dialog.FileName())) {
        MessageDlg(tr("Unable to load report !") + "\n\n" + report_.LastError(), mtError, {mbOK},
                   0);
        return;
    }
    FillTree();
    Select(-1);
    SetModified(false);
}

// A layout without a file name goes through Save as. The result is false only when that dialog is
// cancelled, and ConfirmDiscard passes it on to keep the window open.
bool TfrDesignerForm::Save()
{
    if (report_.FileName().isEmpty())
        return SaveAs();
    report_.SaveToFile(report_.FileName());
    SetModified(false);
    return true;
}

bool TfrDesignerForm::SaveAs()
{
    TSaveDialog dialog;
    dialog.SetTitle(tr("Save report layout"));
    dialog.SetFilter(QString::fromLatin1(kLayoutFilter));
    dialog.SetDefaultExt(QStringLiteral("frf"));
    dialog.SetOptions({ofOverwritePrompt, ofPathMustExist});
    dialog.SetFileName(report_.FileName());
    if (!dialog.Execute(this))
        return false;
    report_.SaveToFile(dialog.FileName());
    SetModified(false);
    return true;
}

// The layout is validated before preparing, so a problem in it is raised before any pages are
// produced.
void TfrDesignerForm::Preview()
{
    ValidateLayout(report_.Layout());
    report_.PrepareReport();
    report_.ShowPreparedReport();
}

void TfrDesignerForm::SetModified(bool value)
{
    modified_ = value;
    UpdateTitle();
}

// Shows the file name after its last '/' ("reports/orders.frf" shows "orders.frf"), followed by "
// *" while there are unsaved changes.
void TfrDesignerForm::UpdateTitle()
{
    const QString file = report_.FileName().isEmpty()
                             ? tr("(new layout)")
                             : report_.FileName().section(QLatin1Char('/'), -1);
    setWindowTitle(tr("Report designer - %1%2").arg(file, modified_ ? QStringLiteral(" *") : ""));
}

// True when the window may go: nothing is unsaved, the user chose No, or chose Yes and the save
// went through. Cancel or closing the message box gives false.
bool TfrDesignerForm::ConfirmDiscard()
{
    if (!modified_)
        return true;
    switch (MessageDlg(tr("The layout has changed. Save the changes?"), mtConfirmation,
                       {mbYes, mbNo, mbCancel}, 0)) {
    case mrYes:
        return Save();
    case mrNo:
        return true;
    default:
        return false;
    }
}

// An exception while saving is reported, and the window stays open because leave remains false.
void TfrDesignerForm::closeEvent(QCloseEvent *event)
{
    bool leave = false;
    try {
        leave = ConfirmDiscard();
    } catch (...) {
        HandleException();
    }
    if (leave)
        event->accept();
    else
        event->ignore();
}

// Escape, the Close action and closing the dialog all pass through here, so each asks about
// unsaved changes before the dialog closes.
void TfrDesignerForm::reject()
{
    bool leave = false;
    try {
        leave = ConfirmDiscard();
    } catch (...) {
        HandleException();
    }
    if (leave)
        QDialog::reject();
}

// Opens the designer modally on this report. The form edits the report's layout in place, so
// changes are already in the report when it closes, saved or not.
void TfrReport::DesignReport()
{
    TfrDesignerForm form(*this);
    ShowModal(form);
}

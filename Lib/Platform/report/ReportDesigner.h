// The report designer: a structured editor of a report's layout. The bands are listed in order
// with their objects under them; the selected item's properties are edited in a form with
// choosers for the dataset links, their fields and the report's variables. The layout is opened
// and saved in the layout file format and can be previewed over the report's data at any time.
#pragma once

#include <vector>

#include <QDialog>

#include "report/ReportEngine.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QLabel;

class TfrDesignerForm : public QDialog {
    Q_OBJECT

public:
    // Edits Report's layout in place.
    explicit TfrDesignerForm(TfrReport &report, QWidget *parent = nullptr);

    QTreeWidget *BandTree() const { return tree_; }
    bool Modified() const { return modified_; }

    // Selection: -1 for the report (page setup); Object -1 for the band itself.
    void Select(int band, int object = -1);
    int SelectedBand() const { return band_; }
    int SelectedObject() const { return object_; }

    // Commands of the tool bar.
    void Open();
    bool Save();
    bool SaveAs();
    void Preview();
    void AddBand(TfrBandKind kind);
    void AddObject(TfrObjectKind kind);
    void DeleteSelected();
    void MoveSelected(int by);

    // The property editors, by name ("Name", "Height", "DataSet", "Text", "X", "Font", ...), for
    // tests and for focusing.
    QWidget *Editor(const QString &name) const;
    // Inserts "[Link."Field"]" or "[Variable]" at the text editor's cursor.
    void InsertExpression(const QString &expression);

    // Closing asks first when the layout has unsaved changes.
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // The three pages of property editors: the report's, a band's and an object's. The object
    // page's rows show for the kinds of object they apply to.
    void BuildEditors();
    QWidget *BuildReportPage();
    QWidget *BuildBandPage();
    QWidget *BuildObjectPage();
    void AddPlacementRows(QWidget *page, QFormLayout *form); // name, position, size, stretch
    void AddTextRows(QWidget *page, QFormLayout *form);      // text, font, alignment, wrap
    void AddFrameAndLineRows(QWidget *page, QFormLayout *form);
    void AddPictureRows(QWidget *page, QFormLayout *form); // the field and its fit
    // A row of the object page for Kinds; an editor row also applies its edits.
    void AddKindRow(QFormLayout *form, const QString &label, QWidget *w,
                    std::vector<TfrObjectKind> kinds);
    void AddEditorRow(QFormLayout *form, const QString &label, QWidget *w,
                      std::vector<TfrObjectKind> kinds);
    // An edit of W is applied to the selected item as soon as it is made.
    void ConnectEditor(QWidget *w);
    // A colour swatch that opens the colour dialog; AllowNone also offers no colour.
    QPushButton *ColorButton(const char *name, bool allowNone);
    void FillTree();
    void RefreshItem();
    void LoadEditors();
    void ApplyEditors();
    // Asks to save unsaved changes; False when the user cancels.
    bool ConfirmDiscard();
    void SetModified(bool value);
    void UpdateTitle();
    TfrObject *CurrentObject();
    TfrBand *CurrentBand();
    QStringList FieldChoices() const;
    QStringList VariableChoices() const;

    TfrReport &report_;
    bool modified_ = false;
    bool loading_ = false;
    int band_ = -1, object_ = -1;

    QTreeWidget *tree_ = nullptr;
    QStackedWidget *pages_ = nullptr;
    QLabel *kindLabel_ = nullptr;
    // Report page.
    QLineEdit *title_ = nullptr;
    QComboBox *paper_ = nullptr;
    QComboBox *orientation_ = nullptr;
    QDoubleSpinBox *margins_[4] = {};
    // Band page.
    QLineEdit *bandName_ = nullptr;
    QDoubleSpinBox *bandHeight_ = nullptr;
    QComboBox *bandDataSet_ = nullptr;
    QCheckBox *repeatHeader_ = nullptr;
    QCheckBox *newPage_ = nullptr;
    // Object page.
    QLineEdit *objectName_ = nullptr;
    QDoubleSpinBox *geometry_[4] = {}; // x, y, width, height
    QCheckBox *stretch_ = nullptr;
    QPlainTextEdit *text_ = nullptr;
    QComboBox *fieldChooser_ = nullptr;
    QComboBox *variableChooser_ = nullptr;
    QComboBox *fontFamily_ = nullptr;
    QDoubleSpinBox *fontSize_ = nullptr;
    QCheckBox *bold_ = nullptr, *italic_ = nullptr, *underline_ = nullptr;
    QPushButton *fontColor_ = nullptr;
    QComboBox *hAlign_ = nullptr, *vAlign_ = nullptr;
    QCheckBox *wordWrap_ = nullptr;
    QCheckBox *frameSides_[4] = {}; // left, top, right, bottom
    QDoubleSpinBox *frameWidth_ = nullptr;
    QPushButton *frameColor_ = nullptr;
    QPushButton *fill_ = nullptr;
    QDoubleSpinBox *lineWidth_ = nullptr;
    QPushButton *lineColor_ = nullptr;
    QComboBox *lineStyle_ = nullptr;
    QDoubleSpinBox *radius_ = nullptr;
    QComboBox *field_ = nullptr;
    QComboBox *fit_ = nullptr;
    std::vector<std::pair<QWidget *, std::vector<TfrObjectKind>>> kindRows_;
};

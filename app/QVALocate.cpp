// The incremental-locate popup.
#include "QVALocate.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QValidator>

#include "gui/Keys.h"
#include "ui_QVALocate.h"

// The one popup: LocateForm creates it when first asked for, and FreeLocateForm deletes it and
// resets this to null, so a later LocateForm builds a fresh one.
TFrmQVALocate *FrmQVALocate = nullptr;

namespace {

// What the user types appears in lower case.
class LowerCase : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString &input, int &) const override
    {
        // Lower-casing in place and always accepting means every typed or pasted edit is stored
        // lower-case.
        input = input.toLower();
        return Acceptable;
    }
};

} // namespace

TFrmQVALocate::TFrmQVALocate(QWidget *parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint),
      ui_(std::make_unique<Ui::TFrmQVALocate>())
{
    ui_->setupUi(this);
    // The panel in the colour of an active window's caption.
    QPalette palette = ui_->PanelLocate->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Active, QPalette::Highlight));
    ui_->PanelLocate->setPalette(palette);
    ui_->PanelLocate->setLineWidth(1);
    // Parented to the edit, so the validator is deleted with it.
    ui_->EditLocate->setValidator(new LowerCase(ui_->EditLocate));
    // Key presses reach eventFilter before the edit handles them, so Esc can be consumed there.
    ui_->EditLocate->installEventFilter(this);
    connect(ui_->EditLocate, &QLineEdit::textChanged, this, [this] {
        // A copy: the handler may hide the popup, which removes it.
        if (auto change = EditLocateOnChange)
            change(ui_->EditLocate);
    });
    adjustSize();
}

TFrmQVALocate::~TFrmQVALocate() = default;

QFrame *TFrmQVALocate::PanelLocate() const
{
    return ui_->PanelLocate;
}

QLineEdit *TFrmQVALocate::EditLocate() const
{
    return ui_->EditLocate;
}

void TFrmQVALocate::SetLocateText(const QString &text)
{
    // QLineEdit does not run its validator on setText, so the text is lowered here.
    ui_->EditLocate->setText(text.toLower());
}

void TFrmQVALocate::FormDeactivate()
{
    hide();
}

void TFrmQVALocate::FormHide()
{
    // The opener stops hearing of changes once the popup hides, even if the edit changes later.
    EditLocateOnChange = nullptr;
}

bool TFrmQVALocate::EditLocateKeyPress(int key)
{
    // Other keys return false, and eventFilter passes them on to the edit.
    if (key != VK_ESCAPE)
        return false;
    hide();
    return true;
}

void TFrmQVALocate::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    FormHide();
}

bool TFrmQVALocate::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui_->EditLocate && event->type() == QEvent::KeyPress &&
        EditLocateKeyPress(VirtualKeyOf(*static_cast<QKeyEvent *>(event))))
        return true;
    return QWidget::eventFilter(watched, event);
}

TFrmQVALocate &LocateForm()
{
    if (FrmQVALocate == nullptr)
        FrmQVALocate = new TFrmQVALocate;
    return *FrmQVALocate;
}

void FreeLocateForm()
{
    // Deleting null does nothing, so a second call is harmless.
    delete FrmQVALocate;
    FrmQVALocate = nullptr;
}

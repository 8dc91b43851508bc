// The incremental-locate popup: one small borderless window for the whole program. A table
// window opens it over its grid with the first character typed and is told of every change of
// its text until it hides (Esc, or a click elsewhere).
#pragma once

#include <functional>
#include <memory>

#include <QWidget>

class QFrame;
class QLineEdit;

namespace Ui {
class TFrmQVALocate;
}

class TFrmQVALocate : public QWidget {
    Q_OBJECT

public:
    explicit TFrmQVALocate(QWidget *parent = nullptr);
    ~TFrmQVALocate() override;

    QFrame *PanelLocate() const;
    QLineEdit *EditLocate() const;

    // EditLocate's change event: the window that opened the popup; hiding it removes it.
    std::function<void(QLineEdit *sender)> EditLocateOnChange;

    // Typed text shows in lower case, text set from outside too.
    void SetLocateText(const QString &text);

    void FormDeactivate();
    void FormHide();
    // Esc is used up and hides the popup. True when the key was used.
    bool EditLocateKeyPress(int key);

protected:
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::unique_ptr<Ui::TFrmQVALocate> ui_;
};

// The program's one locate popup, made at start-up (or when first asked for without it).
extern TFrmQVALocate *FrmQVALocate;
TFrmQVALocate &LocateForm();
// Destroys the popup (at the end of the program).
void FreeLocateForm();

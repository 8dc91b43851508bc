// The 1:1 picture viewer: a picture field's picture at its own size in a window that fits it
// (or the screen, with scroll bars); any click or character key closes it.
#pragma once

#include <memory>

#include <QDialog>
#include <QString>

class QLabel;
class QScrollArea;
class TPicture;

namespace Ui {
class TFrmQVAImageView;
}

class TFrmQVAImageView : public QDialog {
    Q_OBJECT

public:
    explicit TFrmQVAImageView(QWidget *owner = nullptr);
    ~TFrmQVAImageView() override;

    QLabel *Image() const;
    QScrollArea *ScrollBox() const;
    // Shows Picture at its size (a metafile as its placeholder).
    void SetPicture(const TPicture &picture);
    // Sizes the window to the picture, no larger than the screen's work area, and completes the
    // caption with the field's name.
    void FitTo(const QString &fieldName);

    // A scroll bar shows exactly where the window is smaller than the picture.
    void FormResize();
    // A click or a character key closes the viewer with OK.
    void MouseClick();
    void FormKeyPress(const QString &key);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    std::unique_ptr<Ui::TFrmQVAImageView> ui_;
    QString storedCaption_;
};

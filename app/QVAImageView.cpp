// The 1:1 picture viewer.
#include "QVAImageView.h"

#include <algorithm>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include "gui/Picture.h"
#include "ui_QVAImageView.h"

TFrmQVAImageView::TFrmQVAImageView(QWidget *owner)
    : QDialog(owner), ui_(std::make_unique<Ui::TFrmQVAImageView>())
{
    ui_->setupUi(this);
    // A sizeable tool window with the system menu and maximize button.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // The form's caption is kept so that each FitTo builds the title afresh as storedCaption_ +
    // field name + "]", rather than adding to a previous field's name.
    storedCaption_ = windowTitle();
    // Clicks on the picture and on the space around it close the viewer too.
    ui_->Image->installEventFilter(this);
    // The label and the viewport take mouse releases themselves, so those releases would not reach
    // mouseReleaseEvent without these filters.
    ui_->ScrollBox->viewport()->installEventFilter(this);
}

TFrmQVAImageView::~TFrmQVAImageView() = default;

QLabel *TFrmQVAImageView::Image() const
{
    return ui_->Image;
}

QScrollArea *TFrmQVAImageView::ScrollBox() const
{
    return ui_->ScrollBox;
}

void TFrmQVAImageView::SetPicture(const TPicture &picture)
{
    ui_->Image->setPixmap(QPixmap::fromImage(picture.Image()));
    // The label takes the image's size, so FitTo and FormResize can use the label size as the
    // picture's size.
    ui_->Image->resize(picture.Image().size());
    FormResize();
}

void TFrmQVAImageView::FitTo(const QString &fieldName)
{
    const QSize picture = ui_->Image->size();
    // The frame around the client area, where the window system has made one yet.
    QSize frame(0, 0);
    // Before the native window exists, the frame is counted as zero.
    if (testAttribute(Qt::WA_WState_Created))
        frame = frameGeometry().size() - geometry().size();
    QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    // Without any screen, the work area equals picture plus frame, so the min calls below keep the
    // full size.
    const QSize work = screen ? screen->availableGeometry().size() : picture + frame;
    // Example: a 2000x500 picture, a 16x39 frame and a 1920x1040 work area give an outer size of
    // 1920x539, a client size of 1904x500, and a left edge at the work area's left.
    const QSize outer(std::min(picture.width() + frame.width(), work.width()),
                      std::min(picture.height() + frame.height(), work.height()));
    // resize sets the client size, hence the frame is subtracted.
    resize(outer - frame);
    if (screen != nullptr) {
        QRect area = screen->availableGeometry();
        move(area.left() + (area.width() - outer.width()) / 2,
             area.top() + (area.height() - outer.height()) / 2);
    }
    setWindowTitle(storedCaption_ + fieldName + QLatin1Char(']'));
    // FormResize is called directly, so the scroll bar policies match the new size even when no
    // resize event has arrived yet.
    FormResize();
}

void TFrmQVAImageView::FormResize()
{
    const QSize picture = ui_->Image->size();
    // The whole window size is compared with the picture. In the example above, width 1904 < 2000
    // turns the horizontal bar on, while height 500 is not < 500, so the vertical bar stays off.
    ui_->ScrollBox->setHorizontalScrollBarPolicy(
        width() < picture.width() ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    ui_->ScrollBox->setVerticalScrollBarPolicy(
        height() < picture.height() ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

void TFrmQVAImageView::MouseClick()
{
    done(QDialog::Accepted);
}

void TFrmQVAImageView::FormKeyPress(const QString &key)
{
    if (!key.isEmpty())
        done(QDialog::Accepted);
}

void TFrmQVAImageView::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    FormResize();
}

void TFrmQVAImageView::keyPressEvent(QKeyEvent *event)
{
    // Escape, Enter and Backspace are character keys too.
    QString text = event->text();
    // Escape is given the ESC character when the platform supplies no text for it. Keys without
    // text, such as arrows or modifiers, fall through to QDialog.
    if (text.isEmpty() && event->key() == Qt::Key_Escape)
        text = QStringLiteral("\x1b");
    if (!text.isEmpty()) {
        FormKeyPress(text);
        // Returning here skips QDialog's own Esc and Enter handling, so the viewer closes with
        // Accepted instead of rejecting or pressing a default button.
        return;
    }
    QDialog::keyPressEvent(event);
}

void TFrmQVAImageView::mouseReleaseEvent(QMouseEvent *event)
{
    // Only a left-button release closes the viewer; the base handler still runs for every release.
    if (event->button() == Qt::LeftButton)
        MouseClick();
    QDialog::mouseReleaseEvent(event);
}

bool TFrmQVAImageView::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        MouseClick();
        // Returning true consumes the left release on the label or viewport; every other event
        // goes to the base filter.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// Placing forms over the window they belong to, guarded handlers, server tasks followed to
// their end, and the progress window of long work.
#include "Utility.h"

#include <algorithm>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QRect>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/Application.h"
#include "skclreng.h"
#include "skdb.h"
#include "skdbbase.h"
#include "vcl/DB.h"

namespace {

QPointer<QWidget> mainForm;

// The pause between two status requests of a server task: long enough not to keep the server
// busy answering, short enough for the bar to move smoothly.
constexpr int kTaskPollPauseMs = 25;

// A window's outer rectangle (frame included, as its position is), or its own geometry while
// it has not been made on the screen (and so has no frame yet).
QRect OuterRect(const QWidget *w)
{
    if (w->isWindow() && w->testAttribute(Qt::WA_WState_Created))
        return w->frameGeometry();
    return w->geometry();
}

QWidget *ReferenceControl(QWidget *form)
{
    if (QWidget *parent = form->parentWidget())
        return parent->window();
    QWidget *active = QApplication::activeWindow();
    if (active && active != form)
        return active;
    QWidget *main = mainForm.data();
    if (main && main != form)
        return main;
    return nullptr;
}

} // namespace

void SetApplicationMainForm(QWidget *form)
{
    mainForm = form;
}

QWidget *ApplicationMainForm()
{
    return mainForm.data();
}

void CenterForm(QWidget *form)
{
    if (form == nullptr)
        return;
    try {
        QScreen *screen = QGuiApplication::primaryScreen();
        if (screen == nullptr)
            return;
        const QSize screenSize = screen->geometry().size();
        const QRect outer = OuterRect(form);
        const int width = outer.width();
        const int height = outer.height();
        // Integer halves rounded toward zero, as the reference's own position is.
        int left = screenSize.width() / 2 - width / 2;
        int top = screenSize.height() / 2 - height / 2;
        if (QWidget *ref = ReferenceControl(form)) {
            const QRect r = OuterRect(ref);
            left = r.left() + r.width() / 2 - width / 2;
            top = r.top() + r.height() / 2 - height / 2;
        }
        if (left < 0)
            left = 0;
        else if (left + width > screenSize.width())
            left = screenSize.width() - width;
        if (top < 0)
            top = 0;
        else if (top + height > screenSize.height())
            top = screenSize.height() - height;
        form->move(left, top);
    } catch (...) {
        // Placement is a courtesy: a form that cannot be placed stays where it is.
    }
}

void CloseAndFree(std::exception_ptr &first, TskDBListItem *item)
{
    if (item == nullptr)
        return;
    RunStep(first, [item] { item->Close(); });
    RunStep(first, [item] { item->Free(); });
}

void CloseAndFree(std::exception_ptr &first, TDataSet *dataSet)
{
    if (dataSet == nullptr)
        return;
    RunStep(first, [dataSet] { dataSet->Close(); });
    RunStep(first, [dataSet] { dataSet->Free(); });
}

void HandleGuardedFailure()
{
    HandleException(std::current_exception());
}

void HandleLoggedInFailure()
{
    try {
        throw;
    } catch (const EskDatabaseError &e) {
        if (e.ErrorCode() == skcConnectionLost)
            return;
        HandleException(std::current_exception());
    } catch (...) {
        HandleException(std::current_exception());
    }
}

void RepaintWindows()
{
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void FollowServerTask(TskSession *session, std::int32_t taskID,
                      const std::function<void(std::uint32_t percent)> &progress)
{
    bool completed = false;
    TskRebuildStatus status;
    Check(session->GetTaskStatus(taskID, completed, status));
    while (!completed) {
        progress(status.PercentDone);
        QEventLoop pause;
        QTimer::singleShot(kTaskPollPauseMs, &pause, &QEventLoop::quit);
        pause.exec(QEventLoop::ExcludeUserInputEvents);
        Check(session->GetTaskStatus(taskID, completed, status));
    }
}

TProgressForm::TProgressForm(QWidget *owner, const QString &caption, const QString &text)
    : QWidget(owner,
              Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowTitle(caption);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);
    layout->setSpacing(0);
    label_ = new QLabel(text, this);
    label_->setObjectName("Label");
    // One pixel taller than the text needs.
    label_->setMinimumHeight(label_->sizeHint().height() + 1);
    layout->addWidget(label_);
    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName("ProgressBar");
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);
    progressBar_->setMinimumWidth(std::max(240, label_->sizeHint().width()));
    layout->addWidget(progressBar_);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TProgressForm::ShowCentred()
{
    adjustSize();
    show();
    CenterForm(this);
    RepaintWindows();
}

void TProgressForm::StepIt()
{
    progressBar_->setValue(std::min(progressBar_->value() + 1, progressBar_->maximum()));
}

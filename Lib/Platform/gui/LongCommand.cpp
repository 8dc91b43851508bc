// A long command on the GUI thread: the event loop served between its requests, the input to its
// window held back, and its progress window with Cancel.
#include "LongCommand.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "Application.h"
#include "Dialogs.h"
#include "MessagePump.h"
#include "WaitCursor.h"
#include "vcl/SysUtils.h"
#include "win/Sync.h"

namespace {

// The event loop runs at least this often while a command steps: well within the tenth of a
// second in which a window must repaint.
constexpr auto kServeEvery = std::chrono::milliseconds(25);
// A command that ends sooner never shows its progress window.
constexpr auto kShowAfter = std::chrono::milliseconds(1000);
// How long a request that waits when the command is cancelled may still take to be answered
// before its wait is given up: an ordinary request is answered well within it.
constexpr auto kCancelGrace = std::chrono::milliseconds(1000);
// The bar counts in these steps: a QProgressBar holds an int.
constexpr int kBarSteps = 1000;

TLongCommand *current = nullptr;
std::vector<std::function<void()>> afterCurrent;

bool IsHeldInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::InputMethod:
    // A control that loses the focus writes what it holds into its field: not in the middle of
    // the command's reading.
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::FocusAboutToChange:
        return true;
    default:
        return false;
    }
}

} // namespace

// =============================================================================================
// The progress window

class TLongCommand::Progress : public QDialog {
public:
    Progress(QWidget *parent, const QString &caption, std::function<void()> cancel)
        : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowCloseButtonHint),
          cancel_(std::move(cancel))
    {
        setObjectName(QStringLiteral("ProgressWindow"));
        setWindowTitle(caption);
        setModal(false);
        label_ = new QLabel(this);
        label_->setObjectName(QStringLiteral("LabelProgress"));
        bar_ = new QProgressBar(this);
        bar_->setObjectName(QStringLiteral("ProgressBar"));
        bar_->setTextVisible(false);
        bar_->setRange(0, 0);
        button_ = new QPushButton(QStringLiteral("Cancel"), this);
        button_->setObjectName(QStringLiteral("BitBtnCancel"));
        button_->setAutoDefault(false);
        connect(button_, &QPushButton::clicked, this, [this] { Cancel(); });
        auto *buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(button_);
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(label_);
        layout->addWidget(bar_);
        layout->addLayout(buttons);
        // Wide enough for the title and a bar that shows movement.
        bar_->setMinimumWidth(std::max(280, fontMetrics().horizontalAdvance(caption) + 120));
    }

    void SetText(const QString &text) { label_->setText(text); }
    void SetPosition(std::int64_t done, std::int64_t total)
    {
        if (total <= 0) {
            bar_->setRange(0, 0);
            return;
        }
        bar_->setRange(0, kBarSteps);
        const std::int64_t clamped = std::clamp<std::int64_t>(done, 0, total);
        bar_->setValue(static_cast<int>(clamped * kBarSteps / total));
    }

    void Cancel()
    {
        if (!button_->isEnabled())
            return;
        button_->setEnabled(false);
        label_->setText(QStringLiteral("Cancelling ..."));
        if (cancel_)
            cancel_();
    }

protected:
    // Esc and the window's close box cancel too; the window stays until the command has ended.
    void reject() override { Cancel(); }
    void closeEvent(QCloseEvent *event) override
    {
        event->ignore();
        Cancel();
    }

private:
    std::function<void()> cancel_;
    QLabel *label_;
    QProgressBar *bar_;
    QPushButton *button_;
};

// =============================================================================================
// The input held back from the command's window

class TLongCommand::InputHold : public QObject {
public:
    explicit InputHold(TLongCommand &command) : command_(command)
    {
        if (qApp != nullptr)
            qApp->installEventFilter(this);
    }
    ~InputHold() override
    {
        if (qApp != nullptr)
            qApp->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        QWidget *window = command_.window_.data();
        if (window == nullptr)
            return false;
        const QEvent::Type type = event->type();
        if (type == QEvent::Close && watched == window) {
            // Closed once the command has stopped.
            event->ignore();
            command_.closeRequested_ = true;
            command_.Stop();
            return true;
        }
        if (type == QEvent::Shortcut) {
            // A shortcut comes from a key pressed where the focus is.
            QWidget *focus = QApplication::focusWidget();
            return focus != nullptr && Under(window, focus);
        }
        if (!IsHeldInput(type))
            return false;
        if (auto *widget = qobject_cast<QWidget *>(watched))
            return Under(window, widget);
        if (auto *handle = qobject_cast<QWindow *>(watched))
            return handle == window->windowHandle();
        return false;
    }

private:
    // The window itself and its controls; not the other windows it owns (the progress window,
    // the command's own dialogs).
    static bool Under(QWidget *window, QWidget *widget)
    {
        return widget == window || window->isAncestorOf(widget);
    }

    TLongCommand &command_;
};

// =============================================================================================
// The command

TLongCommand::TLongCommand(QWidget *window, const QString &caption)
    : window_(window), caption_(caption), text_(QStringLiteral("Reading records ...")),
      hadWindow_(window != nullptr)
{
    if (current != nullptr)
        Abort();
    started_ = served_ = std::chrono::steady_clock::now();
    hold_ = std::make_unique<InputHold>(*this);
    if (TMessagePump *pump = InstallMessagePump())
        pump->Hold();
    // Only the command's window is busy: the others take their user's input meanwhile.
    if (ScreenCursor() == crHourGlass) {
        hourglass_ = true;
        SetScreenCursor(crDefault);
    }
    if (window != nullptr)
        window->setCursor(Qt::WaitCursor);
    waitWatch_ = std::make_unique<win::ScopedWaitWatch>(
        [this](std::uint32_t waitedMs) { return RequestWaits(waitedMs); });
    current = this;
}

TLongCommand::~TLongCommand()
{
    current = nullptr;
    waitWatch_.reset();
    delete progress_.data();
    hold_.reset();
    if (!window_.isNull())
        window_->unsetCursor();
    if (hourglass_)
        SetScreenCursor(crHourGlass);
    if (TMessagePump *pump = InstallMessagePump())
        pump->Release();
    QObject *context = qApp;
    if (context == nullptr) {
        afterCurrent.clear();
        return;
    }
    if (closeRequested_ && !window_.isNull()) {
        QPointer<QWidget> window = window_;
        QTimer::singleShot(0, context, [window] {
            if (!window.isNull())
                window->close();
        });
    }
    for (std::function<void()> &action : std::exchange(afterCurrent, {}))
        QTimer::singleShot(0, context, [action = std::move(action)] {
            try {
                action();
            } catch (...) {
                HandleException();
            }
        });
}

bool TLongCommand::Step()
{
    if (!stopped_ && window_.isNull() && hadWindow_)
        Stop();
    if (stopped_)
        return false;
    if (std::chrono::steady_clock::now() - served_ >= kServeEvery)
        Serve();
    return !stopped_;
}

void TLongCommand::CheckStep()
{
    if (Step() || std::exchange(aborted_, true))
        return;
    Abort();
}

void TLongCommand::SetText(const QString &text)
{
    text_ = text;
    if (!progress_.isNull() && !stopped_)
        progress_->SetText(text);
}

void TLongCommand::SetPosition(std::int64_t done, std::int64_t total)
{
    done_ = done;
    total_ = total;
    if (!progress_.isNull())
        progress_->SetPosition(done, total);
}

void TLongCommand::Stop()
{
    if (!stopped_)
        stoppedAt_ = std::chrono::steady_clock::now();
    stopped_ = true;
}

bool TLongCommand::RequestWaits(std::uint32_t waitedMs)
{
    const auto now = std::chrono::steady_clock::now();
    if (now - served_ >= kServeEvery)
        Serve();
    // Stopped before this request was made: it is the command's clean-up, waited for as any.
    // Stopped while it waits: it has a moment more to be answered, then it is given up.
    const auto began = now - std::chrono::milliseconds(waitedMs);
    return !stopped_ || stoppedAt_ < began || now - stoppedAt_ < kCancelGrace;
}

QDialog *TLongCommand::ProgressWindow() const
{
    return progress_.data();
}

TLongCommand *TLongCommand::Current()
{
    return current;
}

void TLongCommand::AfterCurrent(std::function<void()> action)
{
    if (current == nullptr) {
        action();
        return;
    }
    afterCurrent.push_back(std::move(action));
}

void TLongCommand::Serve()
{
    // The events served may step a command of their own; they are served once, by the outer.
    if (serving_)
        return;
    serving_ = true;
    if (progress_.isNull() && std::chrono::steady_clock::now() - started_ >= kShowAfter)
        ShowProgress();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    served_ = std::chrono::steady_clock::now();
    serving_ = false;
    if (window_.isNull() && hadWindow_)
        Stop();
}

void TLongCommand::ShowProgress()
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr)
        return;
    progress_ = new Progress(window_.data(), caption_, [this] { Stop(); });
    progress_->SetText(text_);
    progress_->SetPosition(done_, total_);
    progress_->show();
    progress_->raise();
    if (TDialogAnswerer *answerer = DialogAnswerer()) {
        DialogShown shown;
        shown.kind = DialogKind::Progress;
        shown.caption = caption_;
        shown.text = text_;
        shown.form = progress_.data();
        answerer->ProgressAppeared(shown);
    }
}

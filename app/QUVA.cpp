// The program's entry: the Skerry client's units start first, then the application and its
// forms; every window and client object is gone before the units finish.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTreeWidget>

#include "QVALocate.h"
#include "QVAMain.h"
#include "Utility.h"
#include "gui/Application.h"
#include "sk2ui.h"
#include "skunits.h"
#include "vcl/SysUtils.h"

namespace {

// For start-up measurements only: with QUVARO_QUIT_WHEN_SHOWN set, the program ends as soon as
// the main window has painted for the first time.
class QuitWhenShown : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !done_) {
            done_ = true;
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool done_ = false;
};

int RunApplication(int argc, char **argv)
{
    TApplication application(argc, argv);
    SetApplicationTitle(QStringLiteral("Quvaro"));
    InstallSkerryDialogs();

    // The main window becomes the main form; the locate popup the table windows share waits
    // hidden.
    auto frmQVAMain = std::make_unique<TFrmQVAMain>();
    FrmQVAMain = frmQVAMain.get();
    SetApplicationMainForm(frmQVAMain.get());
    LocateForm();

    QuitWhenShown probe;
    if (std::getenv("QUVARO_QUIT_WHEN_SHOWN") != nullptr)
        frmQVAMain->TreeViewTavik()->viewport()->installEventFilter(&probe);

    frmQVAMain->show();
    const int result = application.exec();

    // The main window takes every server chain of its tree with it (each closed while its
    // transport still runs).
    SetApplicationMainForm(nullptr);
    frmQVAMain.reset();
    FreeLocateForm();
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        skInit();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quvaro: cannot start the Skerry client: %s\n", e.what());
        return 1;
    }
    int result = 1;
    try {
        result = RunApplication(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quvaro: %s\n", e.what());
    }
    skFinish();
    return result;
}

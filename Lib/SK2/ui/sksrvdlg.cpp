// The server choice, built in code: a framed bevel holding the label and the list, and OK.
#include "sksrvdlg.h"

#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "gui/Dialogs.h"

namespace {

constexpr int kClientWidth = 432;
constexpr int kClientHeight = 73;

} // namespace

TSKPickServerDlg::TSKPickServerDlg(QWidget *parent)
    // No border icons: a title bar without a close button.
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint)
{
    setWindowTitle(QStringLiteral("Skerry Server Selection"));

    Bevel = new QFrame(this);
    Bevel->setFrameShape(QFrame::Box);
    Bevel->setFrameShadow(QFrame::Sunken);
    LoginToLabel = new QLabel(QStringLiteral("Login to:"), Bevel);
    // Not editable: only the listed servers can be picked.
    CBNames = new QComboBox(Bevel);
    CBNames->setEditable(false);
    LoginToLabel->setBuddy(CBNames);
    auto *bevelLayout = new QHBoxLayout(Bevel);
    bevelLayout->addWidget(LoginToLabel);
    bevelLayout->addWidget(CBNames, 1);

    OKBtn = new QPushButton(QStringLiteral("OK"), this);
    OKBtn->setDefault(true);
    connect(OKBtn, &QPushButton::clicked, this, [this] { done(mrOk); });

    auto *layout = new QHBoxLayout(this);
    layout->addWidget(Bevel, 1);
    layout->addWidget(OKBtn, 0, Qt::AlignBottom);

    setFixedSize(sizeHint().expandedTo(QSize(kClientWidth, kClientHeight)));
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

void TSKPickServerDlg::reject()
{
    done(mrCancel);
}

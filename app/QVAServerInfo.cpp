// The server information window.
#include "QVAServerInfo.h"

#include "gui/Dialogs.h"
#include "ui_QVAServerInfo.h"

TFrmQVAServerInfo::TFrmQVAServerInfo(QWidget *owner)
    : QDialog(owner), ui_(std::make_unique<Ui::TFrmQVAServerInfo>())
{
    ui_->setupUi(this);
    // CustomizeWindowHint shows only the buttons listed here, so the title bar has a maximize and
    // a close button but no minimize button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // Done closes with mrOk, the same result Escape gives through reject.
    connect(ui_->BitBtn1, &QPushButton::clicked, this, [this] { done(mrOk); });
}

TFrmQVAServerInfo::~TFrmQVAServerInfo() = default;

void TFrmQVAServerInfo::reject()
{
    // QDialog's close event also goes through reject, so the title bar's close button returns mrOk
    // as well.
    done(mrOk);
}

// The accessors hand out the form's own widgets for the main window to fill; the dialog keeps
// owning them.
QLabel *TFrmQVAServerInfo::StaticTextServerDef() const
{
    return ui_->StaticTextServerDef;
}

QLabel *TFrmQVAServerInfo::LabelStatus() const
{
    return ui_->LabelStatus;
}

QLabel *TFrmQVAServerInfo::LabelTimeOut() const
{
    return ui_->LabelTimeOut;
}

QLabel *TFrmQVAServerInfo::LabelLoadActiveFailed() const
{
    return ui_->LabelLoadActiveFailed;
}

QLabel *TFrmQVAServerInfo::LabelVersion() const
{
    return ui_->LabelVersion;
}

QListWidget *TFrmQVAServerInfo::ListBoxDatabases() const
{
    return ui_->ListBoxDatabases;
}

QPushButton *TFrmQVAServerInfo::BitBtn1() const
{
    return ui_->BitBtn1;
}

// The protocol information window.
#include "QVAProtocolInfo.h"

#include "gui/Dialogs.h"
#include "ui_QVAProtocolInfo.h"

TFrmQVAProtocolInfo::TFrmQVAProtocolInfo(QWidget *owner)
    : QDialog(owner), ui_(std::make_unique<Ui::TFrmQVAProtocolInfo>())
{
    // The generated form owns every child widget through Qt's parent tree, and setupUi must run
    // before any accessor below hands one out.
    ui_->setupUi(this);
    // CustomizeWindowHint turns off the default decorations, so the title bar shows only what is
    // listed here: system menu, maximize and close.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    // The button and Escape both end the window with mrOk, so the caller sees the same result
    // however it closes.
    connect(ui_->BitBtn1, &QPushButton::clicked, this, [this] { done(mrOk); });
}

TFrmQVAProtocolInfo::~TFrmQVAProtocolInfo() = default;

void TFrmQVAProtocolInfo::reject()
{
    done(mrOk);
}

// The accessors return the form's own widgets; they stay valid only while this dialog exists, and
// the caller fills them.
QLabel *TFrmQVAProtocolInfo::StaticTextProtocolDef() const
{
    return ui_->StaticTextProtocolDef;
}

QLabel *TFrmQVAProtocolInfo::LabelStatus() const
{
    return ui_->LabelStatus;
}

QLabel *TFrmQVAProtocolInfo::LabelSessionCount() const
{
    return ui_->LabelSessionCount;
}

QLabel *TFrmQVAProtocolInfo::LabelPasswordRetries() const
{
    return ui_->LabelPasswordRetries;
}

QLabel *TFrmQVAProtocolInfo::LabelTimeOut() const
{
    return ui_->LabelTimeOut;
}

QLabel *TFrmQVAProtocolInfo::LabelUserName() const
{
    return ui_->LabelUserName;
}

QLabel *TFrmQVAProtocolInfo::LabelVersion() const
{
    return ui_->LabelVersion;
}

QListWidget *TFrmQVAProtocolInfo::ListBoxServers() const
{
    return ui_->ListBoxServers;
}

QPushButton *TFrmQVAProtocolInfo::BitBtn1() const
{
    return ui_->BitBtn1;
}

// The protocol information window: a plain layout that the main window fills with what its
// server-discovery engine knows of one protocol.
#pragma once

#include <memory>

#include <QDialog>

class QLabel;
class QListWidget;
class QPushButton;

namespace Ui {
class TFrmQVAProtocolInfo;
}

class TFrmQVAProtocolInfo : public QDialog {
    Q_OBJECT

public:
    explicit TFrmQVAProtocolInfo(QWidget *owner = nullptr);
    ~TFrmQVAProtocolInfo() override;

    QLabel *StaticTextProtocolDef() const;
    QLabel *LabelStatus() const;
    QLabel *LabelSessionCount() const;
    QLabel *LabelPasswordRetries() const;
    QLabel *LabelTimeOut() const;
    QLabel *LabelUserName() const;
    QLabel *LabelVersion() const;
    QListWidget *ListBoxServers() const;
    QPushButton *BitBtn1() const;

protected:
    // Escape closes the window as Done does.
    void reject() override;

private:
    std::unique_ptr<Ui::TFrmQVAProtocolInfo> ui_;
};

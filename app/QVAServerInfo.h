// The server information window: a plain layout that the main window fills with what a probe
// login of its own finds on one server.
#pragma once

#include <memory>

#include <QDialog>

class QLabel;
class QListWidget;
class QPushButton;

namespace Ui {
class TFrmQVAServerInfo;
}

class TFrmQVAServerInfo : public QDialog {
    Q_OBJECT

public:
    explicit TFrmQVAServerInfo(QWidget *owner = nullptr);
    ~TFrmQVAServerInfo() override;

    QLabel *StaticTextServerDef() const;
    QLabel *LabelStatus() const;
    QLabel *LabelTimeOut() const;
    QLabel *LabelLoadActiveFailed() const;
    QLabel *LabelVersion() const;
    QListWidget *ListBoxDatabases() const;
    QPushButton *BitBtn1() const;

protected:
    // Escape closes the window as Done does.
    void reject() override;

private:
    std::unique_ptr<Ui::TFrmQVAServerInfo> ui_;
};

// The database information window.
#include "QVADatabaseInfo.h"

#include <vector>

#include <QCheckBox>
#include <QListWidget>
#include <QProgressBar>

#include "QVAReportsData.h"
#include "Utility.h"
#include "gui/AnsiText.h"
#include "gui/Dialogs.h"
#include "gui/WaitCursor.h"
#include "skdb.h"
#include "ui_QVADatabaseInfo.h"
#include "vcl/Classes.h"

// Shows how one alias looks through a database of the window's own: FillDatabaseInfo connects that
// database inside the given session, then fills the caption, the table list, the alias path, the
// definition text, the flag check boxes and the version. The database exists from construction,
// where FormCreate gives it a component owner, until the destructor closes it and frees that owner
// while swallowing any error. Each report button builds its own TDMReports, gives it the session's
// log-on and runs it with the protocol, server and alias that FillDatabaseInfo stored. The
// accessors hand out the designer's widgets.
TFrmQVADatabaseInfo::TFrmQVADatabaseInfo(QWidget *owner)
    : QDialog(owner), ui_(std::make_unique<Ui::TFrmQVADatabaseInfo>())
{
    ui_->setupUi(this);
    // Done ends the dialog with mrOk, the same result that reject gives for Escape.
    connect(ui_->BitBtnDone, &QPushButton::clicked, this, [this] { done(mrOk); });
    connect(ui_->BitBtnDBReport, &QPushButton::clicked, this,
            [this] { RunGuarded([this] { BitBtnDBReportClick(); }); });
    connect(ui_->BitBtnDBTableReport, &QPushButton::clicked, this,
            [this] { RunGuarded([this] { BitBtnDBTableReportClick(); }); });
    // The database and its owner are created only after setupUi, so they exist before any caller
    // can reach FillDatabaseInfo.
    FormCreate();
}

TFrmQVADatabaseInfo::~TFrmQVADatabaseInfo()
{
    // The database closes on the server with the window.
    std::exception_ptr ignored;
    // Any failure from the close is caught into a value that is then dropped, so the destructor
    // goes on to free the owner.
    CloseAndFree(ignored, database_);
    database_ = nullptr;
    // The member is cleared before Free runs, so that nothing reached during the free sees a
    // component that is already being destroyed.
    TComponent *components = components_;
    components_ = nullptr;
    try {
        components->Free();
    } catch (...) {
        // Nothing more can be told to a server that refuses the close.
    }
}

void TFrmQVADatabaseInfo::FormCreate()
{
    components_ = new TComponent(nullptr);
    // The database belongs to components_, so freeing components_ in the destructor also disposes
    // of the database.
    database_ = new TskDatabase(components_);
}

void TFrmQVADatabaseInfo::reject()
{
    // Escape gives the same result as Done instead of the dialog's usual rejected result.
    done(mrOk);
}

void TFrmQVADatabaseInfo::FillDatabaseInfo(std::uint8_t protocol, const std::string &server,
                                           const std::string &alias, const std::string &sessionName)
{
    // These four values are kept for the report buttons, which rebuild their own connections from
    // them.
    protocol_ = protocol;
    server_ = server;
    alias_ = alias;
    sessionName_ = sessionName;

    // A caption that already carries a bracketed part gets it replaced.
    QString caption = windowTitle();
    // For example, "Database info [old]" is cut back to "Database info" and becomes "Database info
    // [new]", so opening a second alias does not stack brackets.
    if (const auto bracket = caption.indexOf(QLatin1Char('[')); bracket >= 0)
        caption = caption.left(bracket).trimmed();
    setWindowTitle(caption + QStringLiteral(" [") + QStringFromAnsi(alias) + QStringLiteral("]"));

    database_->SetAliasName(alias);
    database_->SetAutoDatabaseName(true);
    database_->SetSessionName(sessionName);
    // The connection has to be open before the table names, the alias path and the flags below can
    // be read.
    database_->SetConnected(true);

    std::vector<std::string> tables;
    database_->GetTableNames(&tables);
    ui_->ListBoxTables->clear();
    for (const std::string &table : tables)
        ui_->ListBoxTables->addItem(QStringFromAnsi(table));

    // The alias path is looked up through the session the database joined, not through the
    // database itself.
    database_->Session()->GetAliasPath(alias, path_);

    // The text joins the protocol's display name, the server and the alias with backslashes, for
    // example "name\server\alias"; the tooltip shows the whole text when the label is too narrow.
    const QString definition =
        QStringFromAnsi(ProtocolDisplayName(protocol) + "\\" + server + "\\" + alias);
    ui_->StaticTextDBDef->setText(definition);
    ui_->StaticTextDBDef->setToolTip(definition);
    ui_->StaticTextPath->setText(QStringFromAnsi(path_));
    ui_->StaticTextPath->setToolTip(QStringFromAnsi(path_));

    ui_->CheckBoxIsSQLBased->setChecked(database_->IsSQLBased());
    ui_->CheckBoxInTransaction->setChecked(database_->InTransaction());
    ui_->CheckBoxTemporary->setChecked(database_->Temporary());
    ui_->CheckBoxExclusive->setChecked(database_->Exclusive());
    ui_->CheckBoxReadOnly->setChecked(database_->ReadOnly());
    ui_->CheckBoxIsOwned->setChecked(database_->IsOwned());
    ui_->CheckBoxLoadActiveFailed->setChecked(database_->LoadActiveFailed());
    ui_->LabelVersion->setText(QStringFromAnsi(database_->Version()));
}

void TFrmQVADatabaseInfo::BitBtnDBReportClick()
{
    // The report module has no owner, so TComponentPtr holds it and disposes of it when this
    // handler returns.
    TComponentPtr<TDMReports> reports(new TDMReports(nullptr));
    // The report's own connection logs in as the tree did: no second log-on.
    reports->LoginCredentials = SessionLogin(sessionName_);
    TWaitCursor wait;
    reports->DatabaseReport(protocol_, server_, alias_);
}

void TFrmQVADatabaseInfo::BitBtnDBTableReportClick()
{
    if (MessageDlg(
            QStringLiteral("Warning!\rThis is a time consuming process.\r\rProceed anyway ?"),
            mtConfirmation, {mbYes, mbNo}, 0) != mrYes)
        return;
    TComponentPtr<TDMReports> reports(new TDMReports(nullptr));
    reports->LoginCredentials = SessionLogin(sessionName_);
    TWaitCursor wait;
    // Reading every table takes a while: a window shows how far it has got and goes before the
    // preview comes.
    TProgressForm progress(this, QStringLiteral("Database + Table report"),
                           QStringFromAnsi(server_ + "\\" + alias_));
    // The callback runs with the count of tables read so far. The progress window appears at the
    // first call, where done is 0. For example, 3 tables of 12 gives a bar at 25. When there are
    // no tables the bar goes straight to 100, which avoids dividing by zero. Once done reaches
    // total the window hides; until then the other windows are repainted.
    reports->OnTablesRead = [&progress](std::size_t done, std::size_t total) {
        if (done == 0)
            progress.ShowCentred();
        progress.ProgressBar()->setValue(total == 0 ? 100 : static_cast<int>(done * 100 / total));
        if (done >= total)
            progress.hide();
        else
            RepaintWindows();
    };
    reports->DatabaseAndTablesReport(protocol_, server_, alias_);
}

// These accessors return the widgets that setupUi built. They stay owned by the dialog.
QLabel *TFrmQVADatabaseInfo::StaticTextDBDef() const
{
    return ui_->StaticTextDBDef;
}

QLabel *TFrmQVADatabaseInfo::StaticTextPath() const
{
    return ui_->StaticTextPath;
}

QLabel *TFrmQVADatabaseInfo::LabelVersion() const
{
    return ui_->LabelVersion;
}

QListWidget *TFrmQVADatabaseInfo::ListBoxTables() const
{
    return ui_->ListBoxTables;
}

QCheckBox *TFrmQVADatabaseInfo::CheckBoxIsSQLBased() const
{
    return ui_->CheckBoxIsSQLBased;
}

QCheckBox *TFrmQVADatabaseInfo::CheckBoxInTransaction() const
{
    return ui_->CheckBoxInTransaction;
}

QCheckBox *TFrmQVADatabaseInfo::CheckBoxTemporary() const
{
    return ui_->CheckBoxTemporary;
}

QCheckBox *TFrmQVADatabaseInfo::CheckBoxExclusive() const
{
    return ui_->CheckBoxExclusive;
}

QCheckBox *TFrmQVADatabaseInfo::CheckBoxReadOnly() const
{
    return ui_->CheckBoxReadOnly;
}

QCheckBox *TFrmQVADatabaseInfo::CheckBoxIsOwned() const
{
    return ui_->CheckBoxIsOwned;
}

QCheckBox *TFrmQVADatabaseInfo::CheckBoxLoadActiveFailed() const
{
    return ui_->CheckBoxLoadActiveFailed;
}

QPushButton *TFrmQVADatabaseInfo::BitBtnDone() const
{
    return ui_->BitBtnDone;
}

QPushButton *TFrmQVADatabaseInfo::BitBtnDBReport() const
{
    return ui_->BitBtnDBReport;
}

QPushButton *TFrmQVADatabaseInfo::BitBtnDBTableReport() const
{
    return ui_->BitBtnDBTableReport;
}

// The reports data module.
#include "QVAReportsData.h"

#include <QCoreApplication>
#include <QDir>

#include "Utility.h"
#include "gui/AnsiText.h"
#include "gui/Application.h"
#include "gui/Dialogs.h"
#include "gui/WaitCursor.h"
#include "skdb.h"
#include "skdbdset.h"
#include "sklldict.h"

// Report layout file names, each joined to ProgramFolder() by LoadLayout.
const char *const QUVA_iDatabase = "QUVA-iDatabase.frf";
const char *const QUVA_iDBAndTables = "QUVA-iDBAndTables.frf";
const char *const QUVA_iTable = "QUVA-iTable.frf";
const char *const QUVA_Table = "QUVA-Table.frf";

namespace {

// One line per name, as a string list's text has them.
std::string Lines(const std::vector<std::string> &names)
{
    // Every name gets a trailing CRLF, the last one included, so {"A","B"} gives "A\r\nB\r\n" and
    // an empty list gives an empty string. TStringList::SetText splits this back into names.
    std::string text;
    for (const std::string &name : names)
        text += name + "\r\n";
    return text;
}

// Blanks and control characters off both ends.
std::string Trimmed(const std::string &text)
{
    // Every byte up to the space counts as blank. The unsigned cast keeps bytes of 0x80 and above
    // from reading as negative and being stripped. For example, "  Key\t" becomes "Key", and an
    // all-blank text becomes empty.
    std::size_t first = 0, last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ')
        --last;
    return text.substr(first, last - first);
}

// The connection a report reads over: a comms engine, a session and a database of its own,
// owned by the module and freed in the reverse order of their making, also after a failure.
class PrivateConnection {
public:
    PrivateConnection() = default;
    // Connects and logs in as the tree does, with Login first (the user is asked only when
    // the server refuses it); Login then holds what the login was made with. Each object is
    // where the destructor finds it before its step can fail, so a failure frees whatever was
    // made.
    void Open(TComponent *owner, std::uint8_t protocol, const std::string &server,
              const std::string &database, TskLoginCredentials &login)
    {
        // Each object is stored in its member before its Open can fail, so the destructor finds
        // and frees it.
        engine_ = new TskCommsEngine(owner);
        engine_->SetIsDefault(false);
        engine_->SetProtocol(static_cast<TskProtocolType>(protocol));
        engine_->SetAutoClientName(true);
        engine_->SetServerName(server);
        engine_->OfferLogin(login);
        engine_->Open();
        session_ = new TskSession(owner);
        session_->SetIsDefault(false);
        // The chain is held together by names: the session names the engine, the database names
        // the session, and a table names both.
        session_->SetClientName(engine_->CommsEngineName());
        session_->SetAutoSessionName(true);
        session_->Open();
        // The caller's credentials are replaced only when the engine reports non-empty ones;
        // otherwise they are left as passed.
        if (!engine_->LoginCredentials().Empty())
            login = engine_->LoginCredentials();
        database_ = new TskDatabase(owner);
        database_->SetAliasName(database);
        database_->SetSessionName(session_->SessionName());
        database_->SetAutoDatabaseName(true);
        database_->Open();
    }
    ~PrivateConnection()
    {
        std::exception_ptr ignored;
        // A destructor must not throw, so failures here are collected and dropped.
        Release(ignored);
    }
    // A copy would free the same objects twice.
    PrivateConnection(const PrivateConnection &) = delete;
    PrivateConnection &operator=(const PrivateConnection &) = delete;

    TskSession *Session() const { return session_; }
    TskDatabase *Database() const { return database_; }

    // A table of the database, opened over its own cursor; freed before the connection.
    TskTable *OpenTable(TComponent *owner, const std::string &name)
    {
        // table_ holds a single table; each caller in this file opens at most one per connection.
        table_ = new TskTable(owner);
        table_->SetSessionName(session_->SessionName());
        table_->SetDatabaseName(database_->DatabaseName());
        table_->SetTableName(name);
        table_->Open();
        return table_;
    }

    // The normal end: every object freed, then the first failure of the tear-down raised.
    void Close()
    {
        std::exception_ptr first;
        Release(first);
        if (first)
            std::rethrow_exception(first);
    }

private:
    void Release(std::exception_ptr &first)
    {
        // Objects are freed in the reverse order of their making, table first and engine last.
        // Each pointer is cleared so a second Release, such as the destructor after Close, does
        // not reach a freed object.
        CloseAndFree(first, table_);
        table_ = nullptr;
        CloseAndFree(first, database_);
        database_ = nullptr;
        CloseAndFree(first, session_);
        session_ = nullptr;
        CloseAndFree(first, engine_);
        engine_ = nullptr;
    }

    TskCommsEngine *engine_ = nullptr;
    TskSession *session_ = nullptr;
    TskDatabase *database_ = nullptr;
    TskTable *table_ = nullptr;
};

} // namespace

const char *FileTypeText(std::uint8_t type)
{
    // Any type other than index or BLOB reads as "Base".
    return type == skftIndex ? "Index" : type == skftBLOB ? "BLOB" : "Base";
}

std::vector<std::string> IndexFieldNames(const TskDataDictionary &dictionary,
                                         const TskIndexDescriptor &index)
{
    std::vector<std::string> names;
    // The loop is bounded by both the descriptor's count and skMaxKeyFields, so it never reads
    // past the key array; a negative count gives an empty list.
    for (std::int32_t k = 0; k < index.FieldCount && k < skMaxKeyFields; ++k) {
        const std::int32_t number = index.FieldNumbers[static_cast<std::size_t>(k)];
        // An out-of-range field number shows as "?". For example, numbers {2, 99} in a dictionary
        // of 5 fields give {name of field 2, "?"}.
        names.push_back(number >= 0 && number < dictionary.FieldCount()
                            ? dictionary.FieldName(number)
                            : std::string("?"));
    }
    return names;
}

std::string ProtocolDisplayName(std::uint8_t protocol)
{
    static const char *const kNames[] = {"Single user", "TCP/IP", "IPX/SPX", "Registry"};
    // Protocols 0 to 3 index the array, so 1 gives "TCP/IP"; 4 and above give an empty string.
    return protocol < 4 ? kNames[protocol] : std::string();
}

TskLoginCredentials SessionLogin(const std::string &sessionName)
{
    // The result is empty credentials when no session has that name, when it has no client, or
    // when the client is not connected.
    TskSession *session = FindSessionByName(sessionName);
    TskBaseClient *client = session ? session->Client() : nullptr;
    if (client == nullptr || !client->IsConnected())
        return {};
    return client->LoginCredentials();
}

QString ProgramFolder()
{
    // A trailing slash is ensured so a layout file name can be appended directly.
    QString folder = QCoreApplication::applicationDirPath();
    if (!folder.endsWith('/'))
        folder += '/';
    return folder;
}

TDMReports::TDMReports(TComponent *owner) : TComponent(owner)
{
    // There are seven in-memory tables, from protocols down to a table's fields, indexes and
    // files. Each is keyed, opened and linked as detail to the level above, and each is exposed to
    // the report through a dataset link.
    MemProtocols_ = MakeTable("MemProtocols_");
    Field(MemProtocols_, "Protocol", ftString, 20);
    Field(MemProtocols_, "Connected", ftBoolean);
    Field(MemProtocols_, "SessionCount", ftInteger);
    Field(MemProtocols_, "TimeOut", ftInteger);
    Field(MemProtocols_, "ServerVersion", ftString, 20);
    Field(MemProtocols_, "PasswordRetries", ftInteger);
    Field(MemProtocols_, "UserName", ftString, 40);
    Field(MemProtocols_, "NumServers", ftInteger);
    // The memo fields hold one name per line, in the form Lines builds.
    Field(MemProtocols_, "Servers", ftMemo);

    MemServers_ = MakeTable("MemServers_");
    Field(MemServers_, "Protocol", ftString, 20);
    Field(MemServers_, "Server", ftString, 70);
    Field(MemServers_, "Connected", ftBoolean);
    Field(MemServers_, "TimeOut", ftInteger);
    Field(MemServers_, "LoadActiveFailed", ftBoolean);
    Field(MemServers_, "Version", ftString, 20);
    Field(MemServers_, "NumDatabases", ftInteger);
    Field(MemServers_, "Databases", ftMemo);

    MemDatabases_ = MakeTable("MemDatabases_");
    Field(MemDatabases_, "Protocol", ftString, 20);
    Field(MemDatabases_, "Server", ftString, 70);
    Field(MemDatabases_, "Database", ftString, 40);
    Field(MemDatabases_, "RelativePath", ftString, 500);
    for (const char *flag : {"IsSQLBased", "InTransaction", "Temporary", "Exclusive", "ReadOnly",
                             "IsOwned", "LoadActiveFailed"})
        Field(MemDatabases_, flag, ftBoolean);
    Field(MemDatabases_, "Version", ftString, 20);
    Field(MemDatabases_, "NumTables", ftInteger);
    Field(MemDatabases_, "Tables", ftMemo);

    // The four key fields shared by the table level and its three details. They carry the same
    // names as the master's fields so Link can match them.
    auto keys = [this](TkbmMemTable *table) {
        Field(table, "Protocol", ftString, 20);
        Field(table, "Server", ftString, 70);
        Field(table, "Database", ftString, 40);
        Field(table, "Table", ftString, 40);
    };
    MemTables_ = MakeTable("MemTables_");
    keys(MemTables_);
    Field(MemTables_, "BlockSize", ftInteger);
    Field(MemTables_, "LogicalRecLength", ftInteger);
    Field(MemTables_, "EncryptedData", ftBoolean);
    Field(MemTables_, "PhysicalRecLength", ftInteger);
    Field(MemTables_, "Version", ftString, 20);
    Field(MemTables_, "NumFields", ftInteger);
    Field(MemTables_, "NumIndexes", ftInteger);
    Field(MemTables_, "NumFiles", ftInteger);

    MemTableFields_ = MakeTable("MemTableFields_");
    keys(MemTableFields_);
    Field(MemTableFields_, "FieldNum", ftInteger);
    Field(MemTableFields_, "Name", ftString, 40);
    Field(MemTableFields_, "Type", ftString, 20);
    Field(MemTableFields_, "Offset", ftInteger);
    Field(MemTableFields_, "Size", ftInteger);
    Field(MemTableFields_, "Units", ftInteger);
    Field(MemTableFields_, "DecimalPlaces", ftInteger);
    Field(MemTableFields_, "Required", ftBoolean);
    Field(MemTableFields_, "DefValue", ftBoolean);
    Field(MemTableFields_, "Description", ftString, 70);

    MemTableIndexes_ = MakeTable("MemTableIndexes_");
    keys(MemTableIndexes_);
    Field(MemTableIndexes_, "IndexNum", ftInteger);
    Field(MemTableIndexes_, "Name", ftString, 40);
    Field(MemTableIndexes_, "Fields", ftMemo);
    Field(MemTableIndexes_, "File", ftString, 10);
    Field(MemTableIndexes_, "Type", ftString, 20);
    Field(MemTableIndexes_, "Length", ftInteger);
    Field(MemTableIndexes_, "Duplicates", ftBoolean);
    Field(MemTableIndexes_, "Ascending", ftBoolean);
    Field(MemTableIndexes_, "CaseInsensitive", ftBoolean);
    Field(MemTableIndexes_, "Description", ftString, 63);

    MemTableFiles_ = MakeTable("MemTableFiles_");
    keys(MemTableFiles_);
    Field(MemTableFiles_, "FileNum", ftInteger);
    Field(MemTableFiles_, "File", ftString, 10);
    Field(MemTableFiles_, "BlockSize", ftInteger);
    Field(MemTableFiles_, "Type", ftString, 20);
    Field(MemTableFiles_, "Description", ftString, 70);

    // One index per table on its keys (the details add their number), letter case ignored
    // except in the field table's.
    const TIndexOptions ci = ixCaseInsensitive;
    MemProtocols_->IndexDefs().Add("ByKey", "Protocol", ci);
    MemServers_->IndexDefs().Add("ByKey", "Protocol;Server", ci);
    MemDatabases_->IndexDefs().Add("ByKey", "Protocol;Server;Database", ci);
    MemTables_->IndexDefs().Add("ByKey", "Protocol;Server;Database;Table", ci);
    MemTableFields_->IndexDefs().Add("ByKey", "Protocol;Server;Database;Table;FieldNum", 0);
    MemTableIndexes_->IndexDefs().Add("ByKey", "Protocol;Server;Database;Table;IndexNum", ci);
    MemTableFiles_->IndexDefs().Add("ByKey", "Protocol;Server;Database;Table;FileNum", ci);

    auto source = [this](const char *name, TDataSet *dataSet) {
        auto *ds = new TDataSource(this);
        ds->SetName(name);
        ds->SetDataSet(dataSet);
        return ds;
    };
    DscProtocols = source("DscProtocols", MemProtocols_);
    DscServers = source("DscServers", MemServers_);
    DscDatabases = source("DscDatabases", MemDatabases_);
    DscTables = source("DscTables", MemTables_);

    // Each table gets its key index and is opened before the links are set, so a detail shows only
    // the rows matching its master's current key.
    for (TkbmMemTable *table : {MemProtocols_, MemServers_, MemDatabases_, MemTables_,
                                MemTableFields_, MemTableIndexes_, MemTableFiles_}) {
        table->SetIndexName("ByKey");
        table->Open();
    }
    // Each link passes the master's key fields by name. Fields, indexes and files all hang off
    // DscTables.
    Link(MemServers_, DscProtocols, "Protocol");
    Link(MemDatabases_, DscServers, "Protocol;Server");
    Link(MemTables_, DscDatabases, "Protocol;Server;Database");
    Link(MemTableFields_, DscTables, "Protocol;Server;Database;Table");
    Link(MemTableIndexes_, DscTables, "Protocol;Server;Database;Table");
    Link(MemTableFiles_, DscTables, "Protocol;Server;Database;Table");

    auto link = [this](const char *name, TDataSet *dataSet) {
        auto *l = new TfrDBDataSet(this);
        l->SetName(name);
        l->SetDataSet(dataSet);
        return l;
    };
    FRDSProtocols = link("FRDSProtocols", MemProtocols_);
    FRDSServers = link("FRDSServers", MemServers_);
    FRDSDatabases = link("FRDSDatabases", MemDatabases_);
    FRDSTables = link("FRDSTables", MemTables_);
    FRDSTableFields = link("FRDSTableFields", MemTableFields_);
    FRDSTableIndexes = link("FRDSTableIndexes", MemTableIndexes_);
    FRDSTableFiles = link("FRDSTableFiles", MemTableFiles_);
    // This report dataset link is created with no data set.
    FRDSSKTable = link("FRDSSKTable", nullptr);

    frReport1 = new TfrReport(this);
    frReport1->SetName("frReport1");
    frReport1->InitialZoomMode = TfrZoomMode::PageWidth;
    // Every variable the report asks for goes through frReport1GetValue.
    frReport1->OnGetValue = [this](const std::string &name, Variant &value) {
        frReport1GetValue(name, value);
    };
    frReport1->VariableNames = {"ParamSysUser",     "ParamSysUserName", "ParamSysMSNetName",
                                "ParamSysMSDomain", "ParamAppTitle",    "ParamAppPath",
                                "ParamAppVer",      "ParamRepPath",     "ParamRepFile"};
    frPrintTable1 = new TfrPrintTable(this);
    frPrintTable1->SetName("frPrintTable1");
}

TkbmMemTable *TDMReports::MakeTable(const char *name)
{
    // The module owns each table as its component owner.
    auto *table = new TkbmMemTable(this);
    table->SetName(name);
    return table;
}

void TDMReports::Field(TkbmMemTable *table, const char *name, TFieldType type, std::int32_t size)
{
    TField *field = CreateFieldOfType(type, this);
    // The component name joins table and field, as in "MemServers_Server", which keeps shared
    // field names unique within the module; the field name itself stays plain.
    field->SetName(table->Name() + name);
    field->SetFieldName(name);
    // A size of 0 or less leaves the type's own size.
    if (size > 0)
        field->SetSize(size);
    field->SetDataSet(table);
}

void TDMReports::Link(TkbmMemTable *detail, TDataSource *master, const char *fields)
{
    detail->SetMasterSource(master);
    detail->SetMasterFields(fields);
}

void TDMReports::SetDataSourcesEnabled(bool value)
{
    // Only the four master sources are switched; the report's dataset links are left alone.
    for (TDataSource *source : {DscProtocols, DscServers, DscDatabases, DscTables})
        source->SetEnabled(value);
}

void TDMReports::Reopen(std::initializer_list<TkbmMemTable *> tables)
{
    // Closing empties an in-memory table.
    for (TkbmMemTable *table : tables) {
        table->Close();
        table->Open();
    }
}

void TDMReports::frReport1GetValue(const std::string &parName, Variant &parValue)
{
    static const char *const kPlaceholders[] = {
        "ParamSysUser", "ParamSysUserName", "ParamSysMSNetName", "ParamSysMSDomain",
        "ParamAppPath", "ParamAppVer",      "ParamRepPath",      "ParamRepFile"};
    // Only the application title gets a real value, converted to ANSI.
    if (parName == "ParamAppTitle") {
        parValue = Variant(QStringToAnsi(ApplicationTitle()));
        return;
    }
    // Each other listed variable gets its own name as its value, so "ParamRepFile" yields
    // "ParamRepFile". An unlisted name leaves parValue as it was.
    for (const char *name : kPlaceholders)
        if (parName == name) {
            parValue = Variant(parName);
            return;
        }
}

void TDMReports::FillDatabaseRecord(std::uint8_t protocol, const std::string &server,
                                    const std::string &database)
{
    // The connection lives on the stack, so any step that raises frees whatever was made.
    PrivateConnection connection;
    // The module's own LoginCredentials is passed by reference, so a login that succeeded is
    // offered first on the next connection.
    connection.Open(this, protocol, server, database, LoginCredentials);
    std::vector<std::string> tables;
    std::string path;
    // The path is looked up through the session by the database's alias name.
    connection.Session()->GetAliasPath(database, path);
    TskDatabase *db = connection.Database();
    db->GetTableNames(&tables);

    TkbmMemTable *t = MemDatabases_;
    t->Append();
    t->FieldByName("Protocol")->SetAsString(ProtocolDisplayName(protocol));
    t->FieldByName("Server")->SetAsString(server);
    t->FieldByName("Database")->SetAsString(database);
    t->FieldByName("RelativePath")->SetAsString(path);
    t->FieldByName("IsSQLBased")->SetAsBoolean(db->IsSQLBased());
    t->FieldByName("InTransaction")->SetAsBoolean(db->InTransaction());
    t->FieldByName("Temporary")->SetAsBoolean(db->Temporary());
    t->FieldByName("Exclusive")->SetAsBoolean(db->Exclusive());
    t->FieldByName("ReadOnly")->SetAsBoolean(db->ReadOnly());
    t->FieldByName("IsOwned")->SetAsBoolean(db->IsOwned());
    t->FieldByName("LoadActiveFailed")->SetAsBoolean(db->LoadActiveFailed());
    t->FieldByName("Version")->SetAsString(db->Version());
    t->FieldByName("NumTables")->SetAsInteger(static_cast<std::int32_t>(tables.size()));
    // The table names are joined line by line; the report methods split them back to list the
    // tables.
    t->FieldByName("Tables")->SetAsString(Lines(tables));
    t->Post();
    // The tear-down comes after Post, so a failure while closing raises only once the record is
    // stored.
    connection.Close();
}

void TDMReports::FillTableRecords(std::uint8_t protocol, const std::string &server,
                                  const std::string &database, const std::string &table)
{
    PrivateConnection connection;
    connection.Open(this, protocol, server, database, LoginCredentials);
    // Each table gets a connection of its own, opened and closed around its records.
    TskTable *skTable = connection.OpenTable(this, table);
    AppendTableRecords(ProtocolDisplayName(protocol), server, database, table,
                       skTable->Dictionary(), skTable->Version());
    connection.Close();
}

void TDMReports::AppendTableRecords(const std::string &protocolName, const std::string &server,
                                    const std::string &database, const std::string &table,
                                    const TskDataDictionary &d, const std::string &version)
{
    // start appends a row and fills the four key fields; each row still needs its Post.
    auto start = [&](TkbmMemTable *t) {
        t->Append();
        t->FieldByName("Protocol")->SetAsString(protocolName);
        t->FieldByName("Server")->SetAsString(server);
        t->FieldByName("Database")->SetAsString(database);
        t->FieldByName("Table")->SetAsString(table);
    };
    // The setter is chosen by the value's type at compile time. bool is tested before integral
    // because bool is integral. Other integers are cast to 32 bits, and anything else goes through
    // std::string, so "User" is stored as a string.
    auto set = [](TkbmMemTable *t, const char *name, auto value) {
        TField *f = t->FieldByName(name);
        if constexpr (std::is_same_v<decltype(value), bool>)
            f->SetAsBoolean(value);
        else if constexpr (std::is_integral_v<decltype(value)>)
            f->SetAsInteger(static_cast<std::int32_t>(value));
        else
            f->SetAsString(std::string(value));
    };

    TkbmMemTable *t = MemTables_;
    // One row describes the table itself; the fields, indexes and files each get one row apiece
    // below it.
    start(t);
    set(t, "BlockSize", d.BlockSize());
    set(t, "LogicalRecLength", d.LogicalRecordLength());
    set(t, "EncryptedData", d.IsEncrypted());
    set(t, "PhysicalRecLength", d.RecordLength());
    set(t, "Version", version);
    set(t, "NumFields", d.FieldCount());
    set(t, "NumIndexes", d.IndexCount());
    set(t, "NumFiles", d.FileCount());
    t->Post();

    // Field rows are numbered by their position in the dictionary.
    for (std::int32_t i = 0; i < d.FieldCount(); ++i) {
        const TskFieldDescriptor &f = d.Field(i);
        t = MemTableFields_;
        start(t);
        set(t, "FieldNum", i);
        set(t, "Name", f.Name);
        set(t, "Type", FieldTypeDisplayName(f.FieldType));
        set(t, "Offset", f.Offset);
        set(t, "Size", f.Length);
        set(t, "Units", f.Units);
        set(t, "DecimalPlaces", f.Decimals);
        set(t, "Required", f.Required);
        set(t, "DefValue", f.ValidityCheck != nullptr && f.ValidityCheck->HasDefault);
        set(t, "Description", f.Desc);
        t->Post();
    }
    for (std::int32_t i = 0; i < d.IndexCount(); ++i) {
        const TskIndexDescriptor &x = d.Index(i);
        std::string fields;
        // A count of 0 shows "(n/a)", a positive count lists the field names, and a negative
        // count, such as -1, leaves the fields empty.
        if (x.FieldCount == 0) {
            fields = "(n/a)";
        } else if (x.FieldCount > 0) {
            fields = Lines(IndexFieldNames(d, x));
        }
        // IndexNum comes from the descriptor, not the loop position. The file extension is given
        // only when FileNumber is below FileCount, otherwise empty. A FieldCount of -1 reads
        // "User" and every other count, 0 included, reads "Comp".
        t = MemTableIndexes_;
        start(t);
        set(t, "IndexNum", x.Number);
        set(t, "Name", x.Name);
        set(t, "Fields", fields);
        set(t, "File",
            static_cast<std::int32_t>(x.FileNumber) < d.FileCount()
                ? d.FileExt(static_cast<std::int32_t>(x.FileNumber))
                : std::string());
        set(t, "Type", x.FieldCount == -1 ? "User" : "Comp");
        set(t, "Length", x.KeyLength);
        set(t, "Duplicates", x.AllowDups);
        set(t, "Ascending", x.Ascending);
        set(t, "CaseInsensitive", x.CaseInsensitive);
        set(t, "Description", Trimmed(x.Desc));
        t->Post();
    }
    for (std::int32_t i = 0; i < d.FileCount(); ++i) {
        const TskFileDescriptor &f = d.File(i);
        t = MemTableFiles_;
        start(t);
        set(t, "FileNum", i);
        set(t, "File", f.Ext);
        set(t, "BlockSize", f.BlockSize);
        set(t, "Type", FileTypeText(f.FileType));
        set(t, "Description", f.Desc);
        t->Post();
    }
}

bool TDMReports::LoadLayout(const char *layoutName)
{
    // The layout is always looked for beside the executable.
    const QString fileName = ProgramFolder() + QString::fromLatin1(layoutName);
    if (frReport1->LoadFromFile(fileName))
        return true;
    // The hourglass is the caller's, but no one should answer a message under it.
    SetScreenCursor(crDefault);
    ShowMessage(QStringLiteral("Unable to load report !"));
    return false;
}

bool TDMReports::ShowLayout(const char *layoutName)
{
    if (!LoadLayout(layoutName))
        return false;
    // The report is prepared under the caller's hourglass, and the cursor is reset only before the
    // preview opens.
    frReport1->PrepareReport();
    SetScreenCursor(crDefault);
    frReport1->ShowPreparedReport();
    return true;
}

void TDMReports::DatabaseReport(std::uint8_t protocol, const std::string &server,
                                const std::string &database)
{
    // MemTables_ keeps its master, so once DscDatabases is enabled again it shows the tables of
    // the current database row. The tables this report does not use are closed.
    for (TkbmMemTable *t : {MemProtocols_, MemServers_, MemDatabases_, MemTableFields_,
                            MemTableIndexes_, MemTableFiles_})
        t->SetMasterSource(nullptr);
    SetDataSourcesEnabled(false);
    MemProtocols_->Close();
    MemServers_->Close();
    Reopen({MemDatabases_, MemTables_});
    MemTableFields_->Close();
    MemTableIndexes_->Close();
    MemTableFiles_->Close();

    // Only one database row is made, so the table list is read back from the row just posted.
    FillDatabaseRecord(protocol, server, database);
    TStringList names;
    names.SetText(MemDatabases_->FieldByName("Tables")->AsString());
    const std::string protocolName = ProtocolDisplayName(protocol);
    for (std::int32_t i = 0; i < names.Count(); ++i) {
        // This report fills only the key fields of each table row; no table is opened.
        MemTables_->Append();
        MemTables_->FieldByName("Protocol")->SetAsString(protocolName);
        MemTables_->FieldByName("Server")->SetAsString(server);
        MemTables_->FieldByName("Database")->SetAsString(database);
        MemTables_->FieldByName("Table")->SetAsString(names.Strings(i));
        MemTables_->Post();
    }
    // Only the database source is re-enabled, which is enough to filter the table rows.
    DscDatabases->SetEnabled(true);
    MemDatabases_->First();
    MemTables_->First();
    // A layout that fails to load has already been reported to the user, so the result is not
    // checked.
    ShowLayout(QUVA_iDatabase);
}

void TDMReports::DatabaseAndTablesReport(std::uint8_t protocol, const std::string &server,
                                         const std::string &database)
{
    // Only the top three lose their masters. Tables stay under DscDatabases, and fields, indexes
    // and files stay under DscTables, so the report nests all levels.
    for (TkbmMemTable *t : {MemProtocols_, MemServers_, MemDatabases_})
        t->SetMasterSource(nullptr);
    SetDataSourcesEnabled(false);
    MemProtocols_->Close();
    MemServers_->Close();
    Reopen({MemDatabases_, MemTables_, MemTableFields_, MemTableIndexes_, MemTableFiles_});

    FillDatabaseRecord(protocol, server, database);
    TStringList names;
    names.SetText(MemDatabases_->FieldByName("Tables")->AsString());
    const auto total = static_cast<std::size_t>(names.Count());
    // With 3 tables, the callback gets (0,3) before the first and then (1,3), (2,3) and (3,3)
    // after each one is read. An unset callback is skipped.
    if (OnTablesRead)
        OnTablesRead(0, total);
    for (std::int32_t i = 0; i < names.Count(); ++i) {
        // Every table opens and closes its own connection, reusing the login kept from the
        // database record.
        FillTableRecords(protocol, server, database, names.Strings(i));
        if (OnTablesRead)
            OnTablesRead(static_cast<std::size_t>(i) + 1, total);
    }
    DscDatabases->SetEnabled(true);
    DscTables->SetEnabled(true);
    MemDatabases_->First();
    MemTables_->First();
    ShowLayout(QUVA_iDBAndTables);
}

void TDMReports::TableReport(std::uint8_t protocol, const std::string &server,
                             const std::string &database, const std::string &table)
{
    // Only the table level and its details stay open; the details keep DscTables as master.
    for (TkbmMemTable *t : {MemProtocols_, MemServers_, MemDatabases_, MemTables_})
        t->SetMasterSource(nullptr);
    SetDataSourcesEnabled(false);
    MemProtocols_->Close();
    MemServers_->Close();
    MemDatabases_->Close();
    Reopen({MemTables_, MemTableFields_, MemTableIndexes_, MemTableFiles_});

    // The result is one table row plus one row per field, index and file of that table.
    FillTableRecords(protocol, server, database, table);
    DscTables->SetEnabled(true);
    MemTables_->First();
    ShowLayout(QUVA_iTable);
}

// The reports data module: seven linked in-memory tables that describe protocols, servers,
// databases and tables, the report component with one dataset link per table, and the table
// window's printouts. Its three reports read a database or a table from a Skerry server over a
// connection of their own and show a layout from the program's folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "memtable/MemTable.h"
#include "report/PrintTable.h"
#include "report/ReportEngine.h"
#include "skdb.h"
#include "vcl/Classes.h"
#include "vcl/DB.h"

class TskDataDictionary;
struct TskIndexDescriptor;

// The layout files, read from the program's folder.
extern const char *const QUVA_iDatabase;    // "QUVA-iDatabase.frf"
extern const char *const QUVA_iDBAndTables; // "QUVA-iDBAndTables.frf"
extern const char *const QUVA_iTable;       // "QUVA-iTable.frf"
extern const char *const QUVA_Table;        // "QUVA-Table.frf"

// The display name of a protocol number of the tree (0 to 3); empty for another number.
std::string ProtocolDisplayName(std::uint8_t protocol);
// A dictionary file's type as the descriptions show it: "Base", "Index" or "BLOB".
const char *FileTypeText(std::uint8_t type);
// The names of an index's key fields, in key order ("?" for a number outside the fields); none
// for a user-defined key or an index without fields.
std::vector<std::string> IndexFieldNames(const TskDataDictionary &dictionary,
                                         const TskIndexDescriptor &index);
// The program's folder with its trailing separator.
QString ProgramFolder();
// The user name and password the client of the session named SessionName (the tree's session
// of a server) logged in with, while it is logged in; empty otherwise.
TskLoginCredentials SessionLogin(const std::string &sessionName);

class TDMReports : public TComponent {
public:
    explicit TDMReports(TComponent *owner);

    TkbmMemTable *MemProtocols_ = nullptr;
    TkbmMemTable *MemServers_ = nullptr;
    TkbmMemTable *MemDatabases_ = nullptr;
    TkbmMemTable *MemTables_ = nullptr;
    TkbmMemTable *MemTableFields_ = nullptr;
    TkbmMemTable *MemTableIndexes_ = nullptr;
    TkbmMemTable *MemTableFiles_ = nullptr;
    TDataSource *DscProtocols = nullptr;
    TDataSource *DscServers = nullptr;
    TDataSource *DscDatabases = nullptr;
    TDataSource *DscTables = nullptr;

    TfrReport *frReport1 = nullptr;
    TfrDBDataSet *FRDSProtocols = nullptr;
    TfrDBDataSet *FRDSServers = nullptr;
    TfrDBDataSet *FRDSDatabases = nullptr;
    TfrDBDataSet *FRDSTables = nullptr;
    TfrDBDataSet *FRDSTableFields = nullptr;
    TfrDBDataSet *FRDSTableIndexes = nullptr;
    TfrDBDataSet *FRDSTableFiles = nullptr;
    // Without a dataset until the table window points it at its table.
    TfrDBDataSet *FRDSSKTable = nullptr;
    TfrPrintTable *frPrintTable1 = nullptr;

    // Server is the server node's text, Database the alias, Table the table name, Protocol the
    // protocol number of the tree. Each reads over a connection of its own and shows its
    // layout in the preview; a server failure travels on with every connection object freed.
    void DatabaseReport(std::uint8_t protocol, const std::string &server,
                        const std::string &database);
    void DatabaseAndTablesReport(std::uint8_t protocol, const std::string &server,
                                 const std::string &database);
    void TableReport(std::uint8_t protocol, const std::string &server, const std::string &database,
                     const std::string &table);

    // What the report's own connections log in with first, set by the caller to the tree's
    // login to that server: the user is asked only when the server refuses it, and what the
    // user then types serves the report's further connections. In memory only; wiped with the
    // module.
    TskLoginCredentials LoginCredentials;

    // Told how many of the database's tables the database-and-tables report has read (from 0
    // before the first, to Total after the last, before the preview shows), so that the caller
    // can show its progress.
    std::function<void(std::size_t done, std::size_t total)> OnTablesRead;

    // The report's variables: the "Param" names, compared exactly; others keep their value.
    void frReport1GetValue(const std::string &parName, Variant &parValue);

    void FillDatabaseRecord(std::uint8_t protocol, const std::string &server,
                            const std::string &database);
    void FillTableRecords(std::uint8_t protocol, const std::string &server,
                          const std::string &database, const std::string &table);
    // The records of one table from its dictionary: one in MemTables_, one per field, index
    // and file in the detail tables. Version is the table component's.
    void AppendTableRecords(const std::string &protocolName, const std::string &server,
                            const std::string &database, const std::string &table,
                            const TskDataDictionary &dictionary, const std::string &version);

    // Loads the layout from the program's folder into frReport1; a layout that cannot be
    // loaded says "Unable to load report !". True when it was loaded.
    bool LoadLayout(const char *layoutName);
    // Loads the layout and shows it prepared in the preview. True when it was shown.
    bool ShowLayout(const char *layoutName);

private:
    TkbmMemTable *MakeTable(const char *name);
    void Field(TkbmMemTable *table, const char *name, TFieldType type, std::int32_t size = 0);
    void Link(TkbmMemTable *detail, TDataSource *master, const char *fields);
    void SetDataSourcesEnabled(bool value);
    void Reopen(std::initializer_list<TkbmMemTable *> tables);
};

// The SQL dataset: TskQuery keeps a statement's text and its named parameters, prepares and
// runs it on the server, and reads the result through the dataset machinery like a table's
// rows. The result is read-only. A query with a DataSource takes the values of its unbound
// parameters from the master's fields of the same names and runs again when the master moves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skdbdset.h"
#include "skmsgcat.h"

class TskQuery;

// The link of a query to its master: a change of the master's record or state runs the query
// again with the master's values.
class TskQueryDataLink : public TDetailDataLink {
public:
    explicit TskQueryDataLink(TskQuery *query) : query_(query) {}
    TDataSet *DetailDataSet() const override;

protected:
    void ActiveChanged() override;
    void RecordChanged(TField *field) override;
    void CheckBrowseMode() override;

private:
    TskQuery *query_;
};

class TskQuery : public TskDataSet {
public:
    explicit TskQuery(TComponent *owner);

    // ---- The statement ----------------------------------------------------------------------

    // The statement's text. A change of it closes and unprepares the query and, with
    // ParamCheck, rebuilds Params from the text (parameters keep their values by name).
    TStringList &SQL() { return *sql_; }
    // Replaces the text when it differs (exactly) from the present one.
    void SetSQL(const TStringList &value);
    // The text as it goes to the server: each parameter replaced by a question mark.
    const std::string &ParsedSQL() const { return parsedSQL_; }
    bool ParamCheck() const { return paramCheck_; }
    void SetParamCheck(bool value) { paramCheck_ = value; }
    TParams &Params() { return *params_; }
    // The values of Value's parameters go to the same-named ones of Params; none is added or
    // removed.
    void SetParams(const TParams &value);
    std::int32_t ParamCount() const { return params_->Count(); }
    // EDatabaseError "Parameter '%s' not found" for a name Params does not hold.
    TParam *ParamByName(std::string_view name) const { return params_->ParamByName(name); }
    // A result can never be changed: setting True keeps False.
    bool RequestLive() const { return requestLive_; }
    void SetRequestLive(bool) {}

    // ---- Preparing --------------------------------------------------------------------------

    bool Prepared() const { return prepared_; }
    // True: allocates and prepares the statement on the server (opening the database first);
    // a text the server rejects raises 54586 with the server's message on its own line, and
    // leaves nothing prepared. False: frees it. Both raise 54583 while the result is open.
    void SetPrepared(bool value);
    void Prepare() { SetPrepared(true); }
    void Unprepare() { SetPrepared(false); }
    // Closes, then unprepares.
    void Disconnect();
    TskSqlStmtID StmtHandle() const { return stmtHandle_; }

    // ---- The master -------------------------------------------------------------------------

    TDataSource *DataSource() const { return dataLink_->DataSource(); }
    // 54576 for a source that is linked to this query.
    void SetDataSource(TDataSource *value);
    TDataSource *GetDataSource() const override { return DataSource(); }
    // Closes and opens the query again with the master's values, when the master is open and
    // not editing a key.
    void RefreshParams();
    // Every parameter not bound takes the value (and type) of the master's field of its name.
    void SetParamsFromMaster();

    // ---- The dataset ------------------------------------------------------------------------

    TskBaseServerEngine *ServerEngine() override;
    void ProxyClosed() override;
    void ForgetServerCursor() override;
    void ReopenDataset() override;
    bool Locate(const std::string &keyFields, const Variant &keyValues,
                TLocateOptions options) override;
    Variant Lookup(const std::string &keyFields, const Variant &keyValues,
                   const std::string &resultFields) override;

    // Finds the parameters of Text (a colon and a name, or a colon and a name in double
    // quotes); Result is Text with each of them replaced by a question mark, and with DoCreate
    // each gets a parameter of unknown type in List, in order. Quoted literals and names, and a
    // doubled colon, are left as they are; a literal ends only at its own quote character (a
    // doubled one stands for itself). An empty Text leaves Result as it was.
    static void ParseSQL(std::string_view text, bool doCreate, std::string &result, TParams *list);
    // The parameters' descriptors and values in the layout of the parameters request; a value
    // that has no form the server takes raises 54585. A null parameter is flagged null and takes
    // no bytes.
    void PackParams(std::vector<TskSqlParamDesc> &descriptors, std::vector<std::uint8_t> &data);

    std::string ClassName() const override { return "TskQuery"; }

protected:
    void Destroy() override;
    TskCursorID CreateHandle(const std::string &indexName) override;
    TskResult GetCursorProperties(TskCursorProps &props) override;
    void InternalClose() override;
    bool GetCanModify() override { return false; }

private:
    void QueryChanged();
    // Raises Code with the server's message from Reply when it holds one, else Result as usual.
    [[noreturn]] void RaiseRefusal(TskResult result, TskResult code, const TMemoryStream &reply);
    // Frees the server's statement (nothing when there is none); the server's code.
    TskResult FreeStatement();
    bool LocateRecord(const std::string &keyFields, const Variant &keyValues,
                      TLocateOptions options);

    std::unique_ptr<TskQueryDataLink> dataLink_;
    bool paramCheck_ = true;
    std::unique_ptr<TParams> params_;
    bool prepared_ = false;
    bool requestLive_ = false;
    std::unique_ptr<TStringList> sql_;
    TskSqlStmtID stmtHandle_ = 0;
    std::string parsedSQL_;
    bool destroying_ = false;
    // Prepared when its connection was lost, and to be prepared again with the new one.
    bool preparedAtLoss_ = false;
};

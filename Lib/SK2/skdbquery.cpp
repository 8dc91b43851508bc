// The SQL dataset.
#include "skdbquery.h"

#include <cstring>

#include "io/ByteReader.h"
#include "skclconv.h"
#include "win/Sync.h"

namespace {

// Texts of the query's own errors (SK_DATASET_ERROR_STRINGS).
constexpr TskResult kCircularLink = 54576;
constexpr TskResult kNoStatement = 54582;
// Raised by SetPrepared in either direction while a cursor is open.
constexpr TskResult kMustBeClosed = 54583;
// CreateHandle raises this or kSetParamsFailed according to which of its two requests the server
// refused.
constexpr TskResult kExecutionFailed = 54584;
constexpr TskResult kSetParamsFailed = 54585;
// Raised with the server's message when SQLPrepare refuses the text.
constexpr TskResult kPreparationFailed = 54586;

// "Invalid handle to the function.": a statement the server no longer has.
constexpr TskResult kInvalidHandle = 0x2706;

// A result cursor's bookmarks hold no key.
constexpr std::uint16_t kResultBookmarkSize = 24;
// The largest block of parameter values the request can address (16-bit offsets).
constexpr std::size_t kMaxParamData = 0xFFFF;

// A colon between these quote characters belongs to a literal or quoted name and never starts a
// parameter.
bool isQuote(char c)
{
    return c == '"' || c == '\'' || c == '`';
}

// Only these characters end an unquoted name, so ":a=1" gives a parameter named "a=1", while ":a,
// :b" gives "a" and "b".
bool endsParamName(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ')' || c == ',' || c == ';';
}

bool isBlobType(std::uint8_t type)
{
    // Relies on the BLOB types being numbered contiguously from sktBLOB to sktBLOBFile.
    return type >= sktBLOB && type <= sktBLOBFile;
}

} // namespace

// =============================================================================================
// The data link

TDataSet *TskQueryDataLink::DetailDataSet() const
{
    return query_;
}

void TskQueryDataLink::ActiveChanged()
{
    // RefreshParams itself checks that the master is open and not in dsSetKey.
    if (query_->Active())
        query_->RefreshParams();
}

void TskQueryDataLink::RecordChanged(TField *field)
{
    // A null field is a change of the whole record, such as a move; an edit of a single field does
    // not run the query again.
    if (field == nullptr && query_->Active())
        query_->RefreshParams();
}

void TskQueryDataLink::CheckBrowseMode()
{
    // TDataSet's own CheckBrowseMode raises on a closed dataset, so a closed query is skipped.
    if (query_->Active())
        query_->CheckBrowseMode();
}

// =============================================================================================
// Construction and tear-down

TskQuery::TskQuery(TComponent *owner)
    : TskDataSet(owner), dataLink_(std::make_unique<TskQueryDataLink>(this)),
      params_(std::make_unique<TParams>(this)), sql_(std::make_unique<TStringList>())
{
    // The proxy needs a table name of its own that no table of the database has.
    Proxy()->SetTableName(std::to_string(win::GetCurrentThreadId()) +
                          std::to_string(win::GetTickCount()));
    // Every change of the text goes through QueryChanged; SetSQL's BeginUpdate and EndUpdate make
    // a whole replacement count as one change.
    sql_->OnChange = [this](TStringList *) { QueryChanged(); };
}

void TskQuery::Destroy()
{
    // Set first, so the SetPrepared(false) inside Disconnect leaves the server's code unchecked
    // while freeing.
    destroying_ = true;
    // The server's refusals while the statement is freed are of no use to anyone now.
    try {
        Disconnect();
    } catch (...) {
    }
    // The master link is cut before the base tear-down, so no master event reaches a
    // half-destroyed query.
    dataLink_->SetDataSource(nullptr);
    TskDataSet::Destroy();
}

// =============================================================================================
// The statement and its parameters

void TskQuery::SetSQL(const TStringList &value)
{
    // An equal text keeps the query open and prepared and its parameters as they are.
    if (value.Text() == sql_->Text())
        return;
    // Closes and frees the statement of the old text; the assignment that follows fires
    // QueryChanged.
    Disconnect();
    sql_->BeginUpdate();
    sql_->Assign(&value);
    sql_->EndUpdate();
}

void TskQuery::QueryChanged()
{
    // While the component is being read only the parsed text is set: no disconnect, no change to
    // Params and no property event.
    if (ComponentState() & csReading) {
        std::string parsed;
        ParseSQL(sql_->Text(), false, parsed, nullptr);
        parsedSQL_ = parsed;
        return;
    }
    Disconnect();
    const std::string text = sql_->Text();
    // Without ParamCheck the text goes to the server as written, colons included, and Params is
    // left alone.
    if (!paramCheck_) {
        parsedSQL_ = text;
    } else {
        TParams found(this);
        std::string parsed;
        ParseSQL(text, true, parsed, &found);
        // Values move by name from the old list into the new one before it replaces the old: with
        // a set to 1, a new text ":a and :c" keeps a at 1 and leaves c without a value.
        found.AssignValues(*params_);
        params_->Clear();
        params_->Assign(&found);
        parsedSQL_ = text.empty() ? std::string() : parsed;
    }
    DataEvent(dePropertyChange, 0);
}

void TskQuery::ParseSQL(std::string_view text, bool doCreate, std::string &result, TParams *list)
{
    if (text.empty())
        return;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // A NUL char ends the scan, and anything after it is dropped from the result.
    while (i < text.size() && text[i] != '\0') {
        const char c = text[i];
        if (isQuote(c)) {
            // A literal (or quoted name) runs to its own quote character; a doubled one is part
            // of it.
            std::size_t end = i + 1;
            // For 'it''s' the search finds a quote at index 3, sees another at 4 and goes on from
            // 5, then finds the closing one at 6 and copies all seven chars. A quote never closed
            // takes the rest of the text.
            for (;;) {
                end = text.find(c, end);
                if (end == std::string_view::npos) {
                    end = text.size();
                    break;
                }
                if (end + 1 < text.size() && text[end + 1] == c) {
                    end += 2;
                    continue;
                }
                ++end;
                break;
            }
            out.append(text.substr(i, end - i));
            i = end;
        } else if (c == ':' && i + 1 < text.size() && text[i + 1] == ':') {
            out += "::";
            i += 2;
        } else if (c == ':') {
            std::string name;
            std::size_t end = i + 1;
            // A quoted name runs to the next double quote with no doubling rule, so :"my name"
            // gives the parameter my name; an unclosed one takes the rest of the text.
            if (end < text.size() && text[end] == '"') {
                const std::size_t close = text.find('"', end + 1);
                const std::size_t stop = close == std::string_view::npos ? text.size() : close;
                name.assign(text.substr(end + 1, stop - end - 1));
                end = close == std::string_view::npos ? text.size() : close + 1;
            } else {
                // A colon followed at once by a terminator gives an empty name and still becomes a
                // question mark.
                while (end < text.size() && !endsParamName(text[end]) && text[end] != '\0')
                    ++end;
                name.assign(text.substr(i + 1, end - i - 1));
            }
            // One parameter per occurrence in text order, so a name used twice is passed to
            // CreateParam twice.
            if (doCreate && list)
                list->CreateParam(ftUnknown, name, ptUnknown);
            out += '?';
            i = end;
        } else {
            out += c;
            ++i;
        }
    }
    // The result is written only once the whole text has been scanned.
    result = out;
}

void TskQuery::SetParams(const TParams &value)
{
    params_->AssignValues(value);
}

void TskQuery::PackParams(std::vector<TskSqlParamDesc> &descriptors,
                          std::vector<std::uint8_t> &data)
{
    descriptors.clear();
    data.clear();
    for (std::int32_t i = 0; i < params_->Count(); ++i) {
        const TParam &param = *params_->Items(i);
        TskSqlParamDesc desc;
        // Numbers run from 1 in Params order, and only the first 31 chars of a name are sent.
        desc.Number = static_cast<std::uint16_t>(i + 1);
        desc.Name = param.Name().substr(0, 31);
        // Each value starts where the previous one ended; the kMaxParamData test keeps this 16-bit
        // offset in range.
        desc.Offset = static_cast<std::uint16_t>(data.size());
        auto refuse = [&](const std::string &why) {
            RaiseObjectErrorFmt(this, kSetParamsFailed,
                                {"\r\n", "Parameter '" + param.Name() + "' " + why});
        };
        // A null parameter still gets its number, name and offset, but no bytes and no type or
        // length of its own.
        if (param.IsNull()) {
            // No bytes; the server binds NULL.
            desc.IsNull = 1;
            descriptors.push_back(desc);
            continue;
        }
        const std::int32_t size = param.GetDataSize();
        std::uint8_t skType = 0;
        std::uint32_t skLength = 0;
        MapVCLTypeToSK(param.DataType(), size, skType, skLength);
        // refuse raises 54585, so nothing after it runs for a refused parameter.
        if (skType == sktReserved20 || skLength == 0 || isBlobType(skType))
            refuse("has a value of a type that cannot be sent");
        // Tested before the block grows: with 65530 bytes held, a further 8-byte value makes
        // 65538, over 65535, and is refused.
        if (data.size() + skLength > kMaxParamData)
            refuse("does not fit the request");
        // One byte larger than GetDataSize reports, zeroed, for GetData to fill.
        std::vector<std::uint8_t> native(static_cast<std::size_t>(size) + 1, 0);
        param.GetData(native.data());
        // The block is grown first, so the conversion writes its skLength bytes in place at the
        // value's offset.
        data.resize(data.size() + skLength, 0);
        if (!BDEValueToSK(skType, skLength, native.data(), data.data() + desc.Offset))
            refuse("has a value that cannot be converted");
        desc.FieldType = skType;
        desc.Length = static_cast<std::uint16_t>(skLength);
        descriptors.push_back(desc);
    }
}

// =============================================================================================
// Preparing

void TskQuery::RaiseRefusal(TskResult result, TskResult code, const TMemoryStream &reply)
{
    // A 32-bit length and the message; a reply that holds less is no message (a time-out, a
    // lost connection, a refusal without words), and the result itself is raised.
    const std::span<const std::uint8_t> bytes = reply.Bytes();
    // Needs the 4-byte length and then that many bytes: a length of 5 needs at least 9 bytes in
    // the reply. A zero length, or fewer bytes than it claims, falls through to the result.
    if (bytes.size() >= 4) {
        TskByteReader reader(bytes);
        const std::uint32_t length = reader.U32();
        if (length > 0 && bytes.size() - 4 >= length)
            RaiseObjectErrorFmt(
                this, code,
                {"\r\n", std::string(reinterpret_cast<const char *>(bytes.data()) + 4, length)});
    }
    // Check raises for a non-zero result; RaiseResultError(code) covers a zero one.
    Check(result);
    // A refusal always carries a non-zero result.
    RaiseResultError(code);
}

TskResult TskQuery::FreeStatement()
{
    if (stmtHandle_ == 0)
        return 0;
    // The handle is cleared before the server is asked, so a failing free is never repeated on the
    // same handle.
    const TskSqlStmtID handle = stmtHandle_;
    stmtHandle_ = 0;
    TskBaseServerEngine *engine = CachedEngine();
    // Without a cached engine the session's is used; with neither, the handle is forgotten and 0
    // returned.
    if (!engine) {
        TskSession *session = Session();
        engine = session ? session->ServerEngine() : nullptr;
    }
    return engine ? engine->SQLFree(handle) : 0;
}

void TskQuery::SetPrepared(bool value)
{
    // Checked before the equality test, so even an Unprepare of an unprepared query raises while a
    // cursor is open.
    if (CursorID() != 0)
        RaiseObjectError(this, kMustBeClosed);
    if (value == prepared_)
        return;
    if (value) {
        EnsureDatabase(true);
        if (parsedSQL_.empty())
            RaiseObjectError(this, kNoStatement);
        TskBaseServerEngine *engine = ServerEngine();
        // Kept while closed, so that the statement can be freed whenever it must be.
        SetCachedEngine(engine);
        TskSqlStmtID handle = 0;
        Check(engine->SQLAlloc(Session()->ClientID(), Database()->DatabaseID(), Timeout(), handle));
        // Stored before preparing, so the failure path can free it.
        stmtHandle_ = handle;
        TMemoryStream reply;
        const TskResult rc = engine->SQLPrepare(stmtHandle_, parsedSQL_.c_str(), &reply);
        if (rc != 0) {
            // A failed prepare leaves nothing on the server.
            FreeStatement();
            // FreeStatement's own code is ignored; the error raised is the prepare's.
            RaiseRefusal(rc, kPreparationFailed, reply);
        }
    } else {
        // During destruction, or when the server answers kInvalidHandle, the code is not checked.
        const TskResult rc = FreeStatement();
        // A statement the server no longer has (its database was closed) is as good as freed.
        if (!destroying_ && rc != kInvalidHandle)
            Check(rc);
    }
    // Set only after success: a refused prepare raises first and leaves prepared_ False.
    prepared_ = value;
}

void TskQuery::Disconnect()
{
    // Close comes first because SetPrepared raises 54583 while a cursor is open.
    Close();
    Unprepare();
}

// =============================================================================================
// The master

void TskQuery::SetDataSource(TDataSource *value)
{
    // A source already linked to this query would make a loop of masters, so it is refused with
    // the source's name.
    if (value && IsLinkedTo(value))
        RaiseObjectErrorFmt(this, kCircularLink, {value->Name()});
    dataLink_->SetDataSource(value);
}

void TskQuery::RefreshParams()
{
    // DisableControls and EnableControls pair on every path, so controls do not show the closed
    // state between Close and Open.
    DisableControls();
    try {
        TDataSource *source = dataLink_->DataSource();
        TDataSet *master = source ? source->DataSet() : nullptr;
        if (master && master->Active() && master->State() != dsSetKey) {
            Close();
            Open();
        }
    } catch (...) {
        EnableControls();
        throw;
    }
    EnableControls();
}

void TskQuery::SetParamsFromMaster()
{
    TDataSource *source = dataLink_->DataSource();
    TDataSet *master = source ? source->DataSet() : nullptr;
    if (!master)
        return;
    // The master's field definitions are updated before names are looked up; FieldByName raises
    // for a parameter with no master field of its name.
    master->FieldDefs().Update();
    for (std::int32_t i = 0; i < params_->Count(); ++i) {
        TParam *param = params_->Items(i);
        if (param->Bound())
            continue;
        param->AssignField(master->FieldByName(param->Name()));
        // Assigning a value marks the parameter bound; clearing the flag keeps it taking the
        // master's value on every run, while a parameter the user bound is skipped above.
        param->SetBound(false);
    }
}

// =============================================================================================
// Opening and closing

TskBaseServerEngine *TskQuery::ServerEngine()
{
    // The cached engine comes first, so the statement's requests go to the engine that allocated
    // it.
    if (TskBaseServerEngine *engine = CachedEngine())
        return engine;
    return TskDataSet::ServerEngine();
}

TskCursorID TskQuery::CreateHandle(const std::string &)
{
    // Raised before anything is allocated on the server.
    if (sql_->Count() == 0 || sql_->Text().empty())
        RaiseObjectError(this, kNoStatement);
    // Prepared before the master's values are taken, so a text the server refuses raises 54586
    // first.
    SetPrepared(true);
    if (DataSource())
        SetParamsFromMaster();
    std::vector<TskSqlParamDesc> descriptors;
    std::vector<std::uint8_t> data;
    // Packed once, so both attempts send the same bytes.
    if (params_->Count() > 0)
        PackParams(descriptors, data);
    TskCursorID cursor = 0;
    TMemoryStream reply;
    TskResult failedAs = 0;
    TskResult rc = 0;
    // A statement that went with its database (closed while the query was) is no longer on the
    // server: it is prepared once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // On the first pass SetPrepared returns at once, the query being prepared; the second pass
        // comes only after kInvalidHandle, with stmtHandle_ and prepared_ cleared without a free,
        // so a fresh statement is allocated and prepared.
        SetPrepared(true);
        TskBaseServerEngine *engine = ServerEngine();
        reply.Clear();
        // failedAs follows the request in flight, so the error raised names the parameters or the
        // execution.
        failedAs = kSetParamsFailed;
        rc = params_->Count() == 0
                 ? 0
                 : engine->SQLSetParams(stmtHandle_, static_cast<std::uint16_t>(descriptors.size()),
                                        descriptors.data(), data.data(),
                                        static_cast<std::uint32_t>(data.size()), &reply);
        if (rc == 0) {
            failedAs = kExecutionFailed;
            rc = engine->SQLExec(stmtHandle_, 0, cursor, &reply);
        }
        // Only kInvalidHandle on the first attempt goes round again; success, any other code or a
        // second kInvalidHandle leaves the loop.
        if (rc != kInvalidHandle || attempt > 0)
            break;
        stmtHandle_ = 0;
        prepared_ = false;
    }
    if (rc != 0)
        RaiseRefusal(rc, failedAs, reply);
    TskBaseServerEngine *engine = ServerEngine();
    try {
        // The reply: the cursor identifier again, the result's dictionary, an index number.
        TskByteReader reader(reply.Bytes());
        // Skips the echoed cursor; the dictionary reader advances position itself, and at least 4
        // bytes, the index number, must follow it.
        reader.U32();
        std::size_t position = reader.Position();
        DictionaryForUpdate().ReadFromStream(reply.Bytes(), position);
        if (!reader.Ok() || reply.Bytes().size() < position + 4)
            throw EReadError("The result's description is damaged");
        BuildFieldDescriptors();
    } catch (...) {
        // The new server cursor is closed before the exception leaves, since no handle to it is
        // returned.
        engine->CursorClose(cursor);
        throw;
    }
    return cursor;
}

TskResult TskQuery::GetCursorProperties(TskCursorProps &props)
{
    if (TskResult rc = TskDataSet::GetCursorProperties(props); rc != 0)
        return rc;
    // The result has no key and no indexes, and its bookmarks take 24 bytes.
    props.KeySize = 0;
    props.IndexCount = 0;
    props.BookmarkSize = kResultBookmarkSize;
    return 0;
}

void TskQuery::InternalClose()
{
    // The engine stays: the statement outlives the result.
    TskBaseServerEngine *engine = CachedEngine();
    TskDataSet::InternalClose();
    SetCachedEngine(engine);
}

void TskQuery::ProxyClosed()
{
    TskDataSet::ProxyClosed();
    // The query's own close keeps the statement; its database's close frees it.
    if (ClosingProxy())
        return;
    Unprepare();
    SetCachedEngine(nullptr);
}

void TskQuery::ForgetServerCursor()
{
    TskDataSet::ForgetServerCursor();
    // Remembered for ReopenDataset; the handle is dropped without a free because the connection
    // that held it is gone.
    preparedAtLoss_ = prepared_;
    prepared_ = false;
    stmtHandle_ = 0;
    SetCachedEngine(nullptr);
}

void TskQuery::ReopenDataset()
{
    // An open query prepares again through CreateHandle as it reopens, so only a closed one that
    // was prepared needs Prepare here.
    const bool prepare = preparedAtLoss_ && !OpenAtLoss();
    preparedAtLoss_ = false;
    TskDataSet::ReopenDataset();
    // An open query prepared itself as it opened; a closed one that was prepared is prepared
    // again and stays closed.
    if (prepare)
        Prepare();
}

// =============================================================================================
// Locate and Lookup: the result's rows from the first, under the Locate filter

bool TskQuery::LocateRecord(const std::string &keyFields, const Variant &keyValues,
                            TLocateOptions options)
{
    CheckBrowseMode();
    // The scan moves the server cursor off the active record.
    CursorPosChanged();
    std::vector<TField *> fields;
    GetFieldList(fields, keyFields);
    // The row is read into TempBuffer on the query's own cursor, starting from the first row of
    // the result.
    const TskResult rc = ScanForLocate(fields, keyValues, options, TempBuffer());
    if (rc == 0)
        return true;
    // A miss returns false; any other failing code raises.
    if (!IsSearchMiss(rc))
        Check(rc);
    return false;
}

bool TskQuery::Locate(const std::string &keyFields, const Variant &keyValues,
                      TLocateOptions options)
{
    DoBeforeScroll();
    const bool found = LocateRecord(keyFields, keyValues, options);
    if (found) {
        // Only a found record moves the visible position, centred on it.
        Resync(rmExact | rmCenter);
        DoAfterScroll();
    }
    return found;
}

Variant TskQuery::Lookup(const std::string &keyFields, const Variant &keyValues,
                         const std::string &resultFields)
{
    // Options 0 mean exact and case-sensitive. Lookup fires no scroll events and does not resync;
    // the values come from TempBuffer.
    if (!LocateRecord(keyFields, keyValues, 0))
        return Variant::Null();
    return FoundValues(resultFields);
}

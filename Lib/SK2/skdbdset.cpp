// The Skerry datasets over one server cursor each.
#include "skdbdset.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "io/ByteReader.h"
#include "skdbblob.h"
#include "skllbase.h"

namespace {

// Texts of the dataset's own errors (SK_DATASET_ERROR_STRINGS).
constexpr TskResult kUnnamedTable = 54561;
constexpr TskResult kNoHandle = 54562;
constexpr TskResult kNotEditing = 54563;
constexpr TskResult kNotIndexField = 54564;
constexpr TskResult kNoActiveBuffer = 54565;
constexpr TskResult kDataSetNotEditing = 54566;
constexpr TskResult kFieldReadOnly = 54567;
constexpr TskResult kNoTableName = 54569;
constexpr TskResult kNoDatabase = 54570;
constexpr TskResult kReadOnlyTrouble = 54572;
// "Filter handle is invalid" and "Index does not exist.".
constexpr TskResult kFilterHandleInvalid = 0x2742;
constexpr TskResult kIndexNotFound = 0x270D;

// The second-lowest byte of a code: category $22 holds the positioning codes.
constexpr int kPositioningCategory = 0x22;

// Check, except for a lost connection: what the server held for the client (its cursors and
// their locks) went with the connection.
void CheckUnlessConnectionLost(TskResult rc)
{
    // Any non-zero code other than skcConnectionLost goes to Check. A lost connection is dropped
    // here, so a release or close after the connection went can finish.
    if (rc != skcConnectionLost)
        Check(rc);
}

// A record image for a fetch: the caller's buffer, or a pooled block of Size bytes (a whole
// record buffer's: a read on the dataset's own cursor brings the bookmark past the record).
class RecordImage {
public:
    // With a given buffer the image only points at it. With none it takes a zero-filled block from
    // the pool and frees it at scope exit, so callers that want only the result code can pass
    // nullptr.
    RecordImage(TRecordBuffer given, std::uint32_t size) : size_(size)
    {
        if (given) {
            buffer_ = given;
            return;
        }
        PoolGetZeroMem(owned_, size);
        buffer_ = owned_;
    }
    // Only the pooled block is returned to the pool; a caller's buffer is never freed here.
    ~RecordImage()
    {
        if (owned_)
            PoolFreeMem(owned_, size_);
    }
    RecordImage(const RecordImage &) = delete;
    RecordImage &operator=(const RecordImage &) = delete;

    TRecordBuffer get() const { return buffer_; }

private:
    std::uint32_t size_;
    TRecordBuffer owned_ = nullptr;
    TRecordBuffer buffer_ = nullptr;
};

// These are the string-like types whose stored sizes AdjustStringFieldSizes brings in line with
// the table's field definitions.
bool IsStringType(TFieldType type)
{
    return type == ftString || type == ftFixedChar || type == ftWideString || type == ftGuid;
}

} // namespace

// =============================================================================================
// Field descriptors

TskFieldDescItem::TskFieldDescItem(TskCollection *collection, const TskFieldDescriptor &field)
    : TskCollectionItem(collection), fieldNumber_(static_cast<std::uint32_t>(field.Number + 1))
{
    // Converted first: a type without a description raises before anything is held.
    TskBDEFieldDesc physical, logical;
    // The physical description comes from the server descriptor, and the logical one is derived
    // from the physical. fieldNumber_ is the descriptor's Number plus one, so it is 1-based like
    // TField::FieldNo.
    SKFieldDescToBDE(field, physical);
    SKFieldDefToBDE(physical, logical);
    PoolGetMem(physicalDesc_, sizeof(TskBDEFieldDesc));
    PoolGetMem(logicalDesc_, sizeof(TskBDEFieldDesc));
    *physicalDesc_ = physical;
    *logicalDesc_ = logical;
}

TskFieldDescItem::~TskFieldDescItem()
{
    // Both blocks are always allocated by the constructor, so both are returned with the same size
    // they were taken with.
    PoolFreeMem(physicalDesc_, sizeof(TskBDEFieldDesc));
    PoolFreeMem(logicalDesc_, sizeof(TskBDEFieldDesc));
}

// =============================================================================================
// Construction and tear-down

TskDataSet::TskDataSet(TComponent *owner)
    : TDataSet(owner), dictionary_(std::make_unique<TskDataDictionary>(4096)),
      fieldDescs_(std::make_unique<TskCollection>()), filterList_(std::make_unique<TskCollection>())
{
    // The proxy carries the session, database and table names. Destroy detaches and frees it.
    proxy_ = new TskTableProxy(this);
    proxy_->SetDataset(this);
}

// A dataset still open is closed first. Then the proxy goes, and the base class is destroyed last.
void TskDataSet::Destroy()
{
    Steps steps;
    // Closed before anything it uses goes; a dataset being destroyed closes without events.
    if (State() != dsInactive)
        steps.Run([this] { SetActive(false); });
    if (proxy_) {
        // proxy_ is cleared before the proxy is detached and freed. Calls made meanwhile (SetName,
        // Loaded, ProxyClosed) see no proxy rather than one being freed.
        TskTableProxy *proxy = proxy_;
        proxy_ = nullptr;
        proxy->SetDataset(nullptr);
        steps.Run([proxy] { proxy->Free(); });
    }
    steps.Run([this] { TDataSet::Destroy(); });
    steps.Finish();
}

void TskDataSet::Loaded()
{
    // The proxy was marked as loading by the name setters while a stored layout was read; it
    // finishes loading here, before the base class's Loaded.
    if (proxy_ && proxy_->Loading())
        proxy_->Loaded();
    TDataSet::Loaded();
}

void TskDataSet::SetName(const std::string &name)
{
    TDataSet::SetName(name);
    // For example, a dataset named Orders names its proxy Orders_Proxy.
    if (proxy_)
        proxy_->SetName(name + "_Proxy");
}

// The bare throw rethrows the exception being handled, so this may only be called from inside a
// catch handler; outside one the program terminates.
void TskDataSet::InternalHandleException()
{
    if (!ApplicationExceptionHandler)
        throw;
    ApplicationExceptionHandler();
}

void TskDataSet::RaiseError(TskResult code)
{
    RaiseObjectError(this, code);
}

// =============================================================================================
// The server table

std::string TskDataSet::SessionName()
{
    return proxy_->GetSessionName();
}

// All three name setters follow one pattern: mark the proxy loading while a layout is read, pass
// the value to the proxy, and tell open data links the property changed.
void TskDataSet::SetSessionName(const std::string &value)
{
    // Read from a stored layout: the proxy binds its owners only once loading ends.
    if (ComponentState() & csReading)
        proxy_->SetLoading(true);
    proxy_->SetSessionName(value);
    if (Active())
        DataEvent(dePropertyChange, 0);
}

std::string TskDataSet::DatabaseName()
{
    return proxy_->DatabaseName();
}

void TskDataSet::SetDatabaseName(const std::string &value)
{
    if (ComponentState() & csReading)
        proxy_->SetLoading(true);
    proxy_->SetDatabaseName(value);
    if (Active())
        DataEvent(dePropertyChange, 0);
}

const std::string &TskDataSet::TableName() const
{
    return proxy_->TableName();
}

void TskDataSet::SetTableName(const std::string &value)
{
    if (ComponentState() & csReading)
        proxy_->SetLoading(true);
    // The table name is stored as ExtractTableName makes it from the value, not as given.
    proxy_->SetTableName(ExtractTableName(value));
    if (Active())
        DataEvent(dePropertyChange, 0);
}

// Only the value -1 defers to the database. If no database is found, -1 itself is returned; any
// other negative value is returned unchanged.
std::int32_t TskDataSet::Timeout()
{
    if (timeout_ == -1)
        if (TskBaseDatabase *database = Database())
            return database->EffectiveTimeout();
    return timeout_;
}

std::int32_t TskDataSet::EffectiveTimeout()
{
    return Timeout();
}

void TskDataSet::SetTimeout(std::int32_t value)
{
    // Setting the same value again makes no server call.
    if (value == timeout_)
        return;
    timeout_ = value;
    // A negative value stands for the owner's: the server is told the value it resolves to.
    if (Active())
        Check(ServerEngine()->CursorSetTimeout(cursorID_, EffectiveTimeout()));
}

void TskDataSet::SetExclusive(bool value)
{
    // Changing the flag closes an open proxy, so the new flag takes effect at the next open.
    if (proxy_->Active())
        proxy_->Close();
    // While loading, the database is not consulted, and the flag is just the value given.
    TskBaseDatabase *database = (ComponentState() & csLoading) ? nullptr : Database();
    // The flag is the OR of the database's flag and the value. On an exclusive database, setting
    // false still leaves exclusive_ true.
    exclusive_ = (database && database->Exclusive()) || value;
}

void TskDataSet::SetReadOnly(bool value)
{
    if (proxy_->Active())
        proxy_->Close();
    TskBaseDatabase *database = (ComponentState() & csLoading) ? nullptr : Database();
    // Same rule as SetExclusive: a read-only database keeps the dataset read-only whatever is set.
    readOnly_ = (database && database->ReadOnly()) || value;
}

std::string TskDataSet::Version() const
{
    return proxy_->Version();
}

TskBaseDatabase *TskDataSet::Database()
{
    return proxy_->Database();
}

TskSession *TskDataSet::Session()
{
    return proxy_->GetSession();
}

// The engine cached in InternalOpen is reused only while the dataset is active or opening.
// Otherwise it is looked up through the session on each call.
TskBaseServerEngine *TskDataSet::ServerEngine()
{
    if (cachedServerEngine_ && (Active() || State() == dsOpening))
        return cachedServerEngine_;
    TskSession *session = Session();
    TskBaseServerEngine *engine = session ? session->ServerEngine() : nullptr;
    // No engine means no session to talk through: a request has nowhere to go.
    if (!engine)
        Check(skerrInvalidHandle);
    // If Check returns for skerrInvalidHandle, the caller receives a null engine.
    return engine;
}

void TskDataSet::EnsureDatabase(bool openIt)
{
    proxy_->GetSession();
    TskBaseDatabase *database = proxy_->Database();
    // Without a database, kNoDatabase is raised before anything is opened.
    if (!database)
        RaiseError(kNoDatabase);
    if (openIt)
        database->Open();
}

// =============================================================================================
// Opening and closing

void TskDataSet::OpenCursor(bool infoQuery)
{
    // Order of the open: the database opens, the table name is checked, the proxy opens, the
    // server cursor is created, and only then does the framework's own open run.
    EnsureDatabase(true);
    if (TableName().empty())
        RaiseError(kNoTableName);
    proxy_->Open();
    cursorID_ = tcCreateHandle();
    // An identifier of zero means no cursor: zero is what CreateHandle returns when the open
    // failed, and what the rest of the class tests for "no cursor".
    if (cursorID_ == 0)
        RaiseError(kNoHandle);
    TDataSet::OpenCursor(infoQuery);
}

TskCursorID TskDataSet::tcCreateHandle()
{
    if (TableName().empty())
        RaiseError(kNoTableName);
    // The empty index name opens the table on the index the server chooses; TskBaseTable overrides
    // CreateHandle to supply its own.
    return CreateHandle(std::string());
}

TskCursorID TskDataSet::CreateHandle(const std::string &indexName)
{
    TskBaseServerEngine *engine = ServerEngine();
    TskBaseDatabase *database = Database();
    if (!database)
        RaiseError(kNoDatabase);
    // The server writes its reply (cursor id, dictionary, index number) into this stream when the
    // open succeeds.
    TMemoryStream stream;
    TskCursorID id = 0;
    TskResult rc =
        engine->TableOpen(database->DatabaseID(), TableName(), false, indexName, 0,
                          readOnly_ ? 0 : 1, exclusive_ ? 0 : 1, EffectiveTimeout(), id, &stream);
    if (rc == 0) {
        try {
            // The reply: the cursor identifier again, the dictionary, the index opened.
            TskByteReader reader(stream.Bytes());
            // The first 32 bits repeat the cursor id and are skipped; Position then marks where
            // the dictionary starts.
            reader.U32();
            std::size_t position = reader.Position();
            // ReadFromStream advances position past the dictionary, so the tail reader starts at
            // the index number.
            dictionary_->ReadFromStream(stream.Bytes(), position);
            // A position past the end is clamped, giving an empty span whose I32 read fails. That
            // makes a short reply a damaged description.
            TskByteReader tail(stream.Bytes().subspan(std::min(position, stream.Bytes().size())));
            const std::int32_t indexNumber = tail.I32();
            // The index number must name one of the dictionary's indexes. For a dictionary with 3
            // indexes, only 0, 1 and 2 are accepted.
            if (!reader.Ok() || !tail.Ok() || indexNumber < 0 ||
                indexNumber >= dictionary_->IndexCount())
                throw EReadError("The table's description is damaged");
            CursorIndexOpened(indexNumber);
            BuildFieldDescriptors();
        } catch (...) {
            // The server's cursor is of no use without its description.
            engine->CursorClose(id);
            throw;
        }
    } else {
        // A failed open leaves no cursor to return.
        id = 0;
    }
    // A read-only table is opened again with readOnly_ set. If readOnly_ was already set,
    // kReadOnlyTrouble is raised instead, so the retry happens at most once.
    if (rc == skerrTableReadOnly) {
        if (readOnly_)
            RaiseError(kReadOnlyTrouble);
        readOnly_ = true;
        return CreateHandle(indexName);
    }
    Check(rc);
    return id;
}

void TskDataSet::BuildFieldDescriptors()
{
    // The old descriptor items are deleted from the last down, so the collection empties before
    // the new list is built.
    fieldDescByNo_.clear();
    while (fieldDescs_->Count() > 0)
        delete fieldDescs_->Items(fieldDescs_->Count() - 1);
    std::uint32_t offset = 0;
    // Each descriptor gets an offset equal to the summed logical lengths before it. With lengths
    // 4, 20 and 8 the offsets are 0, 4 and 24.
    for (std::int32_t i = 0; i < dictionary_->FieldCount(); ++i) {
        auto *item = new TskFieldDescItem(fieldDescs_.get(), dictionary_->Field(i));
        // The description's offset is 16 bits wide; the converted layout is informational.
        item->LogicalDesc().Offset = static_cast<std::uint16_t>(offset);
        offset += item->LogicalDesc().Length;
        fieldDescByNo_.push_back(item);
    }
}

bool TskDataSet::FindFieldDesc(std::int32_t fieldNo, TskFieldDescItem *&desc)
{
    // The descriptors are built on first use if the list is empty.
    if (fieldDescByNo_.empty())
        BuildFieldDescriptors();
    desc = nullptr;
    // fieldNo is 1-based: fieldNo 3 maps to fieldDescByNo_[2]; 0 or anything past the count finds
    // nothing.
    if (fieldNo < 1 || static_cast<std::size_t>(fieldNo) > fieldDescByNo_.size())
        return false;
    desc = fieldDescByNo_[static_cast<std::size_t>(fieldNo) - 1];
    return desc != nullptr;
}

TskFieldDescItem &TskDataSet::FieldDescOf(TField *field)
{
    TskFieldDescItem *desc = nullptr;
    // A field with no descriptor (a calculated field, FieldNo <= 0) is reported as
    // skerrOutOfRange.
    if (!FindFieldDesc(field->FieldNo(), desc))
        Check(skerrOutOfRange);
    return *desc;
}

TskResult TskDataSet::GetCursorProperties(TskCursorProps &props)
{
    props = TskCursorProps();
    props.TableName = TableName();
    props.FieldCount = static_cast<std::uint16_t>(dictionary_->FieldCount());
    // RecordSize is the end of the last logical field, while RecordBufferSize is the dictionary's
    // record length. The buffers use the latter.
    if (const std::int32_t count = fieldDescs_->Count(); count > 0) {
        const auto *last = static_cast<const TskFieldDescItem *>(fieldDescs_->Items(count - 1));
        props.RecordSize =
            static_cast<std::uint16_t>(last->LogicalDesc().Offset + last->LogicalDesc().Length);
    }
    props.RecordBufferSize = static_cast<std::uint16_t>(dictionary_->RecordLength());
    std::uint16_t checks = 0;
    // A field both required and with a validity check counts once.
    for (std::int32_t i = 0; i < dictionary_->FieldCount(); ++i)
        if (dictionary_->FieldRequired(i) || dictionary_->FieldValidityCheck(i))
            ++checks;
    props.ValidityCheckCount = checks;
    props.BookmarkSize =
        static_cast<std::uint16_t>(dictionary_->IndexBookmarkSize(BookmarkIndexNumber()));
    props.FilterCount = static_cast<std::uint16_t>(filterList_->Count());
    return 0;
}

void TskDataSet::InitBufferLayout(bool readProperties)
{
    // InternalOpen reads the properties itself and passes false; true re-reads record and bookmark
    // sizes first.
    if (readProperties) {
        TskCursorProps props;
        Check(GetCursorProperties(props));
        recordSize_ = props.RecordBufferSize;
        SetBookmarkSize(props.BookmarkSize);
    }
    // Buffer layout: the record image, then the calculated fields, then the bookmark, then
    // kRecInfoSize bytes whose first byte is the bookmark flag. With a record of 100, calc size 10
    // and bookmark 8, the offsets are 100, 110 and 118.
    calcFieldsOffset_ = recordSize_;
    bookmarkOffset_ = calcFieldsOffset_ + static_cast<std::uint32_t>(CalcFieldsSize());
    recInfoOffset_ = bookmarkOffset_ + static_cast<std::uint32_t>(BookmarkSize());
    recordBufferSize_ = recInfoOffset_ + kRecInfoSize;
}

void TskDataSet::InternalOpen()
{
    // Cached for the whole open, so ServerEngine need not go through the session on every request.
    cachedServerEngine_ = ServerEngine();
    TskCursorProps props;
    Check(GetCursorProperties(props));
    recordSize_ = props.RecordBufferSize;
    SetBookmarkSize(props.BookmarkSize);
    // Field definitions come first: AdjustStringFieldSizes and CreateFields read them.
    InternalInitFieldDefs();
    ReadIndexInfo();
    if (DefaultFields())
        CreateFields();
    // Sizes are adjusted and integer ranges narrowed on the TField objects, so both run after the
    // fields exist; ranges are narrowed after BindFields.
    AdjustStringFieldSizes();
    BindFields(true);
    NarrowIntegerRanges();
    // The layout is computed after binding, when CalcFieldsSize is known, and before the key
    // buffers, which take their size from RecordSize.
    InitBufferLayout(false);
    AllocKeyBuffers();
    // The cursor is set to its beginning before the master range and filters are applied.
    InternalFirst();
    ApplyMasterRange();
    // A local expression filter is added only when filters are evaluated on the client. A server
    // filter is set by ActivateFilters, and only when Filtered.
    if (filterEval_ == skeLocal && !Filter().empty())
        AddExpressionFilter(Filter(), FilterOptions());
    if (OnFilterRecord())
        AddRecordCallbackFilter();
    if (Filtered())
        ActivateFilters();
}

void TskDataSet::InternalInitFieldDefs()
{
    FieldDefs().Clear();
    // Field numbers follow dictionary positions, so a field skipped as ftUnknown leaves a gap:
    // FieldDefs may hold fewer entries than the dictionary, but FieldNo still matches the
    // dictionary index plus one.
    for (std::int32_t i = 0; i < dictionary_->FieldCount(); ++i) {
        const TskFieldDescriptor &field = dictionary_->Field(i);
        std::uint16_t bdeType = 0, length = 0, subType = 0;
        MapSKTypeToBDE(field.FieldType, field.Length, bdeType, length, subType);
        const TFieldType type = BDETypeToFieldType(bdeType, subType);
        if (type == ftUnknown)
            continue;
        TFieldDef *def = FieldDefs().AddFieldDef();
        def->SetName(field.Name);
        def->SetDataType(type);
        // Only string, bytes and BCD definitions carry a size; the other types take it from their
        // type.
        def->SetSize(type == ftString || type == ftBytes || type == ftBCD ? length : 0);
        // A 32-bit float reads as its own seven digits, not as the 64-bit float it widens to.
        if (field.FieldType == sktSingle)
            def->SetPrecision(7);
        def->SetRequired(field.Required);
        def->SetFieldNo(i + 1);
    }
}

void TskDataSet::AdjustStringFieldSizes()
{
    // Persistent string fields may hold a size from an older layout. Each data field of a string
    // type takes the size of the definition with its name, and fields without one are left alone.
    for (TField *field : Fields()) {
        if (field->FieldKind() != fkData || !IsStringType(field->DataType()))
            continue;
        const std::int32_t index = FieldDefs().IndexOf(field->FieldName());
        if (index < 0)
            continue;
        const std::int32_t size = FieldDefs().Items(index)->Size();
        if (field->Size() != size)
            field->SetSize(size);
    }
}

// A Byte or an Int8 field is shown as the 16-bit field of its kind, whose range is wider than
// the record holds: the field takes the 8-bit range, so that a value beyond it is refused with a
// message stating the field's own range rather than by the conversion into the record image.
void TskDataSet::NarrowIntegerRanges()
{
    for (TField *field : Fields()) {
        auto *integer = dynamic_cast<TIntegerField *>(field);
        // Only data integer fields whose number names a dictionary field are narrowed; calculated
        // fields and numbers beyond the dictionary are skipped.
        if (integer == nullptr || field->FieldKind() != fkData || field->FieldNo() <= 0 ||
            field->FieldNo() > dictionary_->FieldCount())
            continue;
        switch (dictionary_->Field(field->FieldNo() - 1).FieldType) {
        case sktByte:
            integer->SetMinValue(0);
            integer->SetMaxValue(255);
            break;
        case sktInt8:
            integer->SetMinValue(-128);
            integer->SetMaxValue(127);
            break;
        default:
            break;
        }
    }
}

void TskDataSet::InitFieldDefs()
{
    // With a cursor already open, the definitions are read from it. Otherwise a cursor is opened
    // for the information only and closed again.
    EnsureDatabase(true);
    if (TableName().empty())
        RaiseError(kUnnamedTable);
    if (cursorID_ != 0) {
        InternalInitFieldDefs();
        return;
    }
    try {
        OpenCursor(true);
    } catch (...) {
        // The failure that stopped the question is the one the caller sees.
        try {
            // A failure of this close is swallowed so it cannot replace the open's failure.
            CloseCursor();
        } catch (...) {
        }
        throw;
    }
    CloseCursor();
}

void TskDataSet::InternalClose()
{
    // Filters are dropped and fields unbound before default fields are destroyed. The cached
    // engine is cleared, so later calls look it up through the session again.
    Steps steps;
    if (Filtered())
        steps.Run([this] { DeactivateFilters(); });
    steps.Run([this] { DropLocalFilters(); });
    steps.Run([this] { BindFields(false); });
    if (DefaultFields())
        steps.Run([this] { DestroyFields(); });
    cachedServerEngine_ = nullptr;
    steps.Finish();
}

void TskDataSet::CloseCursor()
{
    Steps steps;
    steps.Run([this] { TDataSet::CloseCursor(); });
    // cursorID_ is zeroed even if DestroyHandle fails, so the dataset never keeps an id it tried
    // to close.
    if (cursorID_ != 0) {
        const TskCursorID id = cursorID_;
        steps.Run([this, id] { DestroyHandle(id); });
        cursorID_ = 0;
    }
    recordLockHeld_ = false;
    // closingProxy_ tells ProxyClosed that this close was started here, so closing the proxy does
    // not call Close on the dataset again.
    closingProxy_ = true;
    steps.Run([this] { proxy_->Close(); });
    closingProxy_ = false;
    // Write-open marks belong to the closed cursor's records and are forgotten with it.
    blobWriteOpen_.clear();
    steps.Finish();
}

void TskDataSet::DestroyHandle(TskCursorID cursorID)
{
    TskBaseServerEngine *engine = ServerEngine();
    // The cursor is closed whatever the release answers: a cursor left open would keep its
    // locks on the server.
    const TskResult released = engine->RecordReleaseLock(cursorID, false);
    const TskResult closed = engine->CursorClose(cursorID);
    cursorID_ = 0;
    CheckUnlessConnectionLost(released);
    CheckUnlessConnectionLost(closed);
}

void TskDataSet::ProxyClosed()
{
    // A proxy closed from elsewhere closes the dataset; one closed by CloseCursor does not.
    if (!closingProxy_)
        Close();
}

void TskDataSet::ForgetServerCursor()
{
    // Called when the connection is lost. It records whether the dataset was open and forgets the
    // cursor and lock without server calls, since the server has dropped them.
    openAtLoss_ = Active();
    cursorID_ = 0;
    recordLockHeld_ = false;
}

void TskDataSet::ReopenDataset()
{
    // The flag is cleared before Open, so a second call, or a failing Open, does not reopen again.
    const bool reopen = openAtLoss_;
    openAtLoss_ = false;
    if (reopen)
        Open();
}

std::string TskDataSet::DatasetLabel() const
{
    // Used where a name for the dataset is needed; an unnamed component falls back to its table
    // name.
    return Name().empty() ? TableName() : Name();
}

// =============================================================================================
// Record buffers

TRecordBuffer TskDataSet::AllocRecordBuffer()
{
    TRecordBuffer buffer = nullptr;
    // The whole buffer (record, calculated fields, bookmark, record info) is zero-filled.
    PoolGetZeroMem(buffer, recordBufferSize_);
    if (!buffer)
        throw Exception("Rec Buf not Assigned");
    return buffer;
}

void TskDataSet::FreeRecordBuffer(TRecordBuffer &buffer)
{
    // A null buffer is allowed; the caller's pointer is set to null after freeing, so a second
    // free does nothing.
    if (!buffer)
        return;
    PoolFreeMem(buffer, recordBufferSize_);
    buffer = nullptr;
}

void TskDataSet::GetBookmarkData(TRecordBuffer buffer, void *data)
{
    // Both bookmark copies move BookmarkSize bytes at bookmarkOffset_ and assume the caller's
    // storage has that size.
    std::memcpy(data, buffer + bookmarkOffset_, static_cast<std::size_t>(BookmarkSize()));
}

void TskDataSet::SetBookmarkData(TRecordBuffer buffer, const void *data)
{
    std::memcpy(buffer + bookmarkOffset_, data, static_cast<std::size_t>(BookmarkSize()));
}

TBookmarkFlag TskDataSet::GetBookmarkFlag(TRecordBuffer buffer)
{
    return static_cast<TBookmarkFlag>(buffer[recInfoOffset_]);
}

void TskDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag)
{
    // The flag is the first byte of the record-info area.
    buffer[recInfoOffset_] = flag;
}

void TskDataSet::ClearCalcFields(TRecordBuffer buffer)
{
    std::memset(buffer + calcFieldsOffset_, 0, static_cast<std::size_t>(CalcFieldsSize()));
}

void TskDataSet::InternalInitRecord(TRecordBuffer buffer)
{
    // The record gets the dictionary's empty image and field defaults. The four bytes after the
    // bookmark flag are cleared, as GetRecord does on a read.
    dictionary_->InitRecord(buffer);
    dictionary_->SetDefaultFieldValues(buffer);
    std::memset(buffer + recInfoOffset_ + 1, 0, 4);
}

// =============================================================================================
// Fetching

TskResult TskDataSet::ReadOwnRecord(TskRecordMove move, TskLockType lockType, TRecordBuffer buffer)
{
    // bookmarkRead_ tells GetRecord whether the bookmark came with the record; it is reset first,
    // so a failed read never leaves it set.
    bookmarkRead_ = false;
    TskBaseServerEngine *engine = ServerEngine();
    // The buffer has room for a bookmark of the dataset's size; a cursor whose bookmarks have
    // another size (its index switched and the buffers not laid out again yet) reads the
    // record alone.
    std::uint32_t cursorBookmarkSize = 0;
    // If the size query fails, room is false too and the record is read without its bookmark.
    const bool room = engine->CursorGetBookmarkSize(cursorID_, cursorBookmarkSize) == 0 &&
                      cursorBookmarkSize == static_cast<std::uint32_t>(BookmarkSize());
    bool read = false;
    // Without room, the base engine's read: the record alone, through the plain reads.
    const TskResult rc =
        room ? engine->RecordReadWithBookmark(cursorID_, move, lockType, buffer, read)
             : engine->TskBaseServerEngine::RecordReadWithBookmark(cursorID_, move, lockType,
                                                                   buffer, read);
    // A read that returned 0 but brought no record leaves the buffer's bookmark area as it was.
    if (rc != 0 || !read)
        return rc;
    // The bookmark came right after the record image, where the calculated fields are.
    if (bookmarkOffset_ != calcFieldsOffset_) {
        std::memmove(buffer + bookmarkOffset_, buffer + calcFieldsOffset_,
                     static_cast<std::size_t>(BookmarkSize()));
        std::memset(buffer + calcFieldsOffset_, 0, static_cast<std::size_t>(CalcFieldsSize()));
    }
    bookmarkRead_ = true;
    return rc;
}

TskResult TskDataSet::RecordGetNextRetrying(TRecordBuffer buffer)
{
    return RecordGetNextRetrying(cursorID_, buffer);
}

TskResult TskDataSet::RecordGetPriorRetrying(TRecordBuffer buffer)
{
    for (;;) {
        // A server filter timeout repeats the read until DoServerFilterTimeout reports a cancel;
        // the timeout code is then returned.
        const TskResult rc = ReadOwnRecord(TskRecordMove::Prior, sklNone, buffer);
        if (rc != skerrServerFilterTimeout || DoServerFilterTimeout())
            return rc;
    }
}

TskResult TskDataSet::RecordGetLocked(TskLockType lockType, TRecordBuffer buffer)
{
    return ReadOwnRecord(TskRecordMove::Current, lockType, buffer);
}

TskResult TskDataSet::GetNextRecordFiltered(TRecordBuffer buffer)
{
    return GetNextRecordFiltered(cursorID_, buffer);
}

TskResult TskDataSet::GetNextRecordFiltered(TskCursorID cursor, TRecordBuffer buffer)
{
    // Records the client filters reject are skipped by reading on. The loop ends at the first
    // accepted record or non-zero code, so skerrAtEnd is returned when none is left.
    RecordImage image(buffer, recordBufferSize_);
    TskResult rc = RecordGetNextRetrying(cursor, image.get());
    while (rc == 0 && !RecordMatchesClientFilters(image.get()))
        rc = RecordGetNextRetrying(cursor, image.get());
    return rc;
}

TskResult TskDataSet::GetPriorRecordFiltered(TRecordBuffer buffer)
{
    RecordImage image(buffer, recordBufferSize_);
    TskResult rc = RecordGetPriorRetrying(image.get());
    while (rc == 0 && !RecordMatchesClientFilters(image.get()))
        rc = RecordGetPriorRetrying(image.get());
    return rc;
}

TskResult TskDataSet::GetCurrentRecordFiltered(TRecordBuffer buffer)
{
    return GetCurrentRecordFiltered(cursorID_, buffer);
}

TskResult TskDataSet::GetCurrentRecordFiltered(TskCursorID cursor, TRecordBuffer buffer)
{
    RecordImage image(buffer, recordBufferSize_);
    // The dataset's own cursor is read through ReadOwnRecord so the bookmark comes along; other
    // cursors, such as view clones, use a plain get.
    TskResult rc = cursor == cursorID_ ? RecordGetLocked(sklNone, image.get())
                                       : ServerEngine()->RecordGet(cursor, sklNone, image.get());
    // A current record the client filters reject is reported as skerrRecordNotFound, as if it were
    // not there.
    if (rc == 0 && !RecordMatchesClientFilters(image.get()))
        rc = skerrRecordNotFound;
    return rc;
}

bool TskDataSet::RecordMatchesClientFilters(TRecordBuffer buffer)
{
    // A null buffer never matches; with no client filter active, every record does.
    if (!buffer)
        return false;
    if (!clientFiltersActive_)
        return true;
    // Every item in the list must accept the record; the first refusal ends the test.
    for (std::int32_t i = 0; i < filterList_->Count(); ++i) {
        auto *item = static_cast<TskFilterListItem *>(filterList_->Items(i));
        if (item && !item->MatchesRecord(buffer))
            return false;
    }
    return true;
}

TGetResult TskDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck)
{
    TskResult rc = 0;
    switch (mode) {
    case gmCurrent:
        rc = GetCurrentRecordFiltered(buffer);
        break;
    case gmNext:
        rc = GetNextRecordFiltered(buffer);
        break;
    case gmPrior:
        rc = GetPriorRecordFiltered(buffer);
        break;
    }
    switch (rc) {
    case 0:
        // A read record is flagged bfCurrent, and the four bytes after the flag are cleared as in
        // InternalInitRecord.
        buffer[recInfoOffset_] = bfCurrent;
        std::memset(buffer + recInfoOffset_ + 1, 0, 4);
        // The read brought the bookmark with the record where the server sends it.
        if (!bookmarkRead_)
            Check(ServerEngine()->CursorGetBookmark(cursorID_, buffer + bookmarkOffset_));
        GetCalcFields(buffer);
        return grOK;
    // The ends of the cursor are not errors: they become grBOF and grEOF; any other code is raised
    // only when doCheck is set.
    case skerrAtBeginning:
        return grBOF;
    case skerrAtEnd:
        return grEOF;
    default:
        if (doCheck)
            Check(rc);
        return grError;
    }
}

bool TskDataSet::GetCurrentRecord(TRecordBuffer buffer)
{
    // No record is read for an empty dataset, or when the active buffer holds something other than
    // a fetched record, such as an inserted row.
    if (IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent)
        return false;
    UpdateCursorPos();
    return GetCurrentRecordFiltered(buffer) == 0;
}

std::int32_t TskDataSet::GetRecordCount()
{
    CheckActive();
    std::uint32_t count = 0;
    Check(GetRecordCountPrim(count));
    // Counts beyond the 32-bit signed range are clamped: 3000000000 is returned as 2147483647.
    return static_cast<std::int32_t>(
        std::min<std::uint32_t>(count, std::numeric_limits<std::int32_t>::max()));
}

TskResult TskDataSet::GetRecordCountPrim(std::uint32_t &count)
{
    if (!clientFiltersActive_) {
        // From a server that counts in slices (skwaCountSlices), a count through its filter is
        // cut by the filter's time-out as a fetch is, and asked again goes on where it stopped.
        // Any other server answers with the count.
        TskBaseServerEngine *engine = ServerEngine();
        if (!engine->CursorHasWireAddition(cursorID_, skwaCountSlices))
            return engine->TableGetRecordCount(cursorID_, count);
        // The slices run on a cursor of the count's own, closed at its end however it ends: a
        // count cancelled (or failed) half-way takes its tally with it, and the next count
        // starts afresh.
        TskCursorID counting = 0;
        // Counting on a clone leaves the own cursor, and any lock it holds, untouched.
        TskResult rc = engine->CursorClone(cursorID_, 0, counting);
        if (rc != 0)
            return rc;
        try {
            while ((rc = engine->TableGetRecordCount(counting, count)) ==
                       skerrServerFilterTimeout &&
                   !DoServerFilterTimeout()) {
            }
        } catch (...) {
            engine->CursorClose(counting);
            throw;
        }
        engine->CursorClose(counting);
        return rc;
    }
    // The scan reads a view cursor rather than walking the dataset's own from its first record
    // and back: the own cursor stays on its record, and a record being edited there keeps its
    // lock (one taken again at the post would let another user's change in between be
    // overwritten unseen).
    count = 0;
    RecordImage image(nullptr, recordBufferSize_);
    const TskCursorID view = OpenViewCursor();
    TskResult rc = 0;
    try {
        // Each record passing the client filters adds one. The scan ends normally at skerrAtEnd;
        // other codes end it as failures.
        while ((rc = GetNextRecordFiltered(view, image.get())) == 0)
            ++count;
    } catch (...) {
        CloseViewCursor(view);
        throw;
    }
    const TskResult closed = CloseViewCursor(view);
    // After a normal end, the close's result decides. Any failure, of the scan or the close,
    // returns a count of 0 rather than a partial tally.
    if (rc == skerrAtEnd)
        rc = closed;
    if (rc != 0)
        count = 0;
    return rc;
}

TskCursorID TskDataSet::OpenViewCursor()
{
    TskBaseServerEngine *engine = ServerEngine();
    TskCursorID view = 0;
    // The clone starts at the beginning. If that positioning fails, the clone is closed before the
    // code is raised, so no cursor is left open on the server.
    Check(engine->CursorClone(cursorID_, 0, view));
    const TskResult rc = engine->CursorSetToBegin(view);
    if (rc != 0) {
        engine->CursorClose(view);
        Check(rc);
    }
    return view;
}

TskResult TskDataSet::CloseViewCursor(TskCursorID cursor)
{
    // Returns the close's code rather than raising, so callers can decide whether it matters.
    return ServerEngine()->CursorClose(cursor);
}

// =============================================================================================
// Bookmarks and positioning

void TskDataSet::InternalGotoBookmark(const void *bookmark)
{
    // A null bookmark is refused with skerrInvalidHandle before anything is sent to the server.
    if (!bookmark)
        Check(skerrInvalidHandle);
    Check(ServerEngine()->CursorSetToBookmark(cursorID_, bookmark));
}

void TskDataSet::InternalSetToRecord(TRecordBuffer buffer)
{
    InternalGotoBookmark(buffer + bookmarkOffset_);
}

bool TskDataSet::BookmarkValid(const TBookmark &bookmark)
{
    // No cursor, an empty bookmark or one of another size (from another index) is invalid without
    // asking the server.
    if (cursorID_ == 0 || bookmark.empty() ||
        bookmark.size() != static_cast<std::size_t>(BookmarkSize()))
        return false;
    if (recordLockHeld_) {
        // Tried on the own cursor, a bookmark of another record would take the cursor off the
        // record being edited, and its lock with it.
        const TskCursorID view = OpenViewCursor();
        bool valid = false;
        try {
            valid = ServerEngine()->CursorSetToBookmark(view, bookmark.data()) == 0 &&
                    GetCurrentRecordFiltered(view, nullptr) == 0;
        } catch (...) {
            CloseViewCursor(view);
            throw;
        }
        CloseViewCursor(view);
        return valid;
    }
    // Without a held lock, the own cursor is moved. The framework is told first that its buffers
    // no longer show where the cursor stands.
    CursorPosChanged();
    if (ServerEngine()->CursorSetToBookmark(cursorID_, bookmark.data()) != 0)
        return false;
    // A bookmark counts as valid only if its record exists and passes the client filters.
    return GetCurrentRecordFiltered(nullptr) == 0;
}

std::int32_t TskDataSet::CompareBookmarks(const TBookmark &bookmark1, const TBookmark &bookmark2)
{
    // Empty bookmarks sort after non-empty ones: empty against non-empty gives 1, non-empty
    // against empty gives -1, and two empties are equal.
    if (bookmark1.empty() && bookmark2.empty())
        return 0;
    if (bookmark2.empty())
        return -1;
    if (bookmark1.empty())
        return 1;
    CheckActive();
    const auto size = static_cast<std::size_t>(BookmarkSize());
    // A bookmark of another size (another index) would be read beyond its end.
    if (bookmark1.size() != size || bookmark2.size() != size)
        Check(skerrInvalidHandle);
    std::int32_t result = 0;
    Check(ServerEngine()->CursorCompareBookmarks(cursorID_, bookmark1.data(), bookmark2.data(),
                                                 result));
    return result;
}

void TskDataSet::InternalFirst()
{
    Check(ServerEngine()->CursorSetToBegin(cursorID_));
}

void TskDataSet::InternalLast()
{
    Check(ServerEngine()->CursorSetToEnd(cursorID_));
}

// =============================================================================================
// Field values

bool TskDataSet::GetActiveRecordBuffer(TRecordBuffer &recBuf)
{
    recBuf = nullptr;
    // Which buffer field values are read from or written to, by state. Browsing an empty dataset
    // has none, and the old-value state needs the copy TskBaseTable makes when editing begins.
    switch (State()) {
    case dsBrowse:
        if (IsEmpty())
            return false;
        recBuf = ActiveBuffer();
        return true;
    case dsEdit:
    case dsInsert:
        recBuf = ActiveBuffer();
        return true;
    case dsCalcFields:
        recBuf = CalcBuffer();
        return true;
    case dsFilter:
        // Set only while FilterRecordCallback runs; it may be a bare record image without
        // calculated fields.
        recBuf = filterRecordBuffer_;
        return true;
    case dsOldValue:
        recBuf = oldRecordBuffer_;
        return recBuf != nullptr;
    default:
        return false;
    }
}

TskResult TskDataSet::ReadFieldValue(const TskFieldDescItem &desc, const std::uint8_t *recBuf,
                                     bool &isNull, void *dest)
{
    if (!recBuf)
        return skerrInvalidParameter;
    // The null bit is read even when no destination is given, which is how BLOB fields are tested.
    isNull =
        dictionary_->IsRecordFieldNull(static_cast<std::int32_t>(desc.FieldNumber()) - 1, recBuf);
    if (!dest)
        return 0;
    // A null value leaves the destination zero-filled for the field's logical length.
    if (isNull) {
        std::memset(dest, 0, desc.LogicalDesc().Length);
        return 0;
    }
    const TskBDEFieldDesc &physical = desc.PhysicalDesc();
    // The value is converted from the physical form at its offset in the record into the form the
    // framework expects.
    if (!SKValueToBDE(physical.FieldType, physical.Length, recBuf + physical.Offset, dest))
        return skerrTranslate;
    return 0;
}

TskResult TskDataSet::WriteFieldValue(const TskFieldDescItem &desc, std::uint8_t *recBuf,
                                      const void *source)
{
    if (!recBuf)
        return skerrInvalidParameter;
    const auto fieldNo = static_cast<std::int32_t>(desc.FieldNumber()) - 1;
    // A null source sets the field's null bit and leaves its stored bytes as they are.
    if (!source) {
        dictionary_->SetRecordFieldNull(fieldNo, recBuf, true);
        return 0;
    }
    // Converted aside first: a value the field cannot hold leaves the record as it was.
    const TskBDEFieldDesc &physical = desc.PhysicalDesc();
    // The temporary holds the physical length, the size the record stores for this field.
    std::vector<std::uint8_t> value(physical.Length, 0);
    if (!BDEValueToSK(physical.FieldType, physical.Length, source, value.data()))
        return skerrTranslate;
    dictionary_->SetRecordField(fieldNo, recBuf, value.data());
    return 0;
}

bool TskDataSet::GetFieldData(TField *field, void *buffer)
{
    TRecordBuffer recBuf = nullptr;
    if (!GetActiveRecordBuffer(recBuf))
        return false;
    // Positive numbers are table fields read through their descriptors. Others are calculated
    // fields kept in the calculated area.
    if (field->FieldNo() > 0) {
        // Without a cursor there are no descriptors, so no table field has a value.
        if (cursorID_ == 0)
            return false;
        if (!recBuf)
            Check(skerrInvalidParameter);
        bool isNull = true;
        // BLOB fields have no value form of their own: only their null bit is asked for.
        Check(
            ReadFieldValue(FieldDescOf(field), recBuf, isNull, field->IsBlob() ? nullptr : buffer));
        return !isNull;
    }
    const TDataSetState state = State();
    if (!recBuf ||
        (state != dsBrowse && state != dsEdit && state != dsInsert && state != dsCalcFields))
        return false;
    // Each calculated slot is a has-value byte followed by DataSize bytes of value; the value is
    // copied only when the byte is set and a buffer was given.
    const std::uint8_t *slot = recBuf + calcFieldsOffset_ + field->Offset();
    const bool hasValue = slot[0] != 0;
    if (hasValue && buffer)
        std::memcpy(buffer, slot + 1, static_cast<std::size_t>(field->DataSize()));
    return hasValue;
}

void TskDataSet::SetFieldData(TField *field, const void *buffer)
{
    const TDataSetState state = State();
    // Writes are accepted only in the editing, key, calculation, filter and new-value states; any
    // other raises kNotEditing.
    if (state != dsEdit && state != dsInsert && state != dsSetKey && state != dsCalcFields &&
        state != dsFilter && state != dsNewValue && state != dsInternalCalc)
        RaiseError(kNotEditing);
    TRecordBuffer recBuf = nullptr;
    if (!GetActiveRecordBuffer(recBuf))
        RaiseError(kNoActiveBuffer);
    if (field->FieldNo() > 0) {
        // Table fields cannot be written during calculation; only calculated fields can.
        if (state == dsCalcFields)
            RaiseError(kDataSetNotEditing);
        // A read-only field may still take a search key or a filter's value.
        if (field->ReadOnly() && state != dsSetKey && state != dsFilter)
            RaiseError(kFieldReadOnly);
        field->Validate(buffer);
        // An internal calculated field is validated but not written into the record image.
        if (field->FieldKind() != fkInternalCalc) {
            if (!recBuf)
                Check(skerrInvalidParameter);
            Check(WriteFieldValue(FieldDescOf(field), recBuf, buffer));
        }
    } else {
        // Only whole record buffers have a calculated-fields area (a record tested by a filter
        // may be a bare record image).
        if (!recBuf || state == dsFilter || state == dsSetKey)
            RaiseError(kNotEditing);
        std::uint8_t *slot = recBuf + calcFieldsOffset_ + field->Offset();
        // The has-value byte is set from whether a buffer was given; passing null marks the
        // calculated field empty.
        slot[0] = buffer ? 1 : 0;
        if (buffer)
            std::memcpy(slot + 1, buffer, static_cast<std::size_t>(field->DataSize()));
    }
    // Field-change notices are sent only for user-facing edits, not during calculation, filtering
    // or new-value writes.
    if (state != dsCalcFields && state != dsFilter && state != dsNewValue)
        DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(field));
}

// =============================================================================================
// Editing

TskResult TskDataSet::RecordModifyPrim(TRecordBuffer buffer, bool releaseLock)
{
    // The modify writes the whole buffer; releaseLock is passed through to the server.
    return ServerEngine()->RecordModify(cursorID_, buffer, releaseLock);
}

void TskDataSet::InternalEdit()
{
    // The record is read again, locked, before the user changes it.
    Check(RecordGetLocked(sklWrite, ActiveBuffer()));
    // Set only after the locked read succeeds; Post and Cancel clear it, and BookmarkValid uses it
    // to avoid moving the own cursor.
    recordLockHeld_ = true;
}

void TskDataSet::InternalCancel()
{
    if (State() == dsEdit || State() == dsInsert) {
        // The flag is cleared before the release, so a failing release still leaves the dataset
        // believing it holds no lock.
        recordLockHeld_ = false;
        // Without a connection the edit ends all the same (a dataset left in its edit could
        // never be closed).
        CheckUnlessConnectionLost(ServerEngine()->RecordReleaseLock(cursorID_, false));
    }
}

void TskDataSet::InternalPost()
{
    // The framework's post checks (required fields) run before anything is sent to the server.
    TDataSet::InternalPost();
    if (State() == dsEdit) {
        // A write the server refuses keeps the lock, so that the record can be put right.
        Check(RecordModifyPrim(ActiveBuffer(), true));
        // Cleared only after the modify succeeded; a refused write leaves the flag as set by
        // InternalEdit.
        recordLockHeld_ = false;
    } else if (State() == dsInsert) {
        // An insert is sent and then unlocked in two steps; see InsertUnlocked.
        InsertUnlocked(ActiveBuffer());
    }
}

void TskDataSet::InsertUnlocked(TRecordBuffer buffer)
{
    Check(ServerEngine()->RecordInsert(cursorID_, sklWrite, buffer));
    // The insert leaves the new record locked for this cursor; the record's edit ends with its
    // post, and the lock with it, so that others may change the record at once.
    Check(ServerEngine()->RecordReleaseLock(cursorID_, false));
}

void TskDataSet::InternalAddRecord(TRecordBuffer buffer, bool append)
{
    // An append moves the cursor to the end before the insert; otherwise the record goes in where
    // the cursor stands.
    if (append)
        Check(ServerEngine()->CursorSetToEnd(cursorID_));
    InsertUnlocked(buffer);
}

void TskDataSet::InternalDelete()
{
    // The category is the second-lowest byte of the code: a code of 0x2205 gives 0x22 and is
    // ignored, while other failures are raised.
    const TskResult rc = ServerEngine()->RecordDelete(cursorID_, nullptr);
    // A record someone else deleted meanwhile is as good as deleted.
    if (rc != 0 && ((rc >> 8) & 0xFF) != kPositioningCategory)
        Check(rc);
}

// =============================================================================================
// Local and server filters

bool TskDataSet::IsFilterHandle(const TskFilterListItem *handle) const
{
    // A handle counts only if it is still in this dataset's filter list, so a dropped or foreign
    // handle is refused.
    return handle && filterList_->IndexOf(handle) >= 0;
}

TskResult TskDataSet::AddFilter(void *clientData, TskFilterListItem *&handle,
                                TskFilterCallback callback,
                                std::span<const std::uint8_t> expression)
{
    // The new item joins the filter list and the handle is returned through handle.
    // clientFiltersActive_ is then recomputed from all items.
    handle = new TskFilterListItem(filterList_.get(), std::move(callback), expression, clientData,
                                   dictionary_.get());
    UpdateClientFiltersActive();
    return 0;
}

TskResult TskDataSet::ActivateFilter(TskFilterListItem *handle)
{
    // A null handle activates every filter; the flag is set only if there is at least one.
    if (!handle) {
        for (std::int32_t i = 0; i < filterList_->Count(); ++i)
            static_cast<TskFilterListItem *>(filterList_->Items(i))->SetActive(true);
        clientFiltersActive_ = filterList_->Count() > 0;
        return 0;
    }
    // An unknown handle gives kFilterHandleInvalid rather than an exception; callers pass the code
    // to Check.
    if (!IsFilterHandle(handle))
        return kFilterHandleInvalid;
    handle->SetActive(true);
    clientFiltersActive_ = true;
    return 0;
}

TskResult TskDataSet::DeactivateFilter(TskFilterListItem *handle)
{
    if (!handle) {
        for (std::int32_t i = 0; i < filterList_->Count(); ++i)
            static_cast<TskFilterListItem *>(filterList_->Items(i))->SetActive(false);
        clientFiltersActive_ = false;
        return 0;
    }
    if (!IsFilterHandle(handle))
        return kFilterHandleInvalid;
    // Deactivating a filter that is already inactive gives skerrNotApplicable.
    if (!handle->Active())
        return skerrNotApplicable;
    handle->SetActive(false);
    UpdateClientFiltersActive();
    return 0;
}

TskResult TskDataSet::DropFilter(TskFilterListItem *handle)
{
    // A null handle drops every filter, and with them the expression and callback handles this
    // class keeps.
    if (!handle) {
        while (filterList_->Count() > 0)
            delete filterList_->Items(filterList_->Count() - 1);
        exprFilterHandle_ = nullptr;
        callbackFilterHandle_ = nullptr;
        clientFiltersActive_ = false;
        return 0;
    }
    if (!IsFilterHandle(handle))
        return kFilterHandleInvalid;
    // A dropped handle is forgotten here, so DropLocalFilters will not drop it a second time.
    if (handle == exprFilterHandle_)
        exprFilterHandle_ = nullptr;
    if (handle == callbackFilterHandle_)
        callbackFilterHandle_ = nullptr;
    delete handle;
    UpdateClientFiltersActive();
    return 0;
}

void TskDataSet::UpdateClientFiltersActive()
{
    bool active = false;
    // The flag is true when at least one filter is active; the loop stops at the first active one.
    for (std::int32_t i = 0; i < filterList_->Count() && !active; ++i)
        active = static_cast<TskFilterListItem *>(filterList_->Items(i))->Active();
    clientFiltersActive_ = active;
}

void TskDataSet::AddExpressionFilter(const std::string &text, TFilterOptions options)
{
    // The filter text is parsed against this dataset's fields into the binary expression the
    // filter item evaluates.
    TDataSetFilterFields fields(*this);
    TExprParser parser(fields, text, options, SkerryFilterFieldTypes());
    Check(AddFilter(nullptr, exprFilterHandle_, nullptr, parser.FilterData()));
}

void TskDataSet::AddRecordCallbackFilter()
{
    // The callback filter has no expression; it passes each record to FilterRecordCallback with
    // this dataset as client data.
    Check(AddFilter(this, callbackFilterHandle_,
                    [this](void *clientData, void *recordBuffer, std::int32_t reserved) {
                        return FilterRecordCallback(clientData, recordBuffer, reserved);
                    },
                    {}));
}

void TskDataSet::DropLocalFilters()
{
    Steps steps;
    // Each handle is dropped in its own step; both are cleared afterwards whether or not the drops
    // succeeded.
    if (exprFilterHandle_)
        steps.Run([this] { Check(DropFilter(exprFilterHandle_)); });
    if (callbackFilterHandle_)
        steps.Run([this] { Check(DropFilter(callbackFilterHandle_)); });
    exprFilterHandle_ = nullptr;
    callbackFilterHandle_ = nullptr;
    steps.Finish();
}

std::uint16_t TskDataSet::FilterRecordCallback(void *, void *recordBuffer, std::int32_t)
{
    // In the filter state GetActiveRecordBuffer returns filterRecordBuffer_, so field reads in the
    // handler see the record under test.
    const TDataSetState saved = SetTempState(dsFilter);
    bool accept = true;
    filterRecordBuffer_ = static_cast<TRecordBuffer>(recordBuffer);
    try {
        if (OnFilterRecord())
            OnFilterRecord()(this, accept);
    } catch (...) {
        // The buffer and state are restored on the exception path too, before the exception goes
        // on.
        filterRecordBuffer_ = nullptr;
        RestoreState(saved);
        throw;
    }
    filterRecordBuffer_ = nullptr;
    RestoreState(saved);
    // The filter list expects 1 for an accepted record and 0 for a refused one.
    return accept ? 1 : 0;
}

TskResult TskDataSet::SetServerFilter(std::span<const std::uint8_t> expression,
                                      std::int32_t timeout)
{
    std::vector<std::uint8_t> empty;
    // An empty expression is replaced by EmptyFilterExpression, so the server always receives an
    // expression; this is how a filter is cleared.
    if (expression.empty()) {
        empty = EmptyFilterExpression();
        expression = empty;
    }
    return ServerEngine()->CursorSetFilter(cursorID_, expression.data(), timeout);
}

TskResult TskDataSet::ClearServerFilter()
{
    return SetServerFilter({}, 0);
}

TskResult TskDataSet::SetServerFilterFromText(const std::string &text, TFilterOptions options,
                                              std::int32_t timeout)
{
    // Empty text clears the server filter and returns the clear's code without raising.
    if (text.empty())
        return ClearServerFilter();
    TDataSetFilterFields fields(*this);
    // Text filters are parsed as local ones are, but sent to the server with the given timeout.
    TExprParser parser(fields, text, options, SkerryFilterFieldTypes());
    Check(SetServerFilter(parser.FilterData(), timeout));
    return 0;
}

void TskDataSet::ActivateFilters()
{
    // Clearing a server filter that is not there may fail; only a filter that could not be set
    // matters.
    if (filterEval_ == skeServer)
        SetServerFilterFromText(Filter(), FilterOptions(),
                                static_cast<std::int32_t>(filterTimeout_));
    // The handles exist only if InternalOpen added them, so only the filters in use are switched
    // on.
    if (exprFilterHandle_)
        Check(ActivateFilter(exprFilterHandle_));
    if (callbackFilterHandle_)
        Check(ActivateFilter(callbackFilterHandle_));
}

void TskDataSet::DeactivateFilters()
{
    // A failure to clear the server filter is not raised, matching ActivateFilters.
    if (filterEval_ == skeServer)
        ClearServerFilter();
    if (exprFilterHandle_)
        Check(DeactivateFilter(exprFilterHandle_));
    if (callbackFilterHandle_)
        Check(DeactivateFilter(callbackFilterHandle_));
}

bool TskDataSet::DoServerFilterTimeout()
{
    // Returns true only if the handler asks to cancel. Without a handler, the interrupted fetch or
    // count keeps resuming.
    bool cancel = false;
    if (OnServerFilterTimeout)
        OnServerFilterTimeout(this, cancel);
    return cancel;
}

// =============================================================================================
// BLOB handles

TskResult TskDataSet::GetBlobNumber(const std::uint8_t *recBuf, std::int32_t fieldNo,
                                    TskBlobNumber &blobNr, bool &isNull)
{
    TskFieldDescItem *desc = nullptr;
    if (!recBuf)
        return skerrInvalidParameter;
    // fieldNo is 1-based as in FindFieldDesc; an unknown number gives skerrOutOfRange.
    if (!FindFieldDesc(fieldNo, desc))
        return skerrOutOfRange;
    // Only the BLOB types hold an 8-byte BLOB number; a long text shown as a memo does not.
    const unsigned type = desc->PhysicalDesc().FieldType;
    if (type < sktBLOB || type > sktBLOBFile || desc->PhysicalDesc().Length < sizeof blobNr)
        return skerrNotABlob;
    // A null field reports isNull with a default number and code 0. Callers decide whether that is
    // an error.
    isNull = dictionary_->IsRecordFieldNull(fieldNo - 1, recBuf);
    blobNr = TskBlobNumber();
    if (isNull)
        return 0;
    std::memcpy(&blobNr, recBuf + desc->PhysicalDesc().Offset, sizeof blobNr);
    // A non-null field whose stored number equals a default-constructed one is reported as
    // skerrInvalidBlobHandle.
    if (blobNr == TskBlobNumber())
        return skerrInvalidBlobHandle;
    return 0;
}

TskResult TskDataSet::CreateBlob(std::uint8_t *recBuf, std::int32_t fieldNo, TskBlobNumber &blobNr)
{
    bool isNull = true;
    // A BLOB is created only for a null field. If the field has a number already, that number is
    // returned with code 0.
    if (TskResult rc = GetBlobNumber(recBuf, fieldNo, blobNr, isNull); rc != 0 || !isNull)
        return rc;
    TskResult rc = ServerEngine()->BlobCreate(cursorID_, blobNr);
    if (rc == 0) {
        std::uint8_t number[sizeof blobNr];
        std::memcpy(number, &blobNr, sizeof blobNr);
        // The new number is written into the record image at once, so the record names the BLOB
        // when it is posted.
        dictionary_->SetRecordField(fieldNo - 1, recBuf, number);
    }
    return rc;
}

TskResult TskDataSet::TruncateBlob(std::uint8_t *recBuf, std::int32_t fieldNo,
                                   std::uint32_t newLength)
{
    TskBlobNumber blobNr;
    bool isNull = true;
    if (TskResult rc = GetBlobNumber(recBuf, fieldNo, blobNr, isNull); rc != 0)
        return rc;
    // A null BLOB can be truncated to length 0 only; any other length gives skerrBlobOffset.
    if (isNull)
        return newLength == 0 ? 0 : skerrBlobOffset;
    return ServerEngine()->BlobTruncate(cursorID_, blobNr, newLength);
}

TskResult TskDataSet::FreeBlob(std::uint8_t *recBuf, std::int32_t fieldNo)
{
    TskBlobNumber blobNr;
    bool isNull = true;
    // A null field has nothing to free and returns 0.
    if (TskResult rc = GetBlobNumber(recBuf, fieldNo, blobNr, isNull); rc != 0 || isNull)
        return rc;
    // "BLOB has been modified." only says that a post replaced the content since this cursor
    // began reading it. The number in the record still names the BLOB (the server keeps it
    // across versions), so the record is left alone: writing it here, outside the user's edit
    // and wherever the cursor stands, could overwrite another record or post a cancelled edit,
    // and clearing the reference would have the next post drop the BLOB.
    return ServerEngine()->BlobFree(cursorID_, blobNr, !BlobWriteOpen(fieldNo));
}

void TskDataSet::SetBlobWriteOpen(std::int32_t fieldNo, bool value)
{
    // The set holds the numbers of fields with a write open on the current record; CloseCursor
    // clears it.
    if (value)
        blobWriteOpen_.insert(fieldNo);
    else
        blobWriteOpen_.erase(fieldNo);
}

std::unique_ptr<TStream> TskDataSet::CreateBlobStream(TField *field, TBlobStreamMode mode)
{
    // A null field is refused with an exception before any stream is built.
    if (!field)
        throw Exception("Assertion failure");
    return CreateFieldStream(*this, *field, mode);
}

void TskDataSet::CloseBlob(TField *field)
{
    // The server's BLOB is freed only while there is a buffer and a cursor; the write-open mark is
    // cleared either way.
    TRecordBuffer recBuf = ActiveBuffer();
    const std::int32_t fieldNo = field->FieldNo();
    if (recBuf && cursorID_ != 0)
        FreeBlob(recBuf, fieldNo);
    SetBlobWriteOpen(fieldNo, false);
}

// =============================================================================================
// TskBaseTable

TskBaseTable::TskBaseTable(TComponent *owner)
    : TskDataSet(owner), indexDefs_(std::make_unique<TIndexDefs>(this)),
      masterLink_(std::make_unique<TMasterDataLink>(this)),
      rangeStack_(std::make_unique<TskTableRangeStack>())
{
    // The master link reports master changes and disabling to the table through these two
    // handlers.
    masterLink_->OnMasterChange = [this](TMasterDataLink *) { MasterChanged(); };
    masterLink_->OnMasterDisable = [this](TMasterDataLink *) { MasterDisabled(); };
}

void TskBaseTable::Destroy()
{
    // The table closes first, while its key buffers and range stack still exist, then the
    // dataset's tear-down runs.
    Steps steps;
    if (State() != dsInactive)
        steps.Run([this] { SetActive(false); });
    steps.Run([this] { TskDataSet::Destroy(); });
    steps.Finish();
}

void TskBaseTable::ForgetServerCursor()
{
    // Everything tied to server cursors is dropped without server calls: the ranges and the Locate
    // clone with its cached index and fields.
    TskDataSet::ForgetServerCursor();
    rangeStack_->Clear();
    // The Locate clone went with the connection too.
    locateCursorID_ = 0;
    locateIndexNumber_ = 0;
    locateIndexName_.clear();
    locateFields_.clear();
    locateCaseInsensitive_ = false;
}

void TskBaseTable::SetTableName(const std::string &value)
{
    // The index definitions are marked out of date, so they are read again for the new table.
    TskDataSet::SetTableName(value);
    indexDefs_->SetUpdated(false);
}

TskCursorID TskBaseTable::CreateHandle(const std::string &indexName)
{
    // An empty argument means the table's own index name.
    const std::string name = indexName.empty() ? indexName_ : indexName;
    try {
        return TskDataSet::CreateHandle(name);
    } catch (const EskDatabaseError &e) {
        // The server folds only a to z in index names: a name spelt in other letters opens on
        // the first index, and the open's index step finds it among the index definitions
        // (or says that it does not exist).
        if (name.empty() || e.ErrorCode() != kIndexNotFound)
            throw;
    }
    // The base open calls CursorIndexOpened, which sets indexName_ to the first index's name. The
    // asked name is put back afterwards, so the index step can look it up.
    const TskCursorID id = TskDataSet::CreateHandle(std::string());
    indexName_ = name;
    return id;
}

void TskBaseTable::CursorIndexOpened(std::int32_t indexNumber)
{
    // The index number and its name are taken from the dictionary the open has just read.
    indexNumber_ = indexNumber;
    indexName_ = Dictionary().IndexName(indexNumber);
}

void TskBaseTable::DestroyHandle(TskCursorID cursorID)
{
    Steps steps;
    // The Locate clone is closed before the main cursor, then the ranges are cleared whatever the
    // closes gave.
    steps.Run([this] { CloseLocateCursor(); });
    steps.Run([this, cursorID] { TskDataSet::DestroyHandle(cursorID); });
    rangeStack_->Clear();
    steps.Finish();
}

TskResult TskBaseTable::GetCursorProperties(TskCursorProps &props)
{
    TskResult rc = TskDataSet::GetCursorProperties(props);
    if (rc != 0)
        return rc;
    // KeySize is set only for a valid current index; IndexCount is always filled in.
    if (indexNumber_ >= 0 && indexNumber_ < Dictionary().IndexCount())
        props.KeySize = static_cast<std::uint16_t>(Dictionary().IndexKeyLength(indexNumber_));
    props.IndexCount = static_cast<std::uint16_t>(Dictionary().IndexCount());
    return 0;
}

TskResult TskBaseTable::GetIndexDesc(std::uint16_t number, TskBDEIndexDesc &desc)
{
    std::memset(&desc, 0, sizeof desc);
    // Number 0 means the current index; other numbers are 1-based, so 1 is dictionary index 0.
    const std::int32_t index = number == 0 ? indexNumber_ : number - 1;
    if (index < 0 || index >= Dictionary().IndexCount())
        return kIndexNotFound;
    // An index outside the dictionary gives kIndexNotFound and leaves desc zeroed.
    SKIndexDescToBDE(Dictionary().Index(index), desc);
    return 0;
}

void TskBaseTable::ReadIndexInfo()
{
    TskBDEIndexDesc desc;
    // Without a valid current index, the previous key information stays as it was.
    if (GetIndexDesc(0, desc) != 0)
        return;
    indexCaseInsensitive_ = desc.CaseInsensitive != 0;
    indexFieldCount_ = desc.FieldCount;
    keyFieldNumbers_.fill(0);
    // At most 16 key field numbers are kept, the size of keyFieldNumbers_; the remaining slots
    // stay 0.
    for (std::int32_t i = 0; i < indexFieldCount_ && i < 16; ++i)
        keyFieldNumbers_[static_cast<std::size_t>(i)] = desc.KeyFields[i];
    keyLength_ = desc.KeyLength;
    // Key buffers hold a record image followed by kKeyInfoSize bytes of key information.
    keyInfoOffset_ = static_cast<std::int32_t>(RecordSize());
    keyBufferSize_ = keyInfoOffset_ + static_cast<std::int32_t>(kKeyInfoSize);
}

std::int32_t TskBaseTable::KeyFieldNumber(std::int32_t index) const
{
    // Indexes beyond the index's field count give 0, which is no field number.
    if (index < 0 || index >= indexFieldCount_)
        return 0;
    return keyFieldNumbers_[static_cast<std::size_t>(index)];
}

bool TskBaseTable::GetIsIndexField(TField *field)
{
    // A field is an index field if its number is among the current index's key fields.
    for (std::int32_t i = 0; i < indexFieldCount_; ++i)
        if (keyFieldNumbers_[static_cast<std::size_t>(i)] == field->FieldNo())
            return true;
    return false;
}

std::uint8_t *TskBaseTable::KeyBuffer(int slot) const
{
    // Before AllocKeyBuffers, or for a slot outside 0 to kKeyBufferCount-1, there is no buffer.
    if (!keyBuffersAllocated_ || slot < 0 || slot >= kKeyBufferCount)
        return nullptr;
    return keyBuffers_[static_cast<std::size_t>(slot)];
}

void TskBaseTable::InitKeyBuffer(std::uint8_t *buffer)
{
    // The key information is cleared, and the record part gets the dictionary's empty image and
    // defaults, as a new record does.
    std::memset(buffer + keyInfoOffset_, 0, kKeyInfoSize);
    Dictionary().InitRecord(buffer);
    Dictionary().SetDefaultFieldValues(buffer);
}

void TskBaseTable::AllocKeyBuffers()
{
    // Any previous set is freed first, so a reopen does not leak buffers.
    FreeKeyBuffers();
    // Sized from the record whatever the index information said.
    keyInfoOffset_ = static_cast<std::int32_t>(RecordSize());
    keyBufferSize_ = keyInfoOffset_ + static_cast<std::int32_t>(kKeyInfoSize);
    for (std::uint8_t *&buffer : keyBuffers_) {
        PoolGetZeroMem(buffer, static_cast<std::size_t>(keyBufferSize_));
        InitKeyBuffer(buffer);
    }
    keyBuffersAllocated_ = true;
}

void TskBaseTable::FreeKeyBuffers()
{
    // Safe on a half-made set: an open that failed half-way frees what it got.
    for (std::uint8_t *&buffer : keyBuffers_) {
        // Each pointer is reset after freeing, so a second call frees nothing.
        if (buffer)
            PoolFreeMem(buffer, static_cast<std::size_t>(keyBufferSize_));
        buffer = nullptr;
    }
    keyBuffersAllocated_ = false;
    // The current key buffer pointed into the freed set and is forgotten with it.
    currentKeyBuffer_ = nullptr;
}

void TskBaseTable::SetKeyBuffer(int slot, bool clear)
{
    CheckBrowseMode();
    std::uint8_t *buffer = KeyBuffer(slot);
    // Slot 5 is never edited directly: it holds the copy that a cancelled key edit is restored
    // from.
    if (!buffer || slot == 5)
        Check(skerrInvalidParameter);
    currentKeyBuffer_ = buffer;
    // The buffer's contents are saved in slot 5 before any clearing, so Cancel restores the key
    // exactly as it was.
    std::memcpy(keyBuffers_[5], buffer, static_cast<std::size_t>(keyBufferSize_));
    if (clear)
        InitKeyBuffer(buffer);
    SetState(dsSetKey);
    // Byte 5 of the key information records whether the key was changed; it restores the modified
    // state of a key being edited again.
    SetModified(buffer[keyInfoOffset_ + 5] != 0);
    DataEvent(deDataSetChange, 0);
}

void TskBaseTable::EndKeyEdit(bool keep)
{
    std::uint8_t *buffer = currentKeyBuffer_;
    if (buffer) {
        // Kept: the modified state is stored in the key. Dropped: the slot-5 copy taken by
        // SetKeyBuffer replaces the edited buffer.
        if (keep)
            buffer[keyInfoOffset_ + 5] = Modified() ? 1 : 0;
        else
            std::memcpy(buffer, keyBuffers_[5], static_cast<std::size_t>(keyBufferSize_));
    }
    DataEvent(deCheckBrowseMode, 0);
    SetState(dsBrowse);
    DataEvent(deDataSetChange, 0);
}

void TskBaseTable::Post()
{
    // The state is taken before the base post runs, since the post leaves the key state.
    const bool keyEdit = State() == dsSetKey;
    TskDataSet::Post();
    if (keyEdit) {
        EndKeyEdit(true);
        // The dataset is resynchronised after a kept key edit.
        Resync(0);
    }
}

void TskBaseTable::Cancel()
{
    // As in Post, the key state is read before the base call changes it.
    const bool keyEdit = State() == dsSetKey;
    TskDataSet::Cancel();
    if (keyEdit)
        EndKeyEdit(false);
}

bool TskBaseTable::GetActiveRecordBuffer(TRecordBuffer &recBuf)
{
    // During a key edit, field values go to and come from the current key buffer.
    if (State() == dsSetKey) {
        recBuf = currentKeyBuffer_;
        return recBuf != nullptr;
    }
    return TskDataSet::GetActiveRecordBuffer(recBuf);
}

void TskBaseTable::SetFieldData(TField *field, const void *buffer)
{
    // In the key state only table fields are accepted, and only index fields when the index has
    // any. A calculated field, or another table field, raises kNotIndexField.
    if (State() == dsSetKey &&
        (field->FieldNo() < 0 || (indexFieldCount_ > 0 && !field->IsIndexField())))
        RaiseObjectError(this, kNotIndexField);
    TskDataSet::SetFieldData(field, buffer);
}

void TskBaseTable::DataEvent(TDataEvent event, std::intptr_t info)
{
    // Any property change marks the index definitions out of date, so they are read again.
    if (event == dePropertyChange)
        indexDefs_->SetUpdated(false);
    TskDataSet::DataEvent(event, info);
    if (event != deUpdateState)
        return;
    // The record as it was when editing began, for the old-value state.
    FreeRecordBuffer(oldRecordBuffer_);
    if (State() == dsEdit && ActiveBuffer()) {
        oldRecordBuffer_ = AllocRecordBuffer();
        std::memcpy(oldRecordBuffer_, ActiveBuffer(), RecordBufferSize());
    }
}

void TskBaseTable::InternalClose()
{
    Steps steps;
    // The dataset's close runs as a step; the old record, key buffers and key information are
    // cleared even if it fails.
    steps.Run([this] { TskDataSet::InternalClose(); });
    FreeRecordBuffer(oldRecordBuffer_);
    FreeKeyBuffers();
    indexFieldCount_ = 0;
    keyLength_ = 0;
    indexCaseInsensitive_ = false;
    keyFieldNumbers_.fill(0);
    steps.Finish();
}

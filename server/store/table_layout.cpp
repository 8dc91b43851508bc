// Changes of a table's layout: an index added or dropped, a new dictionary. Each writes the rows
// afresh under the new layout in one transaction.
#include <new>
#include <sqlite3.h>

#include "base/result_codes.h"
#include "store/blobs.h"
#include "store/cursor.h"
#include "store/field_convert.h"
#include "store/storage.h"

namespace sk2server {

namespace {

// Index, files and fields of Source into Target (made with Source's block size), every index
// but Skip (-1: none).
void CopyDictionary(const TskDataDictionary &source, TskDataDictionary &target, std::int32_t skip)
{
    // Files and indexes are copied from number 1 on, so entry 0 of each is never taken from
    // Source; the table name and the encryption flag carry over unchanged.
    target.SetTableName(source.TableName());
    target.SetIsEncrypted(source.IsEncrypted());
    for (std::int32_t i = 1; i < source.FileCount(); ++i) {
        const TskFileDescriptor &f = source.File(i);
        target.AddFile(f.Desc, f.Ext, f.BlockSize, f.FileType);
    }
    for (std::int32_t i = 0; i < source.FieldCount(); ++i) {
        const TskFieldDescriptor &f = source.Field(i);
        target.AddField(f.Name, f.Desc, f.FieldType, f.Units, f.Decimals, f.Required,
                        f.ValidityCheck.get());
    }
    for (std::int32_t i = 1; i < source.IndexCount(); ++i) {
        if (i == skip)
            continue;
        const TskIndexDescriptor &x = source.Index(i);
        // A negative FieldCount marks a user-defined index, which has no field numbers or helper
        // names, so only its key length and flags go to AddUserIndex.
        if (x.FieldCount < 0) {
            target.AddUserIndex(x.Name, x.Desc, x.FileNumber, x.KeyLength, x.AllowDups, x.Ascending,
                                x.CaseInsensitive);
            continue;
        }
        // The cast comes only after negative counts were turned aside above; both spans take the
        // first count entries of FieldNumbers and HelperNames.
        const auto count = static_cast<std::size_t>(x.FieldCount);
        target.AddIndex(x.Name, x.Desc, x.FileNumber, x.FieldCount,
                        std::span<const std::int32_t>(x.FieldNumbers.data(), count),
                        std::span<const std::string>(x.HelperNames.data(), count), x.AllowDups,
                        x.Ascending, x.CaseInsensitive);
    }
}

// Whether two dictionaries lay out their records alike, field by field.
bool SameRecordLayout(const TskDataDictionary &a, const TskDataDictionary &b)
{
    // changeLayout relies on this to decide whether records can go across byte for byte: the
    // counts and record length must match, then each field's type, offset and length.
    if (a.FieldCount() != b.FieldCount() || a.RecordLength() != b.RecordLength())
        return false;
    for (std::int32_t i = 0; i < a.FieldCount(); ++i)
        if (a.FieldType(i) != b.FieldType(i) || a.FieldOffset(i) != b.FieldOffset(i) ||
            a.FieldLength(i) != b.FieldLength(i))
            return false;
    return true;
}

// Runs Build on a fresh dictionary and writes it out; the dictionary's own refusals become
// Refusal.
template <class Build>
TskResult MakeStream(std::uint32_t blockSize, TskResult refusal, Build build,
                     std::vector<std::uint8_t> &stream)
{
    // Dictionary methods report refusals by throwing Exception, which becomes Refusal here, while
    // bad_alloc becomes kOutOfMemory; a non-OK result from Build itself is returned as it stands
    // and leaves Stream untouched.
    try {
        TskDataDictionary d(blockSize);
        if (TskResult rc = build(d); rc != kOk)
            return rc;
        stream.clear();
        d.WriteToStream(stream);
        return kOk;
    } catch (const std::bad_alloc &) {
        return kOutOfMemory;
    } catch (const Exception &) {
        return refusal;
    }
}

} // namespace

// Steps run in this order inside runMaintenance: build the new dictionary, check and parse it, map
// new fields to old ones, rewrite every record, remove left-behind BLOBs, and only then store the
// new dictionary and generation in sk_table. Any failing step returns its code at once, and the
// sk_table row is never reached.
TskResult Database::changeLayout(std::string_view name, const DictionaryMaker &make,
                                 const FieldSources &sources, const MaintenanceHooks &hooks)
{
    auto job = [&](const TableInfo &info, std::int64_t rows, std::uint64_t &done,
                   std::uint64_t total) -> TskResult {
        std::vector<std::uint8_t> made, stream;
        if (TskResult rc = make(info, made); rc != kOk)
            return rc;
        // checkDictionary turns Made into Stream, and Stream, not Made, is both parsed below and
        // saved in sk_table, so the saved dictionary is the one Fresh was built from.
        if (TskResult rc = checkDictionary(made, stream); rc != kOk)
            return rc;
        std::shared_ptr<const TableInfo> fresh;
        // The fresh table gets the next generation, and that same number is written to sk_table at
        // the end.
        if (TskResult rc =
                parseTable(info.tid, info.name, info.generation + 1, info.readOnly, stream, fresh);
            rc != kOk)
            return rc;
        const TskDataDictionary &to = *fresh->dict;
        const TskDataDictionary &from = *info.dict;
        std::vector<std::int32_t> source;
        if (TskResult rc = sources(info, *fresh, source); rc != kOk)
            return rc;
        // Records are copied unchanged only when the layouts match and new field i is fed from old
        // field i for every i: with three fields, Source {0,1,2} copies whole, while {0,2,1} or
        // {0,-1,2} converts each record.
        bool copyWhole = SameRecordLayout(from, to);
        for (std::size_t i = 0; copyWhole && i < source.size(); ++i)
            copyWhole = source[i] == static_cast<std::int32_t>(i);
        // Reused by every converted field so that its buffer is not allocated again for each
        // field.
        std::vector<std::uint8_t> value;
        // BLOBs a record no longer names (its field left out) go once the records are written.
        std::vector<BlobId> leftBehind;
        auto convert = [&](std::span<const std::uint8_t> rec,
                           std::vector<std::uint8_t> &out) -> TskResult {
            // Each new record starts zeroed and initialised by the new dictionary, so a field with
            // no source (-1) or a null old field keeps that initial state.
            out.assign(to.RecordLength(), 0);
            to.InitRecord(out.data());
            for (std::int32_t i = 0; i < to.FieldCount(); ++i) {
                const std::int32_t j = source[static_cast<std::size_t>(i)];
                if (j < 0 || from.IsRecordFieldNull(j, rec.data()))
                    continue;
                value.assign(to.FieldLength(i), 0);
                const auto old = rec.subspan(from.FieldOffset(j), from.FieldLength(j));
                // The old field's bytes are converted into a buffer sized for the new field; one
                // failure stops the whole rewrite with that code.
                if (TskResult r = ConvertFieldValue(from.FieldType(j), old, to.FieldType(i), value);
                    r != kOk)
                    return r;
                to.SetRecordField(i, out.data(), value.data());
            }
            // Old and new records are compared for BLOBs left behind. On the copy-whole path this
            // converter is never called, so the list stays empty.
            BlobStore::BlobsLeftBehind(info, rec, *fresh, out, leftBehind);
            return kOk;
        };
        if (TskResult rc = replaceStorage(info, *fresh, copyWhole ? RecordConvert() : convert, rows,
                                          hooks, done, total);
            rc != kOk)
            return rc;
        // This runs only after every record was written; a rewrite that fails returns above,
        // before any BLOB is removed.
        if (TskResult rc = blobs_->RestructureLeftBehind(info.tid, leftBehind); rc != kOk)
            return rc;
        // ?1 is the table id, ?2 the checked dictionary stream and ?3 the new generation.
        Statement *upd =
            sql_.Prepare("UPDATE sk_table SET dict = ?2, generation = ?3 WHERE tid = ?1");
        if (upd == nullptr)
            return kStorageFailure;
        StatementUse use(*upd);
        use->BindInt(1, info.tid);
        use->BindBlob(2, std::span<const std::uint8_t>(stream));
        use->BindInt(3, fresh->generation);
        // Any result but SQLITE_DONE, including SQLITE_ROW, is mapped to a failure code.
        if (int rc = use->Step(); rc != SQLITE_DONE)
            return ResultFromSqlite(rc);
        return kOk;
    };
    return runMaintenance(name, hooks, job);
}

// Changed is cleared first, so it stays empty on any failure. A read-only store, a bad name or an
// open transaction is refused before any claim is taken. After a successful claim, the claim is
// released on every path, and the table is reloaded into Changed only on success.
TskResult Database::claimedLayoutChange(std::string_view name, const Cursor *exceptCursor,
                                        const DictionaryMaker &make,
                                        std::shared_ptr<const TableInfo> &changed)
{
    changed.reset();
    if (TskResult rc = checkWritable(); rc != kOk)
        return rc;
    if (!IsValidTableName(name))
        return kInvalidParameter;
    if (txnHolder_ != 0 || sql_.InTransaction())
        return kTransactionActive;
    HolderId claim = 0;
    // The caller's own cursor holder, or 0 when there is no cursor, is passed so that claimTable
    // treats that cursor apart from the others.
    if (TskResult rc = claimTable(name, exceptCursor ? exceptCursor->Holder() : 0, claim);
        rc != kOk)
        return rc;
    // Index changes keep every field where it was.
    auto same = [](const TableInfo &, const TableInfo &fresh, std::vector<std::int32_t> &source) {
        source.clear();
        for (std::int32_t i = 0; i < fresh.dict->FieldCount(); ++i)
            source.push_back(i);
        return kOk;
    };
    // Default hooks are passed here, since index changes take no hooks from the caller.
    MaintenanceHooks hooks;
    TskResult rc = changeLayout(name, make, same, hooks);
    if (rc == kOk)
        rc = LoadTable(name, changed);
    releaseClaim(name, claim);
    return rc;
}

TskResult Database::IndexAdd(std::string_view name, const TskIndexDescriptor &index,
                             const Cursor *exceptCursor, std::shared_ptr<const TableInfo> &changed)
{
    // A duplicate name is refused before any dictionary is built; errors thrown by AddIndex come
    // back as kInvalidIndexDescriptor.
    auto make = [&](const TableInfo &old, std::vector<std::uint8_t> &stream) -> TskResult {
        if (index.FieldCount < 0)
            return kNotSupported; // a user-defined key has no fields to derive it from
        if (old.dict->GetIndexFromName(index.Name) >= 0)
            return kIndexExists;
        return MakeStream(
            old.dict->BlockSize(), kInvalidIndexDescriptor,
            [&](TskDataDictionary &d) {
                d.Assign(*old.dict);
                const auto count = static_cast<std::size_t>(index.FieldCount);
                d.AddIndex(index.Name, index.Desc, index.FileNumber, index.FieldCount,
                           std::span<const std::int32_t>(index.FieldNumbers.data(), count),
                           std::span<const std::string>(index.HelperNames.data(), count),
                           index.AllowDups, index.Ascending, index.CaseInsensitive);
                return kOk;
            },
            stream);
    };
    return claimedLayoutChange(name, exceptCursor, make, changed);
}

TskResult Database::IndexDrop(std::string_view name, std::string_view indexName,
                              std::int32_t indexNo, const Cursor *exceptCursor,
                              std::shared_ptr<const TableInfo> &changed)
{
    auto make = [&](const TableInfo &old, std::vector<std::uint8_t> &stream) -> TskResult {
        // A name, when given, wins over the number: an empty name with IndexNo 3 drops index 3,
        // while an unknown name gives a negative number and so kIndexNotFound.
        const std::int32_t drop =
            indexName.empty() ? indexNo : old.dict->GetIndexFromName(indexName);
        if (drop < 0 || drop >= old.dict->IndexCount())
            return kIndexNotFound;
        // The record number order is no index of the client's; the caller's own cursor must
        // not lose the index it runs on.
        if (drop == 0 || (exceptCursor && exceptCursor->IndexNumber() == drop))
            return kNotApplicable;
        return MakeStream(
            old.dict->BlockSize(), kDictionaryCorrupt,
            [&](TskDataDictionary &d) {
                // Every index but the dropped one is copied; any error thrown while copying is
                // reported as kDictionaryCorrupt.
                CopyDictionary(*old.dict, d, drop);
                return kOk;
            },
            stream);
    };
    return claimedLayoutChange(name, exceptCursor, make, changed);
}

TskResult Database::RestructureTable(std::string_view name,
                                     std::span<const std::uint8_t> dictStream,
                                     const std::vector<std::string> &fieldMap,
                                     const MaintenanceHooks &hooks)
{
    // The caller's stream is used as it is; checkDictionary in changeLayout is where it gets
    // checked. This path takes no claim and uses the caller's hooks.
    auto make = [&](const TableInfo &, std::vector<std::uint8_t> &stream) -> TskResult {
        stream.assign(dictStream.begin(), dictStream.end());
        return kOk;
    };
    auto sources = [&](const TableInfo &old, const TableInfo &fresh,
                       std::vector<std::int32_t> &source) -> TskResult {
        const TskDataDictionary &to = *fresh.dict;
        // FieldMap names the old field for each new field by position; past its end a new field
        // looks for an old field of its own name. With new fields Amount and Price and FieldMap
        // {"Qty"}, Amount comes from old Qty and Price from old Price, or from nothing (-1) if no
        // field has that name.
        if (fieldMap.size() > static_cast<std::size_t>(to.FieldCount()))
            return kInvalidParameter;
        source.clear();
        for (std::int32_t i = 0; i < to.FieldCount(); ++i) {
            const std::string &wanted = static_cast<std::size_t>(i) < fieldMap.size()
                                            ? fieldMap[static_cast<std::size_t>(i)]
                                            : to.FieldName(i);
            const std::int32_t j = old.dict->GetFieldFromName(wanted);
            // An old field that cannot be converted to the new type is refused here, before any
            // record is rewritten.
            if (j >= 0 && !CanConvertField(old.dict->FieldType(j), to.FieldType(i)))
                return kInvalidParameter;
            source.push_back(j);
        }
        return kOk;
    };
    return changeLayout(name, make, sources, hooks);
}

} // namespace sk2server

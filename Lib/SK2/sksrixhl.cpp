// Index helpers, their registry, and composite keys.
#include "sksrixhl.h"

#include <algorithm>
#include <cstring>

#include "skllexcp.h"
#include "sktbbase.h"

namespace {

// Message numbers in SK_GENERAL_STRINGS raised by the registry and by TskIndexKeyBuilder.
constexpr TskResult kInvalidParameter = 338; // SK_GENERAL_STRINGS
constexpr TskResult kAlreadyRegistered = 343;
constexpr TskResult kNotRegistered = 344;
constexpr TskResult kTypeNotServed = 345;

constexpr int kIndexNoParameter = 2; // TskIndexKeyBuilder's IndexNo

// The registry, created on first registration or in sksrixhlInitialize and freed in
// sksrixhlFinalize.
TskThreadList *indexHelpers = nullptr;

bool isShortString(TskFieldType type)
{
    return type == sktShortString || type == sktANSIShortString;
}

// The characters a short string field holds: its length byte, never more than its Units.
std::uint32_t storedLength(const void *fieldValue, const TskFieldDescriptor &field)
{
    // Example: Units 10 with a length byte of 15 gives 10, so a corrupt length byte never reads
    // past the field.
    return std::min<std::uint32_t>(*static_cast<const std::uint8_t *>(fieldValue), field.Units);
}

} // namespace

// ---- Helpers ------------------------------------------------------------------------------

void TskSrIndexHelper::Initialize(const void *)
{
}

void TskSrIndexHelper::BuildKey(const void *fieldValue, void *keyPart, std::int32_t partLength,
                                const TskFieldDescriptor &field) const
{
    auto *key = static_cast<std::uint8_t *>(keyPart);
    const auto *value = static_cast<const std::uint8_t *>(fieldValue);
    // The whole field is copied raw, including a short string's length byte and any bytes after
    // its characters.
    if (partLength < 0) {
        std::memcpy(key, value, field.Length);
        return;
    }
    if (isShortString(field.FieldType)) {
        // The length byte counts only characters the value really holds: a key claiming more
        // would carry stale bytes from the record and no longer equal the value.
        std::uint32_t room =
            std::min<std::uint32_t>(static_cast<std::uint32_t>(partLength), field.Units);
        // Example: PartLength 5, Units 10, stored length 3 gives room 5 and length 3, so the key
        // is 3, three characters, then two zero bytes.
        std::uint32_t length = std::min(room, storedLength(fieldValue, field));
        key[0] = static_cast<std::uint8_t>(length);
        std::memcpy(key + 1, value + 1, length);
        std::memset(key + 1 + length, 0, room - length);
        return;
    }
    // Other types copy PartLength bytes, but never more than the field's Length.
    std::memcpy(key, value,
                std::min<std::uint32_t>(static_cast<std::uint32_t>(partLength), field.Length));
}

int TskSrIndexHelper::CompareKey(const void *key1, const void *key2, bool noCase,
                                 std::int32_t partLength, const TskFieldDescriptor &field) const
{
    std::uint32_t length = field.Length;
    if (partLength >= 0) {
        // A short string's part is its length byte and PartLength characters.
        std::uint64_t part =
            static_cast<std::uint64_t>(partLength) + (isShortString(field.FieldType) ? 1 : 0);
        // Example: a short string of Length 11 with PartLength 4 compares 5 bytes; PartLength 20
        // is held to 11.
        length = static_cast<std::uint32_t>(std::min<std::uint64_t>(part, field.Length));
    }
    return CompareFieldValues(key1, key2, field.FieldType, noCase, length);
}

void TskSrNumbersOnlyIH::BuildKey(const void *fieldValue, void *keyPart, std::int32_t partLength,
                                  const TskFieldDescriptor &field) const
{
    // Only short strings are filtered; every other type is built as the default helper builds it.
    if (!isShortString(field.FieldType)) {
        TskSrIndexHelper::BuildKey(fieldValue, keyPart, partLength, field);
        return;
    }
    auto *key = static_cast<std::uint8_t *>(keyPart);
    const auto *value = static_cast<const std::uint8_t *>(fieldValue);
    std::uint32_t room =
        partLength < 0
            ? field.Units
            : std::min<std::uint32_t>(static_cast<std::uint32_t>(partLength), field.Units);
    std::uint32_t length = storedLength(fieldValue, field);
    std::uint32_t kept = 0;
    // The loop stops at the stored length or once the key part is full. Example: "(5)-12" with
    // room 2 keeps "51".
    for (std::uint32_t i = 1; i <= length && kept < room; ++i) {
        std::uint8_t c = value[i];
        if ((c >= '0' && c <= '9') || c == 0xFE)
            key[1 + kept++] = c;
    }
    key[0] = static_cast<std::uint8_t>(kept);
    // The unused room is zeroed, so two values with the same digits give identical key parts.
    std::memset(key + 1 + kept, 0, room - kept);
}

// ---- Registry -----------------------------------------------------------------------------

void RegisterIndexHelperObject(TskSrIndexHelper *helper, const TskFieldTypeSet &fieldTypes,
                               const void *params)
{
    // The name is read first because a failed Insert frees the helper before the error is raised.
    std::string name = helper->KeyAsStr();
    if (!indexHelpers)
        indexHelpers = new TskThreadList;
    {
        TskWriteScope<TskThreadList> lock(indexHelpers);
        // Insert fails when a helper with the same name, ignoring case, is already in the list.
        if (!lock.List()->Insert(helper)) {
            helper->Free();
            RaiseTableError<EskServerException>(SK_GENERAL_STRINGS, kAlreadyRegistered, {name});
        }
        helper->SetFieldTypes(fieldTypes);
    }
    // Initialize runs after the write lock is released.
    helper->Initialize(params);
}

void UnregisterIndexHelpersIf(bool (*matches)(const TskSrIndexHelper *helper))
{
    TskWriteScope<TskThreadList> lock(indexHelpers);
    if (!lock.List())
        return;
    // The list is walked backwards so DeleteAt does not shift items that have not been visited
    // yet.
    for (std::int32_t i = lock.List()->Count() - 1; i >= 0; --i) {
        auto *helper = static_cast<TskSrIndexHelper *>(lock.List()->Items(i));
        if (matches(helper))
            lock.List()->DeleteAt(i);
    }
}

TskSrIndexHelper *FindIndexHelper(std::string_view name)
{
    TskReadScope<TskThreadList> lock(indexHelpers);
    if (!lock.List())
        return nullptr;
    // The pointer is returned after the read lock is released; it stays usable only until the
    // helper is unregistered.
    std::int32_t at = lock.List()->IndexOfStr(name);
    return at < 0 ? nullptr : static_cast<TskSrIndexHelper *>(lock.List()->Items(at));
}

std::int32_t IndexHelperCount()
{
    TskReadScope<TskThreadList> lock(indexHelpers);
    return lock.List() ? lock.List()->Count() : 0;
}

void sksrixhlInitialize()
{
    if (!indexHelpers)
        indexHelpers = new TskThreadList;
    TskFieldTypeSet defaultTypes;
    for (int type = sktBoolean; type <= sktDateTime; ++type)
        defaultTypes.set(type);
    for (int type = sktByteArray; type <= sktWideString; ++type)
        defaultTypes.set(type);
    TskFieldTypeSet shortStrings;
    shortStrings.set(sktShortString);
    shortStrings.set(sktANSIShortString);
    // The default helper is registered under the empty name.
    RegisterIndexHelper<TskSrIndexHelper>("", defaultTypes);
    RegisterIndexHelper<TskSrNumbersOnlyIH>("NumbersOnly", shortStrings);
}

void sksrixhlFinalize()
{
    if (!indexHelpers)
        return;
    UnregisterIndexHelpers<TskSrNumbersOnlyIH>();
    // This call also matches any remaining helper deriving from TskSrIndexHelper, so every
    // registered helper is gone before the list is freed.
    UnregisterIndexHelpers<TskSrIndexHelper>();
    FreeAndNil(indexHelpers);
}

// ---- Composite keys -----------------------------------------------------------------------

TskIndexKeyBuilder::TskIndexKeyBuilder(const TskDataDictionary &dictionary, std::int32_t indexNo)
    : dictionary_(dictionary)
{
    const TskIndexDescriptor &index = dictionary.Index(indexNo);
    // A key needs at least one field and at most skMaxKeyFields; anything else is reported as an
    // invalid IndexNo.
    if (index.FieldCount < 1 || index.FieldCount > skMaxKeyFields)
        RaiseTableError<EskServerException>(SK_GENERAL_STRINGS, kInvalidParameter,
                                            {dictionary.TableName(), kIndexNoParameter});
    ascending_ = index.Ascending;
    caseInsensitive_ = index.CaseInsensitive;
    std::uint32_t offset = 0;
    for (std::int32_t k = 0; k < index.FieldCount; ++k) {
        const TskFieldDescriptor &field = dictionary.Field(index.FieldNumbers[k]);
        const std::string &name = index.HelperNames[k];
        const TskSrIndexHelper *helper = FindIndexHelper(name);
        if (!helper)
            RaiseTableError<EskServerException>(SK_GENERAL_STRINGS, kNotRegistered, {name});
        if (!helper->FieldTypes().test(field.FieldType))
            RaiseTableError<EskServerException>(SK_GENERAL_STRINGS, kTypeNotServed,
                                                {name, FieldTypeDisplayName(field.FieldType)});
        // Example: key fields of Length 4 and 11 sit at offsets 0 and 4, the null bits start at
        // 15, and KeyLength is 16.
        parts_.push_back({&field, helper, offset});
        offset += field.Length;
    }
    nullBitsOffset_ = offset;
    // One null bit per key field, rounded up to whole bytes: 3 fields need 1 byte, 9 fields need
    // 2.
    keyLength_ = offset + (index.FieldCount + 7) / 8;
}

void TskIndexKeyBuilder::BuildKey(const void *record, void *key) const
{
    const auto *rec = static_cast<const std::uint8_t *>(record);
    auto *out = static_cast<std::uint8_t *>(key);
    // Zeroing first leaves null parts all zero and every unused null bit clear.
    std::memset(out, 0, keyLength_);
    // The record's null bitmap follows its field data, with bit n standing for field number n.
    const std::uint8_t *recordNulls = rec + dictionary_.FieldsLength();
    std::uint8_t *keyNulls = out + nullBitsOffset_;
    for (std::size_t k = 0; k < parts_.size(); ++k) {
        const Part &part = parts_[k];
        std::uint32_t n = static_cast<std::uint32_t>(part.field->Number);
        if ((recordNulls[n >> 3] >> (n & 7)) & 1)
            keyNulls[k >> 3] |= static_cast<std::uint8_t>(1u << (k & 7));
        else
            part.helper->BuildKey(rec + part.field->Offset, out + part.keyOffset, -1, *part.field);
    }
}

int TskIndexKeyBuilder::CompareKeys(const void *key1, const void *key2, std::int32_t fieldCount,
                                    std::int32_t partialLength) const
{
    const auto *a = static_cast<const std::uint8_t *>(key1);
    const auto *b = static_cast<const std::uint8_t *>(key2);
    // A negative count or one above the index's field count means every key field.
    std::size_t whole = fieldCount < 0 || static_cast<std::size_t>(fieldCount) > parts_.size()
                            ? parts_.size()
                            : static_cast<std::size_t>(fieldCount);
    // The next field is compared partially only when it exists and PartialLength is above 0.
    std::size_t last = whole < parts_.size() && partialLength > 0 ? whole + 1 : whole;
    for (std::size_t k = 0; k < last; ++k) {
        const Part &part = parts_[k];
        std::uint8_t mask = static_cast<std::uint8_t>(1u << (k & 7));
        bool null1 = a[nullBitsOffset_ + (k >> 3)] & mask;
        bool null2 = b[nullBitsOffset_ + (k >> 3)] & mask;
        int cmp;
        // Two nulls are equal; a null sorts before any value.
        if (null1 || null2)
            cmp = null1 == null2 ? 0 : (null1 ? -1 : 1);
        else
            cmp = part.helper->CompareKey(a + part.keyOffset, b + part.keyOffset, caseInsensitive_,
                                          k < whole ? -1 : partialLength, *part.field);
        if (cmp != 0)
            return ascending_ ? (cmp < 0 ? -1 : 1) : (cmp < 0 ? 1 : -1);
    }
    return 0;
}

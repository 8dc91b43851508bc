// Index helpers: named objects that build and compare the key part of one field of an index,
// their registry, and the composite keys of an index built and compared through them.
#pragma once

#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

#include "skllbase.h"
#include "sklldict.h"

using TskFieldTypeSet = std::bitset<skFieldTypeCount>;

// The default helper (registered under the empty name): copies key parts and compares them with
// CompareFieldValues. Keyed in the registry by its name, ignoring case.
class TskSrIndexHelper : public TskUCStrListItem {
public:
    explicit TskSrIndexHelper(std::string_view name) : TskUCStrListItem(name) {}

    const TskFieldTypeSet &FieldTypes() const { return fieldTypes_; }
    void SetFieldTypes(const TskFieldTypeSet &types) { fieldTypes_ = types; }

    // Called once after registration with the registration's parameters.
    virtual void Initialize(const void *params);
    // Writes the key part of one field from its value in record format. PartLength < 0: the
    // whole field (Length bytes). Otherwise at most PartLength bytes of the field; for a short
    // string field a length byte and at most PartLength characters, never more than the value
    // holds (the bytes after them up to PartLength are zero).
    virtual void BuildKey(const void *fieldValue, void *keyPart, std::int32_t partLength,
                          const TskFieldDescriptor &field) const;
    // The order of two key parts: the whole part when PartLength < 0, else its first PartLength
    // bytes (characters for the string types).
    virtual int CompareKey(const void *key1, const void *key2, bool noCase, std::int32_t partLength,
                           const TskFieldDescriptor &field) const;

private:
    TskFieldTypeSet fieldTypes_;
};

// "NumbersOnly": a short string's key part keeps only the digits and the character $FE, so
// that '(555) 123-4567' and '555.123.4567' are one key.
class TskSrNumbersOnlyIH : public TskSrIndexHelper {
public:
    using TskSrIndexHelper::TskSrIndexHelper;

    // Keeps '0' to '9' and $FE, in order, until the key part holds PartLength characters (the
    // field's Units when PartLength < 0, and never more than Units).
    void BuildKey(const void *fieldValue, void *keyPart, std::int32_t partLength,
                  const TskFieldDescriptor &field) const override;
};

// Registers Helper (which the registry then owns) under its name for FieldTypes and calls its
// Initialize(Params). A name already registered (ignoring case) frees Helper and raises
// EskServerException 343.
void RegisterIndexHelperObject(TskSrIndexHelper *helper, const TskFieldTypeSet &fieldTypes,
                               const void *params);

template <class HelperClass>
void RegisterIndexHelper(std::string_view name, const TskFieldTypeSet &fieldTypes,
                         const void *params = nullptr)
{
    RegisterIndexHelperObject(new HelperClass(name), fieldTypes, params);
}

// Frees every registered helper for which Matches is true.
void UnregisterIndexHelpersIf(bool (*matches)(const TskSrIndexHelper *helper));

// Frees every registered helper whose class is HelperClass or derives from it.
template <class HelperClass> void UnregisterIndexHelpers()
{
    UnregisterIndexHelpersIf([](const TskSrIndexHelper *helper) {
        return dynamic_cast<const HelperClass *>(helper) != nullptr;
    });
}

// The helper registered under Name (ignoring case); nil when there is none. Helpers live until
// they are unregistered.
TskSrIndexHelper *FindIndexHelper(std::string_view name);
std::int32_t IndexHelperCount();

// The registry's start-up (the list, the default helper for the types 0 to 17 and 45 to 50,
// "NumbersOnly" for 46 and 47) and shut-down (every helper freed, then the list).
void sksrixhlInitialize();
void sksrixhlFinalize();

// The key of a composite index, built from records and compared through the helpers of its key
// fields. Layout (the index's KeyLength bytes): each key field's part, the field's Length bytes,
// one after the other in key order; then one null bit per key field (bit k of the bytes that
// follow, least significant first), set when the field was null. A null part is all zeros and
// sorts before every value; a descending index reverses the whole order. The builder refers to
// the dictionary's descriptors: it is valid while the dictionary stays unchanged.
class TskIndexKeyBuilder {
public:
    // Resolves the helpers of a composite index. A user-defined key raises EskServerException
    // 338; a helper that is not registered 344; one that does not serve the field's type 345.
    TskIndexKeyBuilder(const TskDataDictionary &dictionary, std::int32_t indexNo);

    std::uint32_t KeyLength() const { return keyLength_; }
    std::int32_t FieldCount() const { return static_cast<std::int32_t>(parts_.size()); }

    // Key (KeyLength bytes) from Record (the dictionary's RecordLength bytes).
    void BuildKey(const void *record, void *key) const;
    // The order of two keys over their first FieldCount key fields, then, when PartialLength is
    // above 0, the first PartialLength characters of the next one. A FieldCount below 0 or above
    // the index's compares every key field.
    int CompareKeys(const void *key1, const void *key2, std::int32_t fieldCount = -1,
                    std::int32_t partialLength = 0) const;

private:
    struct Part {
        const TskFieldDescriptor *field;
        const TskSrIndexHelper *helper;
        std::uint32_t keyOffset;
    };

    const TskDataDictionary &dictionary_;
    std::vector<Part> parts_;
    std::uint32_t keyLength_ = 0;
    std::uint32_t nullBitsOffset_ = 0;
    bool ascending_ = true;
    bool caseInsensitive_ = false;
};

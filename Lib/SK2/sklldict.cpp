// The data dictionary: model, validation, record layout, the 691-byte index descriptor and the
// dictionary's byte stream.
#include "sklldict.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "io/ByteReader.h"
#include "skllexcp.h"
#include "sksrbase.h"
#include "sksrmgr.h"

namespace {

// SK_GENERAL_STRINGS ids raised here.
constexpr TskResult kItemMissing = 320;
constexpr TskResult kNoFields = 323;
constexpr TskResult kKeyFieldMissing = 324;
constexpr TskResult kUnknownFieldType = 325;
constexpr TskResult kRecordTooLong = 326;
constexpr TskResult kSecondBlobFile = 330;
constexpr TskResult kFileMissing = 332;
constexpr TskResult kBadExtension = 334;
constexpr TskResult kDuplicateExtension = 335;
constexpr TskResult kSecondDataFile = 336;
constexpr TskResult kEmptyCompositeIndex = 337;
constexpr TskResult kInvalidParameter = 338;
constexpr TskResult kBadBlockSize = 339;
constexpr TskResult kBadKeyLength = 340;
constexpr TskResult kDuplicateField = 341;
constexpr TskResult kDuplicateIndex = 342;
constexpr TskResult kSequentialIndexName = 432;
constexpr TskResult kDataFileDesc = 433;
// SK_SERVER_STRINGS id.
constexpr TskResult kTooManyIndexes = 82;

// Positions of AddField's Units and of AddIndex's FieldCount and FieldNumbers in their
// parameter lists, named in "Invalid parameter passed to routine".
constexpr int kUnitsParameter = 4;
constexpr int kFieldCountParameter = 4;
constexpr int kFieldNumbersParameter = 5;

// Upper bound on the summed field lengths that AddField accepts, 0x40000000 bytes.
constexpr std::uint64_t kMaxFieldsLength = 0x40000000;

[[noreturn]] void raiseGeneral(TskResult code, std::initializer_list<FormatArg> args)
{
    // Marked noreturn because RaiseTableError always throws.
    RaiseTableError<EskException>(SK_GENERAL_STRINGS, code, args);
}

std::string generalText(TskResult id)
{
    // With no string table loaded this gives an empty string, so the default names and
    // descriptions built from it are empty.
    return SK_GENERAL_STRINGS ? SK_GENERAL_STRINGS->GetString(id) : std::string();
}

std::string cut(std::string_view text, std::size_t maxLength)
{
    // Text longer than maxLength is truncated without error; shorter text is returned whole.
    return std::string(text.substr(0, maxLength));
}

bool isValidBlockSize(std::uint32_t size)
{
    // Only these five sizes are accepted, from 4096 to 65536, each double the one before.
    return size == 4096 || size == 8192 || size == 16384 || size == 32768 || size == 65536;
}

// 1 to MaxLen characters, none of " * . / : < > ? \ |
bool isValidName(std::string_view name, std::size_t maxLength)
{
    if (name.empty() || name.size() > maxLength)
        return false;
    // The characters searched are the quote, asterisk, dot, slash, colon, angle brackets, question
    // mark, backslash and bar.
    return name.find_first_of("\"*./:<>?\\|") == std::string_view::npos;
}

char upperAscii(char c)
{
    // Only ASCII a to z are changed; every other byte, including non-ASCII letters, is returned as
    // it is.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Names are equal when they are equal with 'a' to 'z' folded; no other letter folds.
bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upperAscii(a[i]) != upperAscii(b[i]))
            return false;
    }
    return true;
}

struct TypeInfo {
    const char *displayName;
    std::uint8_t length;   // 0: follows the units
    std::uint8_t maxUnits; // units kept up to this value, else forced to it (0: always 0)
    bool keepsUnits;       // Units and Decimals taken as given (floating and scaled types)
    bool takesDefault;
};

// typeInfo indexes this array by the type value, so row i describes field type i and the rows must
// follow TskFieldType from 0 through sktBLOBFile.
constexpr TypeInfo kTypes[] = {
    {"Boolean", 1, 0, false, true},
    {"Char", 1, 1, false, true},
    {"Wide Char", 2, 1, false, true},
    {"Byte", 1, 3, false, true},
    {"Word16", 2, 5, false, true},
    {"Word32", 4, 10, false, true},
    {"Int8", 1, 3, false, true},
    {"Int16", 2, 5, false, true},
    {"Int32", 4, 10, false, true},
    {"AutoInc", 4, 10, false, false},
    {"Single", 4, 0, true, true},
    {"Double", 8, 0, true, true},
    {"Extended", 10, 0, true, true},
    {"Comp", 8, 0, true, true},
    {"Currency", 8, 0, true, true},
    {"SysTools Date", 4, 0, false, true},
    {"SysTools Time", 4, 0, false, true},
    {"DateTime", 8, 0, false, true},
    {"BLOB", 8, 0, false, false},
    {"BLOB Memo", 8, 0, false, false},
    {"BLOB Fmt Memo", 8, 0, false, false},
    {"BLOB OLE Obj", 8, 0, false, false},
    {"BLOB Graphic", 8, 0, false, false},
    {"BLOB DBS OLE Obj", 8, 0, false, false},
    {"BLOB Typed Bin", 8, 0, false, false},
    {"BLOB File", 8, 0, false, false},
};

// Indexed by the type value minus sktByteArray, so these rows must follow the enum from
// sktByteArray to sktWideString.
constexpr TypeInfo kVariableTypes[] = {
    {"Byte Array", 0, 0, true, false},      {"ShortString", 0, 0, true, true},
    {"ANSI ShortString", 0, 0, true, true}, {"NullString", 0, 0, true, true},
    {"ANSI NullString", 0, 0, true, true},  {"Wide String", 0, 0, true, true},
};

// Any value outside both ranges gives null, so IsKnownFieldType reports it as unknown and AddField
// refuses it.
const TypeInfo *typeInfo(unsigned type)
{
    if (type <= sktBLOBFile)
        return &kTypes[type];
    if (type >= sktByteArray && type <= sktWideString)
        return &kVariableTypes[type - sktByteArray];
    return nullptr;
}

// Record length of a field of Type with Units, for the types whose length follows the units;
// 64-bit so that no units value wraps.
std::uint64_t variableLength(TskFieldType type, std::uint32_t units)
{
    // Byte arrays take exactly their units. Wide strings take two bytes per unit plus two, so 10
    // units take 22 bytes. Every other type here takes one byte more than its units, so 20 units
    // take 21 bytes.
    switch (type) {
    case sktByteArray:
        return units;
    case sktWideString:
        return (std::uint64_t{units} + 1) * 2;
    default:
        return std::uint64_t{units} + 1;
    }
}

bool isShortStringType(TskFieldType type)
{
    return type == sktShortString || type == sktANSIShortString;
}

void setBit(std::uint8_t *bits, std::uint32_t n, bool value)
{
    // Bit n lives in byte n/8 at bit n%8, counted from the low bit; field 10 uses byte 1 with mask
    // 0x04.
    std::uint8_t mask = static_cast<std::uint8_t>(1u << (n & 7));
    if (value)
        bits[n >> 3] |= mask;
    else
        bits[n >> 3] &= static_cast<std::uint8_t>(~mask);
}

bool bitIsSet(const std::uint8_t *bits, std::uint32_t n)
{
    return (bits[n >> 3] >> (n & 7)) & 1;
}

// A validity value sized to the field: the first Length bytes of Source, zeros after them.
std::vector<std::uint8_t> sizedValue(const std::vector<std::uint8_t> &source, std::uint32_t length)
{
    std::vector<std::uint8_t> value(length, 0);
    // A longer source is cut to the field's length; a shorter one is padded with zeros.
    std::copy_n(source.begin(), std::min<std::size_t>(source.size(), length), value.begin());
    return value;
}

std::unique_ptr<TskValidityCheck> sizedCopy(const TskValidityCheck &check, std::uint32_t length)
{
    // The flags are copied as they are; only the picture is cut and the three values are resized
    // to this field's length.
    auto copy = std::make_unique<TskValidityCheck>(check);
    copy->Picture = cut(check.Picture, skMaxPictureLength);
    copy->Min = sizedValue(check.Min, length);
    copy->Max = sizedValue(check.Max, length);
    copy->Default = sizedValue(check.Default, length);
    return copy;
}

} // namespace

bool IsKnownFieldType(unsigned type)
{
    return typeInfo(type) != nullptr;
}

bool FieldTypeTakesDefault(TskFieldType type)
{
    const TypeInfo *info = typeInfo(type);
    return info && info->takesDefault;
}

std::string FieldTypeDisplayName(unsigned type)
{
    if (const TypeInfo *info = typeInfo(type))
        return info->displayName;
    // Reserved types are numbered from 2, so sktReserved2 is shown as "Reserved2" and sktReserved2
    // + 3 as "Reserved5". Any other unknown value gets an empty name.
    if (type >= sktReserved2 && type <= sktReserved20)
        return "Reserved" + std::to_string(type - sktReserved2 + 2);
    return {};
}

TskFieldFamily FieldFamilyOf(TskFieldType type)
{
    // Comp is counted with the integers, not the floats.
    switch (type) {
    case sktChar:
    case sktWideChar:
    case sktShortString:
    case sktANSIShortString:
    case sktNullString:
    case sktANSINullString:
    case sktWideString:
        return TskFieldFamily::Text;
    case sktByte:
    case sktWord16:
    case sktWord32:
    case sktInt8:
    case sktInt16:
    case sktInt32:
    case sktAutoInc:
    case sktComp:
        return TskFieldFamily::Integer;
    case sktSingle:
    case sktDouble:
    case sktExtended:
    case sktCurrency:
        return TskFieldFamily::Float;
    case sktSysToolsDate:
    case sktSysToolsTime:
    case sktDateTime:
        return TskFieldFamily::DateTime;
    case sktBoolean:
        return TskFieldFamily::Boolean;
    default:
        // Byte arrays and any unlisted value that is not a BLOB type fall into Bytes.
        return type >= sktBLOB && type <= sktBLOBFile ? TskFieldFamily::Blob
                                                      : TskFieldFamily::Bytes;
    }
}

std::uint32_t FixedFieldTypeLength(TskFieldType type)
{
    const TypeInfo *info = typeInfo(type);
    // 0 covers both the variable-length types and unknown types; checkField reads 0 as "length
    // follows the units".
    return info ? info->length : 0;
}

// ---- The 691-byte index descriptor ---------------------------------------------------------

TskIndexDescriptorBytes EncodeIndexDescriptor(const TskIndexDescriptor &index)
{
    // The buffer is zeroed first, so bytes the writer does not fill stay zero.
    TskIndexDescriptorBytes bytes{};
    TskByteWriter writer(bytes.data(), bytes.size());
    // The fields are written in a fixed order that DecodeIndexDescriptor reads back in the same
    // order, so both must change together.
    writer.I32(index.Number);
    writer.NameField(index.Name, skMaxNameLength + 1);
    writer.NameField(index.Desc, skMaxDescLength + 1);
    writer.U32(index.FileNumber);
    writer.U32(index.KeyLength);
    writer.I32(index.FieldCount);
    // All FieldNumbers and HelperNames entries are written, whatever FieldCount says.
    for (std::int32_t number : index.FieldNumbers)
        writer.I32(number);
    for (const std::string &helper : index.HelperNames)
        writer.NameField(helper, skMaxNameLength + 1);
    writer.U8(index.AllowDups ? 1 : 0);
    writer.U8(index.Ascending ? 1 : 0);
    writer.U8(index.CaseInsensitive ? 1 : 0);
    return bytes;
}

TskIndexDescriptor DecodeIndexDescriptor(std::span<const std::uint8_t> bytes)
{
    TskByteReader reader(bytes);
    TskIndexDescriptor index;
    index.Number = reader.I32();
    index.Name = reader.NameField(skMaxNameLength + 1);
    index.Desc = reader.NameField(skMaxDescLength + 1);
    index.FileNumber = reader.U32();
    index.KeyLength = reader.U32();
    index.FieldCount = reader.I32();
    for (std::int32_t &number : index.FieldNumbers)
        number = reader.I32();
    for (std::string &helper : index.HelperNames)
        helper = reader.NameField(skMaxNameLength + 1);
    // AllowDups and Ascending are true only for a byte of 1, while CaseInsensitive is true for any
    // nonzero byte.
    index.AllowDups = reader.U8() == 1;
    index.Ascending = reader.U8() == 1;
    index.CaseInsensitive = reader.U8() != 0;
    // Failure is checked once, after all the reads.
    if (reader.Failed())
        throw EReadError("Index descriptor is shorter than 691 bytes");
    // -1 marks an index with no key fields, such as index 0 or a user index.
    if (index.FieldCount < -1 || index.FieldCount > skMaxKeyFields)
        throw EReadError("Index descriptor has an invalid field count");
    return index;
}

// ---- Model --------------------------------------------------------------------------------

TskDataDictionary::TskDataDictionary(std::uint32_t blockSize)
{
    // The block size is checked before anything is built, so a refused size leaves no partial
    // object.
    if (!isValidBlockSize(blockSize))
        raiseGeneral(kBadBlockSize, {blockSize});
    // The data file is added directly rather than through AddFile, becoming file 0.
    auto file = std::make_unique<TskFileDescriptor>();
    file->Desc = cut(generalText(kDataFileDesc), skMaxDescLength);
    file->Ext = "SK2";
    file->BlockSize = blockSize;
    file->FileType = skftData;
    files_.push_back(std::move(file));
    makeIndexZero();
}

TskDataDictionary::~TskDataDictionary() = default;

void TskDataDictionary::makeIndexZero()
{
    auto index = std::make_unique<TskIndexDescriptor>();
    std::string name = generalText(kSequentialIndexName);
    index->Name = cut(name, skMaxNameLength);
    index->Desc = cut(name, skMaxDescLength);
    index->FileNumber = 0;
    // Index 0 has an 8-byte key and no key fields, and is rebuilt here rather than read from a
    // stream.
    index->KeyLength = 8;
    index->FieldCount = -1;
    index->AllowDups = false;
    index->Ascending = true;
    index->CaseInsensitive = true;
    // Clearing first keeps the sequential index as the only entry, at position 0.
    indexes_.clear();
    indexes_.push_back(std::move(index));
}

void TskDataDictionary::SetTableName(std::string_view name)
{
    tableName_ = cut(name, skMaxNameLength);
}

std::int32_t TskDataDictionary::AddFile(std::string_view desc, std::string_view ext,
                                        std::uint32_t blockSize, std::uint8_t fileType)
{
    // The extension is cut before it is checked, so one that is too long is shortened, not
    // refused.
    std::string extension = cut(ext, skMaxExtLength);
    if (!isValidName(extension, skMaxExtLength))
        raiseGeneral(kBadExtension, {tableName_, extension});
    if (!isValidBlockSize(blockSize))
        raiseGeneral(kBadBlockSize, {blockSize});
    // A data file is accepted only while the list is empty, so it can only be file 0.
    if (fileType == skftData && !files_.empty())
        raiseGeneral(kSecondDataFile, {tableName_});
    for (const auto &file : files_) {
        // Extensions are compared exactly, with case, unlike field and index names.
        if (file->Ext == extension)
            raiseGeneral(kDuplicateExtension, {tableName_, extension});
    }
    // Only one BLOB file is allowed.
    if (fileType == skftBLOB) {
        for (const auto &file : files_) {
            if (file->FileType == skftBLOB)
                raiseGeneral(kSecondBlobFile, {tableName_});
        }
    }
    auto file = std::make_unique<TskFileDescriptor>();
    // A file's number is its position in the list.
    file->Number = FileCount();
    file->Desc = cut(desc, skMaxDescLength);
    file->Ext = extension;
    file->BlockSize = blockSize;
    file->FileType = fileType;
    std::int32_t number = file->Number;
    files_.push_back(std::move(file));
    // blobFileNumber_ keeps the number of the single BLOB file.
    if (fileType == skftBLOB)
        blobFileNumber_ = number;
    return number;
}

void TskDataDictionary::AddField(std::string_view name, std::string_view desc,
                                 TskFieldType fieldType, std::uint32_t units,
                                 std::uint32_t decimals, bool required,
                                 const TskValidityCheck *validityCheck)
{
    std::string fieldName = cut(name, skMaxNameLength);
    // The duplicate test uses the cut name and ignores ASCII case, so "Name" and "NAME" clash.
    if (GetFieldFromName(fieldName) != -1)
        raiseGeneral(kDuplicateField, {tableName_, fieldName});
    const TypeInfo *info = typeInfo(fieldType);
    if (!info)
        raiseGeneral(kUnknownFieldType, {static_cast<int>(fieldType)});

    auto field = std::make_unique<TskFieldDescriptor>();
    field->Name = std::move(fieldName);
    field->Desc = cut(desc, skMaxDescLength);
    field->FieldType = fieldType;
    // AutoInc fields are never required, whatever the caller passes.
    field->Required = fieldType == sktAutoInc ? false : required;
    // Fixed types take the table's length. Floating and scaled types keep Units and Decimals.
    // Char, Wide Char and AutoInc are forced to their maximum units. The other types are capped,
    // so a Word16 given 8 units keeps 5.
    if (info->length != 0) {
        field->Length = info->length;
        if (info->keepsUnits) {
            field->Units = units;
            field->Decimals = decimals;
        } else if (fieldType == sktChar || fieldType == sktWideChar || fieldType == sktAutoInc) {
            field->Units = info->maxUnits;
        } else {
            field->Units = units <= info->maxUnits ? units : info->maxUnits;
        }
    } else {
        // A short string's length byte counts at most 255 characters, and no field may be longer
        // than the largest record; anything more would wrap the record's offsets.
        std::uint64_t length = variableLength(fieldType, units);
        // A ShortString of 300 units is refused here, before any length is stored.
        if ((isShortStringType(fieldType) && units > skMaxShortStringUnits) ||
            length > skMaxFieldLength)
            raiseGeneral(kInvalidParameter, {tableName_, kUnitsParameter});
        field->Units = units;
        field->Length = static_cast<std::uint32_t>(length);
    }
    // Keeps every record length, bitmap included, far inside 32 bits; CheckValid refuses any
    // record longer than its block long before this.
    if (std::uint64_t{fieldsLength_} + field->Length > kMaxFieldsLength)
        raiseGeneral(kRecordTooLong, {tableName_});

    // Only the default is kept from the given check; its picture and bounds are dropped here, and
    // Assign puts the full check back afterwards.
    bool takesDefault = info->takesDefault && validityCheck && validityCheck->HasDefault;
    if (takesDefault) {
        field->ValidityCheck = std::make_unique<TskValidityCheck>();
        field->ValidityCheck->HasDefault = true;
        field->ValidityCheck->Default = sizedValue(validityCheck->Default, field->Length);
    }
    field->Number = FieldCount();
    // Fields are laid end to end with no gaps: an Int32 and then a Double take offsets 0 and 4,
    // leaving fieldsLength_ at 12.
    field->Offset = fieldsLength_;
    fieldsLength_ = field->Offset + field->Length;
    // Only fields given a default go into this list, which SetDefaultFieldValues reads.
    if (takesDefault)
        defaultFields_.push_back(field->Number);
    fields_.push_back(std::move(field));
}

std::uint32_t TskDataDictionary::compositeKeyLength(const TskIndexDescriptor &index) const
{
    std::uint32_t length = 0;
    // The field numbers are not checked here; AddIndex, CheckValid and readIndexes check them
    // before calling.
    for (std::int32_t i = 0; i < index.FieldCount; ++i)
        length += fields_[index.FieldNumbers[i]]->Length;
    // Adds one bit per key field, rounded up to whole bytes. Three key fields of 4, 2 and 21 bytes
    // give 27 + (3 + 7) / 8 = 28.
    return length + (index.FieldCount + 7) / 8;
}

void TskDataDictionary::appendIndex(std::unique_ptr<TskIndexDescriptor> index)
{
    // An index's number is its position in the list, which Assign and stream reads rely on when
    // they renumber.
    index->Number = IndexCount();
    indexes_.push_back(std::move(index));
}

void TskDataDictionary::AddIndex(std::string_view name, std::string_view desc,
                                 std::uint32_t fileNumber, std::int32_t fieldCount,
                                 std::span<const std::int32_t> fieldNumbers,
                                 std::span<const std::string> helperNames, bool allowDups,
                                 bool ascending, bool caseInsensitive)
{
    std::string indexName = cut(name, skMaxNameLength);
    if (GetIndexFromName(indexName) != -1)
        raiseGeneral(kDuplicateIndex, {tableName_, indexName});
    // fileNumber is unsigned, so only the upper bound needs checking.
    if (fileNumber >= files_.size())
        raiseGeneral(kFileMissing, {tableName_, fileNumber});
    // A descriptor holds at most 16 key fields.
    if (fieldCount < 0 || fieldCount > skMaxKeyFields)
        raiseGeneral(kInvalidParameter, {tableName_, kFieldCountParameter});
    // The span must hold at least fieldCount numbers; any beyond that are ignored.
    if (fieldNumbers.size() < static_cast<std::size_t>(fieldCount))
        raiseGeneral(kInvalidParameter, {tableName_, kFieldNumbersParameter});
    for (std::int32_t i = 0; i < fieldCount; ++i) {
        if (fieldNumbers[i] < 0 || fieldNumbers[i] >= FieldCount())
            raiseGeneral(kKeyFieldMissing, {tableName_, fieldNumbers[i]});
    }
    auto index = std::make_unique<TskIndexDescriptor>();
    index->Name = std::move(indexName);
    index->Desc = cut(desc, skMaxDescLength);
    index->FileNumber = fileNumber;
    index->FieldCount = fieldCount;
    for (std::int32_t i = 0; i < fieldCount; ++i) {
        index->FieldNumbers[i] = fieldNumbers[i];
        // Helper names are optional; entries past the end of helperNames stay empty.
        if (static_cast<std::size_t>(i) < helperNames.size())
            index->HelperNames[i] = cut(helperNames[i], skMaxNameLength);
    }
    index->AllowDups = allowDups;
    index->Ascending = ascending;
    index->CaseInsensitive = caseInsensitive;
    // The key length is always derived from the fields, never taken from the caller.
    index->KeyLength = compositeKeyLength(*index);
    appendIndex(std::move(index));
}

void TskDataDictionary::AddUserIndex(std::string_view name, std::string_view desc,
                                     std::uint32_t fileNumber, std::uint32_t keyLength,
                                     bool allowDups, bool ascending, bool caseInsensitive)
{
    // No name check happens here; a clashing name is refused later by CheckValid.
    if (fileNumber >= files_.size())
        raiseGeneral(kFileMissing, {tableName_, fileNumber});
    // The key length is taken as given, from 1 to 1024 bytes, since there are no fields to derive
    // it from.
    if (keyLength < 1 || keyLength > 1024)
        raiseGeneral(kBadKeyLength, {keyLength});
    auto index = std::make_unique<TskIndexDescriptor>();
    index->Name = cut(name, skMaxNameLength);
    index->Desc = cut(desc, skMaxDescLength);
    index->FileNumber = fileNumber;
    index->KeyLength = keyLength;
    // -1 marks this as a user index, which Assign and the stream use to choose between
    // AddUserIndex and AddIndex.
    index->FieldCount = -1;
    index->AllowDups = allowDups;
    index->Ascending = ascending;
    index->CaseInsensitive = caseInsensitive;
    appendIndex(std::move(index));
}

void TskDataDictionary::Clear(bool removeAllFiles)
{
    fields_.clear();
    // Index 0 stays, so the list always keeps its sequential index.
    indexes_.resize(1);
    // Without removeAllFiles only the data file at position 0 stays. The table name and encryption
    // flag are left as they are.
    files_.resize(removeAllFiles || files_.empty() ? 0 : 1);
    defaultFields_.clear();
    fieldsLength_ = 0;
    blobFileNumber_ = 0;
}

void TskDataDictionary::swapContent(TskDataDictionary &other) noexcept
{
    // The table name is not swapped, so each dictionary keeps its own; Assign and ReadFromStream
    // copy it into the dictionary built aside, so errors raised while building it name this table.
    std::swap(isEncrypted_, other.isEncrypted_);
    std::swap(files_, other.files_);
    std::swap(blobFileNumber_, other.blobFileNumber_);
    std::swap(fields_, other.fields_);
    std::swap(fieldsLength_, other.fieldsLength_);
    std::swap(indexes_, other.indexes_);
    std::swap(defaultFields_, other.defaultFields_);
}

void TskDataDictionary::Assign(const TskDataDictionary &source)
{
    if (&source == this)
        return;
    // Built aside and swapped in, so a refused item leaves this dictionary as it was.
    TskDataDictionary copy(4096);
    copy.tableName_ = tableName_;
    // Every file is dropped, so the source's files, its data file included, are added again in
    // order and keep their numbers.
    copy.Clear(true);
    copy.isEncrypted_ = source.isEncrypted_;
    for (const auto &file : source.files_)
        copy.AddFile(file->Desc, file->Ext, file->BlockSize, file->FileType);
    for (const auto &field : source.fields_) {
        copy.AddField(field->Name, field->Desc, field->FieldType, field->Units, field->Decimals,
                      field->Required, field->ValidityCheck.get());
        // AddField kept only the default; the full check is replaced by a copy sized to the new
        // field, including for types that take no default.
        if (field->ValidityCheck) {
            auto &added = *copy.fields_.back();
            added.ValidityCheck = sizedCopy(*field->ValidityCheck, added.Length);
        }
    }
    // Index 0 is skipped because the copy already has its own.
    for (std::size_t i = 1; i < source.indexes_.size(); ++i) {
        const TskIndexDescriptor &index = *source.indexes_[i];
        if (index.FieldCount == -1) {
            copy.AddUserIndex(index.Name, index.Desc, index.FileNumber, index.KeyLength,
                              index.AllowDups, index.Ascending, index.CaseInsensitive);
        } else {
            copy.AddIndex(index.Name, index.Desc, index.FileNumber, index.FieldCount,
                          index.FieldNumbers, index.HelperNames, index.AllowDups, index.Ascending,
                          index.CaseInsensitive);
        }
    }
    swapContent(copy);
}

void TskDataDictionary::CheckValid()
{
    if (fields_.empty())
        raiseGeneral(kNoFields, {tableName_});
    // The first test keeps the subtraction from wrapping when the block is smaller than the
    // overhead.
    if (BlockSize() < skRecordOverhead || RecordLength() > BlockSize() - skRecordOverhead)
        raiseGeneral(kRecordTooLong, {tableName_});
    if (IndexCount() > skMaxIndexes)
        RaiseTableError<EskException>(SK_SERVER_STRINGS, kTooManyIndexes, {tableName_});
    // Composite key lengths are derived again here, so a changed field length is reflected in
    // every key.
    for (std::size_t i = 1; i < indexes_.size(); ++i) {
        TskIndexDescriptor &index = *indexes_[i];
        if (index.FieldCount == -1)
            continue;
        // AddIndex accepts a field count of 0; such an index is refused here.
        if (index.FieldCount == 0)
            raiseGeneral(kEmptyCompositeIndex, {tableName_});
        if (index.FieldCount < 0 || index.FieldCount > skMaxKeyFields)
            raiseGeneral(kInvalidParameter, {tableName_, kFieldCountParameter});
        for (std::int32_t k = 0; k < index.FieldCount; ++k) {
            if (index.FieldNumbers[k] < 0 || index.FieldNumbers[k] >= FieldCount())
                raiseGeneral(kKeyFieldMissing, {tableName_, index.FieldNumbers[k]});
        }
        index.KeyLength = compositeKeyLength(index);
    }
    for (const auto &field : fields_) {
        // GetFieldFromName returns the first match, so a later field whose name equals an earlier
        // one when ASCII case is ignored returns the earlier number and is refused.
        if (GetFieldFromName(field->Name) != field->Number)
            raiseGeneral(kDuplicateField, {tableName_, field->Name});
    }
    for (std::size_t i = 1; i < indexes_.size(); ++i) {
        // The search includes index 0, so a user index named like the sequential index is refused
        // too.
        if (GetIndexFromName(indexes_[i]->Name) != indexes_[i]->Number)
            raiseGeneral(kDuplicateIndex, {tableName_, indexes_[i]->Name});
    }
}

// ---- Queries ------------------------------------------------------------------------------

void TskDataDictionary::raiseItem(std::int32_t number) const
{
    raiseGeneral(kItemMissing, {tableName_, number});
}

const TskFieldDescriptor &TskDataDictionary::Field(std::int32_t fieldNo) const
{
    // Field, File and Index all raise the same "item missing" error, naming only the number.
    if (fieldNo < 0 || fieldNo >= FieldCount())
        raiseItem(fieldNo);
    return *fields_[fieldNo];
}

const TskFileDescriptor &TskDataDictionary::File(std::int32_t fileNo) const
{
    if (fileNo < 0 || fileNo >= FileCount())
        raiseItem(fileNo);
    return *files_[fileNo];
}

const TskIndexDescriptor &TskDataDictionary::Index(std::int32_t indexNo) const
{
    if (indexNo < 0 || indexNo >= IndexCount())
        raiseItem(indexNo);
    return *indexes_[indexNo];
}

std::int32_t TskDataDictionary::GetFieldFromName(std::string_view name) const
{
    // Names are compared as sameName does; the first match wins and -1 means none.
    for (const auto &field : fields_) {
        if (sameName(field->Name, name))
            return field->Number;
    }
    return -1;
}

std::int32_t TskDataDictionary::GetIndexFromName(std::string_view name) const
{
    for (const auto &index : indexes_) {
        if (sameName(index->Name, name))
            return index->Number;
    }
    return -1;
}

std::uint32_t TskDataDictionary::BlockSize() const
{
    // The block size is that of file 0, or 4096 when Clear(true) has left no files.
    return files_.empty() ? 4096 : files_[0]->BlockSize;
}

// ---- Record operations --------------------------------------------------------------------

void TskDataDictionary::checkFieldNo(std::int32_t fieldNo) const
{
    if (fieldNo < 0 || fieldNo >= FieldCount())
        raiseItem(fieldNo);
}

void TskDataDictionary::InitRecord(void *record) const
{
    // With no fields the record is left untouched.
    if (!record || fields_.empty())
        return;
    // The whole record, spare bytes after a short bitmap included: pooled buffers are not
    // cleared and the record goes to the server as it stands.
    auto *bytes = static_cast<std::uint8_t *>(record);
    std::memset(bytes, 0, RecordLength());
    // Every bit in the null bitmap after the field bytes is set, so a fresh record starts with all
    // fields null.
    std::memset(bytes + fieldsLength_, 0xFF, NullBitmapLength());
}

bool TskDataDictionary::IsRecordFieldNull(std::int32_t fieldNo, const void *record) const
{
    checkFieldNo(fieldNo);
    // A missing record reports every field as null.
    if (!record)
        return true;
    return bitIsSet(static_cast<const std::uint8_t *>(record) + fieldsLength_,
                    static_cast<std::uint32_t>(fieldNo));
}

void TskDataDictionary::GetRecordField(std::int32_t fieldNo, const void *record, void *dest,
                                       bool &isNull) const
{
    isNull = IsRecordFieldNull(fieldNo, record);
    // When the field is null, dest is not written.
    if (!isNull && dest) {
        const TskFieldDescriptor &field = *fields_[fieldNo];
        std::memcpy(dest, static_cast<const std::uint8_t *>(record) + field.Offset, field.Length);
    }
}

void TskDataDictionary::SetRecordField(std::int32_t fieldNo, void *record, const void *source) const
{
    checkFieldNo(fieldNo);
    if (!record)
        return;
    auto *bytes = static_cast<std::uint8_t *>(record);
    const TskFieldDescriptor &field = *fields_[fieldNo];
    if (source) {
        // memmove is used, so the source may overlap the record. A null source zeroes the field
        // and marks it null instead.
        std::memmove(bytes + field.Offset, source, field.Length);
        setBit(bytes + fieldsLength_, static_cast<std::uint32_t>(fieldNo), false);
    } else {
        std::memset(bytes + field.Offset, 0, field.Length);
        setBit(bytes + fieldsLength_, static_cast<std::uint32_t>(fieldNo), true);
    }
}

void TskDataDictionary::SetRecordFieldNull(std::int32_t fieldNo, void *record, bool isNull) const
{
    checkFieldNo(fieldNo);
    if (!record)
        return;
    auto *bytes = static_cast<std::uint8_t *>(record);
    const TskFieldDescriptor &field = *fields_[fieldNo];
    // The field's bytes are zeroed whether it becomes null or not.
    std::memset(bytes + field.Offset, 0, field.Length);
    setBit(bytes + fieldsLength_, static_cast<std::uint32_t>(fieldNo), isNull);
}

void TskDataDictionary::SetDefaultFieldValues(void *record) const
{
    if (!record)
        return;
    auto *bytes = static_cast<std::uint8_t *>(record);
    for (std::int32_t fieldNo : defaultFields_) {
        const TskFieldDescriptor &field = *fields_[fieldNo];
        const TskValidityCheck *check = field.ValidityCheck.get();
        // Only fields that are still null get their default, so values already set are kept.
        if (!check || !check->HasDefault || !bitIsSet(bytes + fieldsLength_, fieldNo))
            continue;
        std::size_t given = std::min<std::size_t>(check->Default.size(), field.Length);
        std::memcpy(bytes + field.Offset, check->Default.data(), given);
        // A default shorter than the field is padded with zeros, and the field is then marked not
        // null.
        std::memset(bytes + field.Offset + given, 0, field.Length - given);
        setBit(bytes + fieldsLength_, static_cast<std::uint32_t>(fieldNo), false);
    }
}

// ---- The stream ---------------------------------------------------------------------------

namespace {

// Tags of the value encoding.
constexpr std::uint8_t kTagInt8 = 2;
constexpr std::uint8_t kTagInt16 = 3;
constexpr std::uint8_t kTagInt32 = 4;
constexpr std::uint8_t kTagString = 6;
constexpr std::uint8_t kTagFalse = 8;
constexpr std::uint8_t kTagTrue = 9;
constexpr std::uint8_t kTagLongString = 12;

[[noreturn]] void damaged(const std::string &what)
{
    throw EReadError("Invalid data dictionary stream: " + what);
}

// The value encoding over a bounded reader; every failure raises EReadError.
class ValueReader {
public:
    // bytes_ is kept whole so NextIsString can peek, and start_ turns reader positions back into
    // stream positions.
    ValueReader(std::span<const std::uint8_t> bytes, std::size_t position)
        : bytes_(bytes), reader_(bytes.subspan(position)), start_(position)
    {
    }

    std::int32_t Integer()
    {
        std::uint8_t tag = tagByte();
        std::int32_t value = 0;
        // The tag chooses how many bytes follow; any other tag raises.
        switch (tag) {
        case kTagInt8:
            value = reader_.I8();
            break;
        case kTagInt16:
            value = reader_.I16();
            break;
        case kTagInt32:
            value = reader_.I32();
            break;
        default:
            damaged("an integer was expected");
        }
        check();
        return value;
    }

    // Only tag 9 reads as True.
    bool Boolean() { return tagByte() == kTagTrue; }

    std::string String(std::size_t maxLength)
    {
        std::uint8_t tag = tagByte();
        std::size_t length = 0;
        // The length comes from a 1-byte prefix for tag 6 and a 4-byte prefix for tag 12.
        if (tag == kTagString)
            length = reader_.U8();
        else if (tag == kTagLongString)
            length = reader_.U32();
        else
            damaged("a string was expected");
        // The whole stored length is consumed, but only maxLength characters are kept: with
        // maxLength 10, a 40-character string uses 40 bytes and yields 10.
        auto chars = reader_.Bytes(length);
        check();
        if (chars.empty())
            return {};
        return std::string(reinterpret_cast<const char *>(chars.data()),
                           std::min(length, maxLength));
    }

    // True when the next value is a string (of either form).
    bool NextIsString() const
    {
        // Looks at the next tag without consuming it; readIndexes uses this for helper names,
        // which are present only when not empty.
        std::size_t at = start_ + reader_.Position();
        return reader_.Ok() && at < bytes_.size() &&
               (bytes_[at] == kTagString || bytes_[at] == kTagLongString);
    }

    void Block(std::vector<std::uint8_t> &dest, std::size_t length)
    {
        // Exactly length raw bytes are read, with no tag before them.
        auto block = reader_.Bytes(length);
        check();
        dest.assign(block.begin(), block.end());
    }

    std::size_t Remaining() const { return reader_.Remaining(); }
    std::size_t Position() const { return start_ + reader_.Position(); }

private:
    std::uint8_t tagByte()
    {
        std::uint8_t tag = reader_.U8();
        check();
        return tag;
    }

    void check() const
    {
        if (reader_.Failed())
            damaged("the stream ends early");
    }

    std::span<const std::uint8_t> bytes_;
    TskByteReader reader_;
    std::size_t start_;
};

class ValueWriter {
public:
    explicit ValueWriter(std::vector<std::uint8_t> &out) : out_(out) {}

    void Integer(std::int32_t value)
    {
        // The smallest form that holds the value is chosen: 100 takes tag 2 and one byte, while
        // 300 takes tag 3 and the bytes 0x2C, 0x01.
        if (value >= -128 && value <= 127) {
            out_.push_back(kTagInt8);
            out_.push_back(static_cast<std::uint8_t>(value));
        } else if (value >= -32768 && value <= 32767) {
            out_.push_back(kTagInt16);
            put(static_cast<std::uint32_t>(value), 2);
        } else {
            out_.push_back(kTagInt32);
            put(static_cast<std::uint32_t>(value), 4);
        }
    }

    void Boolean(bool value) { out_.push_back(value ? kTagTrue : kTagFalse); }

    void String(std::string_view text)
    {
        // Strings longer than 255 characters are cut, and only the short form is written, though
        // the reader also accepts the long form.
        std::size_t length = std::min<std::size_t>(text.size(), 255);
        out_.push_back(kTagString);
        out_.push_back(static_cast<std::uint8_t>(length));
        out_.insert(out_.end(), text.begin(), text.begin() + length);
    }

    // The first Length bytes of Value, zeros for any it lacks.
    void Block(const std::vector<std::uint8_t> &value, std::uint32_t length)
    {
        // A 2-byte value for a 4-byte field is written as its 2 bytes followed by 2 zeros.
        std::size_t given = std::min<std::size_t>(value.size(), length);
        out_.insert(out_.end(), value.begin(), value.begin() + given);
        out_.insert(out_.end(), length - given, 0);
    }

private:
    void put(std::uint32_t value, int count)
    {
        // The low byte is written first.
        for (int i = 0; i < count; ++i, value >>= 8)
            out_.push_back(static_cast<std::uint8_t>(value));
    }

    std::vector<std::uint8_t> &out_;
};

std::uint32_t asUnsigned(std::int32_t value)
{
    // Negative stream values become very large, for example -1 becomes 4294967295, so they fail
    // the range checks that follow.
    return static_cast<std::uint32_t>(value);
}

} // namespace

// Reads and writes the stream's items, and checks that what was read describes a dictionary
// whose records and keys stay inside their buffers.
class TskDictionaryStream {
public:
    static void Read(TskDataDictionary &dict, ValueReader &in)
    {
        // Files are cleared too, since the stream lists all of them, including the data file.
        dict.Clear(true);
        dict.isEncrypted_ = in.Boolean();
        readFiles(dict, in);
        readFields(dict, in);
        std::uint32_t fieldsLength = asUnsigned(in.Integer());
        // The stored total must equal the running total built while the fields were read.
        if (fieldsLength != dict.fieldsLength_)
            damaged("FieldsLength does not match the fields");
        readIndexes(dict, in);
        try {
            // Validity errors from CheckValid are turned into EReadError, so a reader gets one
            // exception type.
            dict.CheckValid();
        } catch (const EskException &e) {
            damaged(e.Message());
        }
    }

    static void Write(const TskDataDictionary &dict, ValueWriter &out)
    {
        out.Boolean(dict.isEncrypted_);
        // The items are written in the order Read reads them, so the two must change together.
        out.Integer(dict.FileCount());
        for (const auto &file : dict.files_) {
            out.String(file->Desc);
            out.String(file->Ext);
            out.Integer(static_cast<std::int32_t>(file->BlockSize));
            out.Integer(file->FileType);
        }
        out.Integer(dict.FieldCount());
        for (const auto &field : dict.fields_) {
            out.String(field->Name);
            out.String(field->Desc);
            out.Integer(static_cast<std::int32_t>(field->Units));
            out.Integer(static_cast<std::int32_t>(field->Decimals));
            out.Integer(static_cast<std::int32_t>(field->Offset));
            out.Integer(static_cast<std::int32_t>(field->Length));
            out.Integer(field->FieldType);
            out.Boolean(field->Required);
            const TskValidityCheck *check = field->ValidityCheck.get();
            out.Boolean(check != nullptr);
            if (!check)
                continue;
            out.String(check->Picture.substr(0, skMaxPictureLength));
            out.Boolean(check->HasMin);
            out.Boolean(check->HasMax);
            out.Boolean(check->HasDefault);
            if (check->HasMin)
                out.Block(check->Min, field->Length);
            if (check->HasMax)
                out.Block(check->Max, field->Length);
            if (check->HasDefault)
                out.Block(check->Default, field->Length);
        }
        out.Integer(static_cast<std::int32_t>(dict.fieldsLength_));
        // The count includes index 0, which is not written; readIndexes expects that.
        out.Integer(dict.IndexCount());
        for (std::size_t i = 1; i < dict.indexes_.size(); ++i) {
            const TskIndexDescriptor &index = *dict.indexes_[i];
            out.String(index.Name);
            out.String(index.Desc);
            out.Integer(static_cast<std::int32_t>(index.FileNumber));
            out.Integer(static_cast<std::int32_t>(index.KeyLength));
            out.Integer(index.FieldCount);
            for (std::int32_t k = 0; k < index.FieldCount; ++k) {
                out.Integer(index.FieldNumbers[k]);
                // A helper name is written only when present; the reader detects it with
                // NextIsString.
                if (!index.HelperNames[k].empty())
                    out.String(index.HelperNames[k]);
            }
            out.Boolean(index.AllowDups);
            out.Boolean(index.Ascending);
            out.Boolean(index.CaseInsensitive);
        }
    }

private:
    // A count read from the stream, refused when it is negative or when the bytes left could
    // not hold that many items of at least MinItemSize bytes each.
    static std::int32_t count(ValueReader &in, std::size_t minItemSize, const char *what)
    {
        std::int32_t n = in.Integer();
        // With 100 bytes left and a minimum of 10 per item, at most 10 items are accepted, so a
        // damaged count cannot drive a huge reservation or loop.
        if (n < 0 || static_cast<std::size_t>(n) > in.Remaining() / minItemSize)
            damaged(std::string("impossible ") + what + " count");
        return n;
    }

    static void readFiles(TskDataDictionary &dict, ValueReader &in)
    {
        // Desc (2), Ext (3), BlockSize (3), FileType (2).
        std::int32_t fileCount = count(in, 10, "file");
        // At least one file, the data file, must be present.
        if (fileCount < 1)
            damaged("no data file");
        for (std::int32_t i = 0; i < fileCount; ++i) {
            std::string desc = in.String(skMaxDescLength);
            std::string ext = in.String(skMaxExtLength);
            std::uint32_t blockSize = asUnsigned(in.Integer());
            std::int32_t fileType = in.Integer();
            if (fileType < 0 || fileType > 255)
                damaged("invalid file type");
            try {
                // AddFile applies its usual rules, so a bad extension or block size, or a second
                // data or BLOB file, is refused.
                dict.AddFile(desc, ext, blockSize, static_cast<std::uint8_t>(fileType));
            } catch (const EskException &e) {
                damaged(e.Message());
            }
        }
    }

    // Checks a field's type, Units, Length and Offset against each other and against the
    // fields before it: the record layout has no gaps and no field is longer than a record.
    static void checkField(const TskDataDictionary &dict, const TskFieldDescriptor &field)
    {
        std::string which = " (field " + std::to_string(field.Number) + ")";
        if (!IsKnownFieldType(field.FieldType))
            damaged("unknown field type" + which);
        std::uint32_t fixed = FixedFieldTypeLength(field.FieldType);
        if (fixed != 0) {
            // Fixed types must keep their exact length.
            if (field.Length != fixed)
                damaged("field length does not match its type" + which);
        } else {
            if (isShortStringType(field.FieldType) && field.Units > skMaxShortStringUnits)
                damaged("short string longer than 255 characters" + which);
            // The stored length must be the one variableLength derives from the units.
            if (variableLength(field.FieldType, field.Units) != field.Length)
                damaged("field length does not match its units" + which);
        }
        // Each offset must equal the running total so far, so fields neither overlap nor leave
        // gaps.
        if (field.Offset != dict.fieldsLength_)
            damaged("field offset out of place" + which);
        // Summed in 64 bits, so a large offset plus length cannot wrap past the test.
        if (std::uint64_t{field.Offset} + field.Length > skMaxFieldLength)
            damaged("fields longer than any record" + which);
    }

    static void readFields(TskDataDictionary &dict, ValueReader &in)
    {
        // Name (2), Desc (2), four Integers (8), type (2), two Booleans (2).
        std::int32_t fieldCount = count(in, 16, "field");
        // fieldCount has already been bounded by the bytes left, so the reservation stays small
        // for a damaged stream.
        dict.fields_.reserve(static_cast<std::size_t>(fieldCount) + 1);
        for (std::int32_t i = 0; i < fieldCount; ++i) {
            auto field = std::make_unique<TskFieldDescriptor>();
            // Fields take their numbers from their position, not from the stream.
            field->Number = i;
            field->Name = in.String(skMaxNameLength);
            field->Desc = in.String(skMaxDescLength);
            field->Units = asUnsigned(in.Integer());
            field->Decimals = asUnsigned(in.Integer());
            field->Offset = asUnsigned(in.Integer());
            field->Length = asUnsigned(in.Integer());
            // Only the low byte of the stored type is kept.
            field->FieldType = static_cast<TskFieldType>(in.Integer() & 0xFF);
            field->Required = in.Boolean();
            // The field is checked before its validity values are read, since each Block reads
            // field->Length bytes.
            checkField(dict, *field);
            if (in.Boolean()) {
                auto check = std::make_unique<TskValidityCheck>();
                check->Picture = in.String(skMaxPictureLength);
                check->HasMin = in.Boolean();
                check->HasMax = in.Boolean();
                check->HasDefault = in.Boolean();
                if (check->HasMin)
                    in.Block(check->Min, field->Length);
                if (check->HasMax)
                    in.Block(check->Max, field->Length);
                if (check->HasDefault)
                    in.Block(check->Default, field->Length);
                // Only the types that keep a default get one applied to new records: a BLOB
                // number copied into every new record would share one BLOB between them.
                if (check->HasDefault && FieldTypeTakesDefault(field->FieldType))
                    dict.defaultFields_.push_back(i);
                field->ValidityCheck = std::move(check);
            }
            // The running total after this field is what the next field's offset is checked
            // against.
            dict.fieldsLength_ = field->Offset + field->Length;
            dict.fields_.push_back(std::move(field));
        }
    }

    static void readIndexes(TskDataDictionary &dict, ValueReader &in)
    {
        // Index 0 is not in the stream. Each other index takes at least Name (2), Desc (2),
        // three Integers (6) and three Booleans (3).
        std::int32_t indexCount = in.Integer();
        // The count includes index 0, so indexCount - 1 entries follow, each needing at least 13
        // bytes.
        if (indexCount < 1 || indexCount > skMaxIndexes ||
            static_cast<std::size_t>(indexCount - 1) > in.Remaining() / 13)
            damaged("invalid index count");
        for (std::int32_t i = 1; i < indexCount; ++i) {
            auto index = std::make_unique<TskIndexDescriptor>();
            index->Name = in.String(skMaxNameLength);
            index->Desc = in.String(skMaxDescLength);
            index->FileNumber = asUnsigned(in.Integer());
            index->KeyLength = asUnsigned(in.Integer());
            index->FieldCount = in.Integer();
            std::string which = " (index " + std::to_string(i) + ")";
            if (index->FileNumber >= dict.files_.size())
                damaged("index file does not exist" + which);
            if (index->FieldCount == -1) {
                if (index->KeyLength < 1 || index->KeyLength > 1024)
                    damaged("invalid key length" + which);
            } else if (index->FieldCount < 1 || index->FieldCount > skMaxKeyFields) {
                damaged("invalid number of key fields" + which);
            }
            // A user index, with FieldCount -1, reads no field numbers.
            for (std::int32_t k = 0; k < index->FieldCount; ++k) {
                index->FieldNumbers[k] = in.Integer();
                if (index->FieldNumbers[k] < 0 || index->FieldNumbers[k] >= dict.FieldCount())
                    damaged("key field does not exist" + which);
                if (in.NextIsString())
                    index->HelperNames[k] = in.String(skMaxNameLength);
            }
            index->AllowDups = in.Boolean();
            index->Ascending = in.Boolean();
            index->CaseInsensitive = in.Boolean();
            // A stored key length for a composite index is ignored and derived again from its
            // fields.
            if (index->FieldCount != -1)
                index->KeyLength = dict.compositeKeyLength(*index);
            dict.appendIndex(std::move(index));
        }
    }
};

void TskDataDictionary::WriteToStream(std::vector<std::uint8_t> &stream)
{
    // CheckValid runs first, so only a valid dictionary is written and composite key lengths are
    // fresh; bytes are appended to stream.
    CheckValid();
    ValueWriter out(stream);
    TskDictionaryStream::Write(*this, out);
}

void TskDataDictionary::ReadFromStream(std::span<const std::uint8_t> stream, std::size_t &position)
{
    // A position past the end is refused before any reader is built.
    if (position > stream.size())
        damaged("the stream ends early");
    // Read aside and swapped in, so a damaged stream leaves this dictionary as it was.
    TskDataDictionary read(4096);
    // The table name is copied so errors raised while reading name this table.
    read.tableName_ = tableName_;
    ValueReader in(stream, position);
    TskDictionaryStream::Read(read, in);
    swapContent(read);
    // position moves only after a successful read, to just past the last byte consumed.
    position = in.Position();
}

std::size_t TskDataDictionary::ReadFromStream(std::span<const std::uint8_t> stream)
{
    std::size_t position = 0;
    ReadFromStream(stream, position);
    // Reading starts at the beginning, so the result is the number of bytes the dictionary took.
    return position;
}

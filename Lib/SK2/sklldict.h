// The data dictionary: one table's files, fields, indexes and record layout (with its null
// bitmap), and the byte stream in which it crosses the wire. Shared by the client and the server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/Classes.h"
#include "vcl/SysUtils.h"

// The field types. Length, Units and Decimals of each are set by AddField (see FieldTypeLength).
enum TskFieldType : std::uint8_t {
    sktBoolean = 0,
    sktChar = 1,
    sktWideChar = 2,
    sktByte = 3,
    sktWord16 = 4,
    sktWord32 = 5,
    sktInt8 = 6,
    sktInt16 = 7,
    sktInt32 = 8,
    sktAutoInc = 9,
    sktSingle = 10,
    sktDouble = 11,
    sktExtended = 12,
    sktComp = 13,
    sktCurrency = 14,
    sktSysToolsDate = 15,
    sktSysToolsTime = 16,
    sktDateTime = 17,
    sktBLOB = 18,
    sktBLOBMemo = 19,
    sktBLOBFmtMemo = 20,
    sktBLOBOLEObj = 21,
    sktBLOBGraphic = 22,
    sktBLOBDBSOLEObj = 23,
    sktBLOBTypedBin = 24,
    sktBLOBFile = 25,
    sktReserved2 = 26, // 26 to 44 are reserved and refused everywhere
    sktReserved20 = 44,
    sktByteArray = 45,
    sktShortString = 46,
    sktANSIShortString = 47,
    sktNullString = 48,
    sktANSINullString = 49,
    sktWideString = 50,
};

constexpr int skFieldTypeCount = 51;

// Fixed limits of the dictionary's descriptors.
constexpr std::size_t skMaxNameLength = 31; // field and index names, helper names
constexpr std::size_t skMaxDescLength = 63; // descriptions
constexpr std::size_t skMaxExtLength = 3;   // file extensions
constexpr std::size_t skMaxPictureLength = 175;
constexpr int skMaxKeyFields = 16;             // fields of one composite index
constexpr int skMaxIndexes = 256;              // indexes of one table, index 0 included
constexpr std::uint32_t skRecordOverhead = 36; // a record must fit in BlockSize - 36 bytes
constexpr std::uint32_t skMaxShortStringUnits = 255;
// The largest record any block size allows; no field may be longer.
constexpr std::uint32_t skMaxFieldLength = 65536 - skRecordOverhead;
constexpr std::size_t skIndexDescriptorSize = 691;

// File types of a file descriptor.
constexpr std::uint8_t skftData = 0;
constexpr std::uint8_t skftIndex = 1;
constexpr std::uint8_t skftBLOB = 2;

// True for the types 0 to 25 and 45 to 50.
bool IsKnownFieldType(unsigned type);
// True for the types whose validity-check default AddField takes.
bool FieldTypeTakesDefault(TskFieldType type);
// The name shown for a type ("Wide String", "Reserved7" ...); "" for a value above 50.
std::string FieldTypeDisplayName(unsigned type);
// How the values of a type compare and convert: text (the character and string types, wide ones
// included), whole numbers, floating numbers (currency among them), dates and times, Booleans,
// BLOB numbers, and everything else as bytes.
enum class TskFieldFamily { Text, Integer, Float, DateTime, Boolean, Blob, Bytes };
TskFieldFamily FieldFamilyOf(TskFieldType type);
// The fixed record length of a type that has one (Boolean 1 ... BLOB 8); 0 for the types whose
// length follows their units (45 to 50) and for unknown types.
std::uint32_t FixedFieldTypeLength(TskFieldType type);

// A check of a field's values. Each value is in the field's record format; AddField and the
// stream reader size every value held by a field to the field's Length.
struct TskValidityCheck {
    bool HasMin = false;
    bool HasMax = false;
    bool HasDefault = false;
    std::vector<std::uint8_t> Min;
    std::vector<std::uint8_t> Max;
    std::vector<std::uint8_t> Default;
    std::string Picture; // at most 175 characters
};

struct TskFieldDescriptor {
    std::int32_t Number = 0;
    std::string Name; // at most 31 characters
    std::string Desc; // at most 63
    std::uint32_t Units = 0;
    std::uint32_t Decimals = 0;
    std::uint32_t Offset = 0; // byte offset of the field in the record
    std::uint32_t Length = 0; // bytes the field takes in the record
    std::unique_ptr<TskValidityCheck> ValidityCheck;
    TskFieldType FieldType = sktBoolean;
    bool Required = false;
};

struct TskFileDescriptor {
    std::int32_t Number = 0;
    std::string Desc; // at most 63
    std::string Ext;  // at most 3
    std::uint32_t BlockSize = 0;
    std::uint8_t FileType = skftData; // 0 data ("Base"), 1 index ("Index"), 2 BLOB ("BLOB")
};

struct TskIndexDescriptor {
    std::int32_t Number = 0;
    std::string Name; // at most 31
    std::string Desc; // at most 63
    std::uint32_t FileNumber = 0;
    std::uint32_t KeyLength = 0;
    // -1 for a user-defined key ("User"), else the number of key fields, 1 to 16 ("Comp").
    std::int32_t FieldCount = 0;
    std::array<std::int32_t, skMaxKeyFields> FieldNumbers{};
    // The index helper of each key field; empty for the default helper.
    std::array<std::string, skMaxKeyFields> HelperNames{};
    bool AllowDups = false;
    bool Ascending = true;
    bool CaseInsensitive = false;
};

// The index descriptor as it travels whole in the index-add request: 691 bytes, little-endian,
// each short string as a length byte followed by its maximum number of characters (zeros after
// the text):
//   0 Number (4) | 4 Name (32) | 36 Desc (64) | 100 FileNumber (4) | 104 KeyLength (4)
//   108 FieldCount (4, signed) | 112 FieldNumbers (16 x 4) | 176 HelperNames (16 x 32)
//   688 AllowDups (1) | 689 Ascending (1) | 690 CaseInsensitive (1)
using TskIndexDescriptorBytes = std::array<std::uint8_t, skIndexDescriptorSize>;
TskIndexDescriptorBytes EncodeIndexDescriptor(const TskIndexDescriptor &index);
// Decodes 691 bytes; fewer bytes, or a field count outside -1 .. 16, raise EReadError. Length
// bytes above a field's capacity are cut to it; a flag byte is True when it is 1 (AllowDups,
// Ascending) or non-zero (CaseInsensitive), as the receivers of the descriptor read them.
TskIndexDescriptor DecodeIndexDescriptor(std::span<const std::uint8_t> bytes);

// A stream that is truncated, holds an unexpected tag or describes an inconsistent dictionary
// raises the platform's EReadError.

// One table's layout.
//
// Record layout (RecordLength bytes): the fields at their Offsets in field order without gaps
// (FieldsLength bytes), then the null bitmap of (FieldCount + 7) div 8 bytes at FieldsLength, bit
// i (bit i and 7 of byte i shr 3) set when field i is null; LogicalRecordLength =
// max(FieldsLength, 8) and RecordLength = LogicalRecordLength + the bitmap.
//
// Every refusal raises EskException with a SK_GENERAL_STRINGS id (SK_SERVER_STRINGS 82 for the
// index count) before the refused item changes anything. The descriptions of file 0 and index 0
// and every message come from the string tables: run skInit first.
class TskDataDictionary {
public:
    // Refuses a block size other than 4096, 8192, 16384, 32768 or 65536 (339). Makes file 0 (the
    // data file, extension "SK2") and index 0 (sequential access, user-defined key of 8 bytes).
    explicit TskDataDictionary(std::uint32_t blockSize);
    ~TskDataDictionary();
    TskDataDictionary(const TskDataDictionary &) = delete;
    TskDataDictionary &operator=(const TskDataDictionary &) = delete;

    // Construction and content.
    std::int32_t AddFile(std::string_view desc, std::string_view ext, std::uint32_t blockSize,
                         std::uint8_t fileType);
    void AddField(std::string_view name, std::string_view desc, TskFieldType fieldType,
                  std::uint32_t units, std::uint32_t decimals, bool required,
                  const TskValidityCheck *validityCheck);
    // A composite index over FieldNumbers (FieldCount of them, at most 16); HelperNames may be
    // shorter than FieldCount (the missing ones are the default helper).
    void AddIndex(std::string_view name, std::string_view desc, std::uint32_t fileNumber,
                  std::int32_t fieldCount, std::span<const std::int32_t> fieldNumbers,
                  std::span<const std::string> helperNames, bool allowDups, bool ascending,
                  bool caseInsensitive);
    void AddUserIndex(std::string_view name, std::string_view desc, std::uint32_t fileNumber,
                      std::uint32_t keyLength, bool allowDups, bool ascending,
                      bool caseInsensitive);
    void Clear(bool removeAllFiles);
    // Rebuilds this dictionary from Source through the add operations (offsets, FieldsLength
    // and composite key lengths are computed again, not copied).
    void Assign(const TskDataDictionary &source);
    // Also computes each composite index's key length again.
    void CheckValid();

    // The stream. WriteToStream runs CheckValid first (nothing is written on failure) and
    // appends the stream to Stream. ReadFromStream reads a dictionary starting at Position and
    // leaves Position just after it; a truncated, malformed or inconsistent stream raises
    // EReadError and leaves the dictionary and Position as they were.
    void WriteToStream(std::vector<std::uint8_t> &stream);
    void ReadFromStream(std::span<const std::uint8_t> stream, std::size_t &position);
    // Reads from the start of Stream; returns the number of bytes the dictionary took.
    std::size_t ReadFromStream(std::span<const std::uint8_t> stream);

    // Table name (only used in messages) and the encryption flag the stream carries.
    const std::string &TableName() const { return tableName_; }
    void SetTableName(std::string_view name);
    bool IsEncrypted() const { return isEncrypted_; }
    void SetIsEncrypted(bool value) { isEncrypted_ = value; }

    // Queries. A number outside 0 .. count - 1 raises 320.
    const TskFieldDescriptor &Field(std::int32_t fieldNo) const;
    const TskFileDescriptor &File(std::int32_t fileNo) const;
    const TskIndexDescriptor &Index(std::int32_t indexNo) const;

    const std::string &FieldName(std::int32_t fieldNo) const { return Field(fieldNo).Name; }
    const std::string &FieldDesc(std::int32_t fieldNo) const { return Field(fieldNo).Desc; }
    std::uint32_t FieldUnits(std::int32_t fieldNo) const { return Field(fieldNo).Units; }
    std::uint32_t FieldDecimals(std::int32_t n) const { return Field(n).Decimals; }
    std::uint32_t FieldOffset(std::int32_t fieldNo) const { return Field(fieldNo).Offset; }
    std::uint32_t FieldLength(std::int32_t fieldNo) const { return Field(fieldNo).Length; }
    TskFieldType FieldType(std::int32_t fieldNo) const { return Field(fieldNo).FieldType; }
    bool FieldRequired(std::int32_t fieldNo) const { return Field(fieldNo).Required; }
    // Nil when the field has no validity check.
    const TskValidityCheck *FieldValidityCheck(std::int32_t fieldNo) const
    {
        return Field(fieldNo).ValidityCheck.get();
    }

    const std::string &FileDesc(std::int32_t fileNo) const { return File(fileNo).Desc; }
    const std::string &FileExt(std::int32_t fileNo) const { return File(fileNo).Ext; }
    std::uint32_t FileBlockSize(std::int32_t fileNo) const { return File(fileNo).BlockSize; }
    std::uint8_t FileType(std::int32_t fileNo) const { return File(fileNo).FileType; }

    const std::string &IndexName(std::int32_t indexNo) const { return Index(indexNo).Name; }
    std::uint32_t IndexKeyLength(std::int32_t n) const { return Index(n).KeyLength; }
    // 1 for a user-defined key, 0 for a composite index.
    int IndexType(std::int32_t indexNo) const { return Index(indexNo).FieldCount == -1 ? 1 : 0; }
    std::uint32_t IndexBookmarkSize(std::int32_t n) const { return Index(n).KeyLength + 24; }

    // The first field (index) whose name equals Name with 'a' to 'z' folded to upper case; -1.
    std::int32_t GetFieldFromName(std::string_view name) const;
    std::int32_t GetIndexFromName(std::string_view name) const;

    // File 0's block size; 4096 when there is no file.
    std::uint32_t BlockSize() const;
    std::uint32_t FieldsLength() const { return fieldsLength_; }
    std::uint32_t NullBitmapLength() const { return (FieldCount() + 7) / 8; }
    std::uint32_t LogicalRecordLength() const { return fieldsLength_ < 8 ? 8 : fieldsLength_; }
    std::uint32_t RecordLength() const { return LogicalRecordLength() + NullBitmapLength(); }
    std::int32_t FieldCount() const { return static_cast<std::int32_t>(fields_.size()); }
    std::int32_t IndexCount() const { return static_cast<std::int32_t>(indexes_.size()); }
    std::int32_t FileCount() const { return static_cast<std::int32_t>(files_.size()); }
    // Number of the BLOB file; 0 when there is none.
    std::int32_t BlobFileNumber() const { return blobFileNumber_; }
    // Numbers of the fields whose default SetDefaultFieldValues applies, in field order.
    const std::vector<std::int32_t> &DefaultFields() const { return defaultFields_; }

    // Record operations. Record is a buffer of RecordLength bytes; a field number outside the
    // fields raises 320. A nil Record does nothing (IsRecordFieldNull gives True).
    //
    // Zero-fills the whole record and marks every field null.
    void InitRecord(void *record) const;
    bool IsRecordFieldNull(std::int32_t fieldNo, const void *record) const;
    // IsNull := the null bit; when not null and Dest is given, copies the field's Length bytes.
    void GetRecordField(std::int32_t fieldNo, const void *record, void *dest, bool &isNull) const;
    // With Source: copies Length bytes into the field and clears its null bit. Without: sets the
    // null bit and zero-fills the field.
    void SetRecordField(std::int32_t fieldNo, void *record, const void *source) const;
    // Sets or clears the null bit; either way zero-fills the field.
    void SetRecordFieldNull(std::int32_t fieldNo, void *record, bool isNull) const;
    // Writes each default into its field while the field is null, and clears its null bit.
    void SetDefaultFieldValues(void *record) const;

private:
    void checkFieldNo(std::int32_t fieldNo) const;
    [[noreturn]] void raiseItem(std::int32_t number) const;
    std::uint32_t compositeKeyLength(const TskIndexDescriptor &index) const;
    void appendIndex(std::unique_ptr<TskIndexDescriptor> index);
    void makeIndexZero();
    void swapContent(TskDataDictionary &other) noexcept;

    // Reads and writes the stream's items (defined with the stream code).
    friend class TskDictionaryStream;

    std::string tableName_;
    bool isEncrypted_ = false;
    std::vector<std::unique_ptr<TskFileDescriptor>> files_;
    std::int32_t blobFileNumber_ = 0;
    std::vector<std::unique_ptr<TskFieldDescriptor>> fields_;
    std::uint32_t fieldsLength_ = 0;
    std::vector<std::unique_ptr<TskIndexDescriptor>> indexes_;
    std::vector<std::int32_t> defaultFields_;
};

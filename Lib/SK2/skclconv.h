// Conversions between the data dictionary and the dataset framework: field and index
// descriptions in their fixed-size forms, field types in both directions, and single field
// values between a record image and the framework's value forms.
#pragma once

#include <cstdint>
#include <span>

#include "sklldict.h"
#include "skllexcp.h"
#include "vcl/DBCommon.h"

// Field type codes of the descriptions, and their subtypes.
constexpr std::uint16_t bdeZString = 1;
constexpr std::uint16_t bdeDate = 2;
constexpr std::uint16_t bdeBlob = 3;
constexpr std::uint16_t bdeBool = 4;
constexpr std::uint16_t bdeInt16 = 5;
constexpr std::uint16_t bdeInt32 = 6;
constexpr std::uint16_t bdeFloat = 7;
constexpr std::uint16_t bdeBytes = 9;
constexpr std::uint16_t bdeTime = 10;
constexpr std::uint16_t bdeTimeStamp = 11;
constexpr std::uint16_t bdeUInt16 = 12;
// The 64-bit integer, which the framework's filter map also gives its 64-bit integer fields.
// Word32 and auto-increment fields take it instead of the 32-bit integer: their values run to
// 4294967295, which a signed 32-bit field would show as negative numbers.
constexpr std::uint16_t bdeInt64 = 18;

constexpr std::uint16_t bdeSubMoney = 21;
constexpr std::uint16_t bdeSubMemo = 22;
constexpr std::uint16_t bdeSubBinary = 23;
constexpr std::uint16_t bdeSubFmtMemo = 24;
constexpr std::uint16_t bdeSubOleObj = 25;
constexpr std::uint16_t bdeSubGraphic = 26;
constexpr std::uint16_t bdeSubDBSOleObj = 27;
constexpr std::uint16_t bdeSubTypedBinary = 28;
constexpr std::uint16_t bdeSubAutoInc = 29;

// "Invalid Parameter" (SK_CLIENT_STRINGS): a field type no description can hold.
constexpr TskResult skcerrInvalidParameter = 1008;

// Booleans of the index description are 16-bit; True is $FFFF.
constexpr std::uint16_t bdeTrue = 0xFFFF;

#pragma pack(push, 1)

// A field description (62 bytes, little-endian, zero-filled before it is written).
struct TskBDEFieldDesc {
    std::uint16_t FieldNumber; // 1-based
    char Name[32];             // NUL-terminated, at most 31 characters
    std::uint16_t FieldType;
    std::uint16_t SubType;
    std::int16_t Units1;
    std::int16_t Units2;
    std::uint16_t Offset;
    std::uint16_t Length;
    std::uint16_t NullOffset;
    std::uint32_t ValidityCheck; // 1: a validity check or a required field
    std::uint32_t Rights;
    std::uint16_t Calculated;
    std::uint32_t Unused;
};

// An index description (893 bytes, little-endian, zero-filled before it is written).
struct TskBDEIndexDesc {
    char Name[261]; // NUL-terminated, at most 260 characters
    std::uint16_t IndexNumber;
    char TagName[32];
    char Format[32]; // "BTREE"
    std::uint16_t Primary;
    std::uint16_t Unique;
    std::uint16_t Descending;
    std::uint16_t Maintained;
    std::uint16_t Subset;
    std::uint16_t ExpressionIndex; // True for a user-defined key
    std::uint16_t Cost;
    std::uint16_t FieldCount;
    std::uint16_t KeyLength;
    std::uint16_t OutOfDate;
    std::uint16_t KeyExpressionType;
    std::uint16_t KeyFields[16]; // 1-based field numbers
    char KeyExpression[221];
    char KeyCondition[221];
    std::uint16_t CaseInsensitive;
    std::uint8_t Reserved[68];
};

#pragma pack(pop)

static_assert(sizeof(TskBDEFieldDesc) == 62);
static_assert(sizeof(TskBDEIndexDesc) == 893);

// A dictionary field into a description that keeps the Skerry type (its offset and length are
// those of the record image).
void SKFieldDescToBDE(const TskFieldDescriptor &field, TskBDEFieldDesc &desc);
// A description holding a Skerry type into one holding the framework's type; offset 0.
void SKFieldDefToBDE(const TskBDEFieldDesc &src, TskBDEFieldDesc &desc);
void SKIndexDescToBDE(const TskIndexDescriptor &index, TskBDEIndexDesc &desc);

// A Skerry type of Size bytes as a description's type, length and subtype (0 unless the type
// has one). A reserved or unknown type raises EskClientException 1008.
void MapSKTypeToBDE(unsigned skType, std::uint32_t size, std::uint16_t &bdeType,
                    std::uint16_t &bdeLength, std::uint16_t &subType);
// The dataset field type of a description's type and subtype; ftUnknown when none serves.
TFieldType BDETypeToFieldType(std::uint16_t bdeType, std::uint16_t subType);
// A dataset field type as a Skerry type and length (for query parameters); a type with no
// Skerry form gives the reserved type 44 and length 0.
void MapVCLTypeToSK(unsigned fieldType, std::int32_t size, std::uint8_t &skType,
                    std::uint32_t &skLength);

// The framework's map from field types to the logical types of filter expressions, as a Skerry
// dataset gives it to the filter parser and builder: the platform's map, except that a 64-bit
// integer field, which in a Skerry dataset is always a Word32 field, takes the unsigned 32-bit
// type, whose constants the evaluator compares with the field's unsigned value.
std::span<const std::uint8_t> SkerryFilterFieldTypes();

// One value of a field of Skerry type SKType taking Size bytes in the record image, between the
// framework's value form (see vcl/DBFields.h) and the record's form. False when the value does
// not convert: an unknown or reserved type, a date or time without a place in the Skerry
// calendar, a number outside what the field holds. Nothing is written then. Sources are read no
// further than their form allows: text up to its NUL and never beyond Size - 1 characters.
bool BDEValueToSK(unsigned skType, std::uint32_t size, const void *src, void *dest);
bool SKValueToBDE(unsigned skType, std::uint32_t size, const void *src, void *dest);

// The dataset framework's shared vocabulary: field types, dataset states, data events, record
// buffers and bookmarks, and its error helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vcl/SysUtils.h"

class TDataSet;
class TField;
class TDataSource;
class TDataLink;
class TComponent;

// Field types, in this order: the ordinal indexes the filter expression's field-type map.
enum TFieldType : std::uint8_t {
    ftUnknown,
    ftString,
    ftSmallint,
    ftInteger,
    ftWord,
    ftBoolean,
    ftFloat,
    ftCurrency,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftBytes,
    ftVarBytes,
    ftAutoInc,
    ftBlob,
    ftMemo,
    ftGraphic,
    ftFmtMemo,
    ftParadoxOle,
    ftDBaseOle,
    ftTypedBinary,
    ftCursor,
    ftFixedChar,
    ftWideString,
    ftLargeint,
    ftADT,
    ftArray,
    ftReference,
    ftDataSet,
    ftOraBlob,
    ftOraClob,
    ftVariant,
    ftInterface,
    ftIDispatch,
    ftGuid,
    ftTimeStamp,
    ftFMTBcd,
};

// The type's name ("String", "Integer" ...).
const char *FieldTypeName(TFieldType type);
// BLOB types: ftBlob to ftTypedBinary, ftOraBlob, ftOraClob.
bool IsBlobType(TFieldType type);

enum TFieldKind : std::uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

enum TDataSetState : std::uint8_t {
    dsInactive,
    dsBrowse,
    dsEdit,
    dsInsert,
    dsSetKey,
    dsCalcFields,
    dsFilter,
    dsNewValue,
    dsOldValue,
    dsCurValue,
    dsBlockRead,
    dsInternalCalc,
    dsOpening,
};

// What a dataset tells its data sources and links. The Info of an event is a field (deFieldChange,
// deRecordChange, deFocusControl: a TField*, or 0 for a whole-record change) or a count
// (deDataSetScroll: how many places the buffered records moved up).
enum TDataEvent : std::uint8_t {
    deFieldChange,
    deRecordChange,
    deDataSetChange,
    deDataSetScroll,
    deLayoutChange,
    deUpdateRecord,
    deUpdateState,
    deCheckBrowseMode,
    dePropertyChange,
    deFieldListChange,
    deFocusControl,
    deParentScroll,
    deConnectChange,
    deReconcileError,
    deDisabledStateChange,
};

// A record buffer: the dataset's own layout, allocated by its AllocRecordBuffer.
using TRecordBuffer = std::uint8_t *;

enum TGetMode : std::uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : std::uint8_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : std::uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

// A bookmark: the dataset's bookmark bytes; empty stands for none.
using TBookmark = std::vector<std::uint8_t>;

enum TResyncMode : std::uint8_t { rmExact = 1, rmCenter = 2 };
using TResyncModes = std::uint8_t; // a set of TResyncMode bits

enum TLocateOption : std::uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = std::uint8_t; // a set of TLocateOption bits

enum TBlobStreamMode : std::uint8_t { bmRead, bmWrite, bmReadWrite };

enum TDataAction : std::uint8_t { daFail, daAbort, daRetry };

enum TAlignment : std::uint8_t { taLeftJustify, taRightJustify, taCenter };

// Raises EDatabaseError with Message, prefixed "Name: " when the component has a name.
[[noreturn]] void DatabaseError(const std::string &message, const TComponent *component = nullptr);
[[noreturn]] void DatabaseErrorFmt(const std::string &format, std::initializer_list<FormatArg> args,
                                   const TComponent *component = nullptr);

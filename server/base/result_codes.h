// Result codes the server answers with. Each is category * 256 + code; the texts live in the
// client's BDE-style string table.
#pragma once

#include "skllexcp.h"

namespace sk2server {

inline constexpr TskResult kOk = 0;

// Positioning (category $22): a client ignores these on delete.
inline constexpr TskResult kAtBeginning = 8705;     // $2201 "At beginning of table."
inline constexpr TskResult kAtEnd = 8706;           // $2202 "At end of table."
inline constexpr TskResult kRecordDeleted = 8708;   // $2204 "Record/Key deleted."
inline constexpr TskResult kNoCurrentRecord = 8709; // $2205 "No current record."
inline constexpr TskResult kRecordNotFound = 8710;  // $2206 "Could not find record."
inline constexpr TskResult kObjectNotFound = 8712;  // $2208 "Could not find object."

// A database file that is damaged, or not ours.
inline constexpr TskResult kCorruptFile = 8961; // $2301 "Corrupt table/index header."
inline constexpr TskResult kForeignFile =
    8967; // $2307 "Corrupt file: table is not in the expected format."

// What the file system refuses.
inline constexpr TskResult kStorageFailure = 9217; // $2401 "Read failure."
inline constexpr TskResult kWriteFailure = 9218;   // $2402 "Write failure."
inline constexpr TskResult kDiskFull = 9222;       // $2406 "Disk is full."
inline constexpr TskResult kNoFileHandles = 9474;  // $2502 "Not enough file handles."
inline constexpr TskResult kTooManyTransactions =
    9492;                                             // $2514 "Too many transactions in progress."
inline constexpr TskResult kAccessDenied = 10504;     // $2908 "Access denied."
inline constexpr TskResult kDatabaseReadOnly = 10765; // $2A0D "Database is read only."

inline constexpr TskResult kOutOfMemory = 9473;      // $2501
inline constexpr TskResult kRowFetchLimit = 9500;    // $251C "Row fetch limit exceeded."
inline constexpr TskResult kKeyViolation = 9729;     // $2601 "Key violation."
inline constexpr TskResult kOutOfRange = 9985;       // $2701 "Number is out of range."
inline constexpr TskResult kInvalidParameter = 9986; // $2702 "Invalid parameter."
inline constexpr TskResult kInvalidHandle = 9990;    // $2706 "Invalid handle to the function."
inline constexpr TskResult kIndexNotFound = 9997;    // $270D "Index does not exist."
inline constexpr TskResult kInvalidIndexDescriptor = 10002; // $2712 "Invalid index descriptor."
// A filter expression the server cannot read: the catalogue's text for a bad filter, and the code
// the client's own check of an expression gives.
inline constexpr TskResult kInvalidFilter = 10050; // $2742 "Filter handle is invalid"

inline constexpr TskResult kRecordLocked = 10241;          // $2801 "Record locked by another user."
inline constexpr TskResult kTableBusy = 10243;             // $2803 table open or locked elsewhere
inline constexpr TskResult kTransactionActive = 10256;     // $2810 "A user transaction is ..."
inline constexpr TskResult kNotApplicable = 10756;         // $2A04 "Operation not applicable."
inline constexpr TskResult kReadOnly = 10763;              // $2A0B "Table is read only."
inline constexpr TskResult kNoAssociatedIndex = 10764;     // $2A0C "No associated index."
inline constexpr TskResult kNotSupported = 12289;          // $3001 "Capability not supported."
inline constexpr TskResult kAlreadyExists = 13057;         // $3301 "File already exists."
inline constexpr TskResult kIndexExists = 13060;           // $3304 "Index already exists."
inline constexpr TskResult kDictionaryCorrupt = 13569;     // $3501 "Data Dictionary is corrupt"
inline constexpr TskResult kTransactionRolledBack = 15443; // $3C53 commit failed, rolled back
inline constexpr TskResult kFilterTimedOut = 15444;        // $3C54 server-side filter timed out
inline constexpr TskResult kRequestMalformed = 15446;      // $3C56 "... The request was malformed"

} // namespace sk2server

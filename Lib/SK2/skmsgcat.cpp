// The request and reply bodies of the server messages and their shared codec.
#include "skmsgcat.h"

#include <bit>
#include <cstring>
#include <limits>

#include "io/ByteReader.h"

namespace {

// Each body's layout is written once, as a function template over an Encoder or a Decoder: the
// Encoder appends each field it is shown, the Decoder fills it from the body. Encoders are
// handed the struct through a const_cast and only ever read it.

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

class Encoder {
public:
    // Clears the caller's body first, so every encode starts from an empty body whatever the
    // vector held before; the Encoder writes into that same vector, which must outlive it.
    explicit Encoder(TskMessageBody &body) : body_(body) { body_.clear(); }

    TskResult Result() const { return result_; }
    // Only the first failure is kept; later Fail calls leave it alone. Writing carries on after a
    // failure, and encode() then discards the partly written body.
    void Fail(TskResult code)
    {
        if (result_ == 0)
            result_ = code;
    }
    // A failed condition records its code but does not stop the layout: the field after it is
    // still written, so a layout must never depend on a Require to avoid bad arithmetic.
    void Require(bool condition, TskResult code = skcInvalidParameter)
    {
        if (!condition)
            Fail(code);
    }

    void U8(const std::uint8_t &value) { body_.push_back(value); }
    void Bool(const bool &value) { body_.push_back(value ? 1 : 0); }
    // Integers go out low byte first: U16(0x1234) appends 34 12.
    void U16(const std::uint16_t &value) { put(value, 2); }
    void U32(const std::uint32_t &value) { put(value, 4); }
    // A signed value is written as its two's-complement bit pattern, so -1 becomes FF FF FF FF.
    void I32(const std::int32_t &value) { put(static_cast<std::uint32_t>(value), 4); }
    // The double's IEEE bits are written as a little-endian 64-bit integer, 8 bytes.
    void F64(const double &value) { put(std::bit_cast<std::uint64_t>(value), 8); }
    void Blob(const TskBlobNumber &number)
    {
        // Words[0] precedes Words[1], 8 bytes in all, matching Decoder::Blob.
        U32(number.Words[0]);
        U32(number.Words[1]);
    }
    template <std::size_t N> void Array(const std::array<std::uint8_t, N> &bytes)
    {
        append(bytes.data(), N);
    }
    // A byte a reader skips.
    void Pad(std::size_t count) { body_.insert(body_.end(), count, 0); }

    // A fixed field: length byte, the text cut to FieldSize - 1 characters, zeros after it.
    void Name(const std::string &text, std::size_t fieldSize)
    {
        // A text longer than the field is cut silently: with FieldSize 32, a 40-character text
        // writes length byte 31 and its first 31 characters, and "ABC" writes 3, the three letters
        // and 28 zeros. Every field is exactly FieldSize bytes. FieldSize must be at least 1, and
        // the length byte holds the count only while FieldSize is at most 256.
        const std::size_t length = std::min(text.size(), fieldSize - 1);
        body_.push_back(static_cast<std::uint8_t>(length));
        append(text.data(), length);
        Pad(fieldSize - 1 - length);
    }
    // As Name, but a text that does not fit is refused rather than cut.
    void ExactName(const std::string &text, std::size_t fieldSize)
    {
        // A text that is too long still gets written (cut) after the failed Require, but encode()
        // throws that body away, so the request as a whole is refused.
        Require(text.size() <= fieldSize - 1);
        Name(text, fieldSize);
    }
    // Writes the view's size as a 32-bit length and returns it.
    std::uint64_t SizeOf(const TskByteView &bytes)
    {
        // The real size is returned even when it is refused, so the View that follows still has a
        // number; the failure already recorded makes encode() drop the body.
        Require(bytes.size() <= kMaxU32);
        U32(static_cast<std::uint32_t>(bytes.size()));
        return bytes.size();
    }
    // Bytes whose count the layout fixes elsewhere; a view of another size is refused.
    void View(const TskByteView &bytes, std::uint64_t expected)
    {
        // Used with a length written earlier by SizeOf or fixed by other fields, so what a reader
        // is told and what follows always agree; a mismatch fails the encode.
        Require(bytes.size() == expected);
        append(bytes.data(), bytes.size());
    }
    // Bytes that run to the end of the body.
    void Rest(const TskByteView &bytes) { append(bytes.data(), bytes.size()); }
    void Dictionary(const TskByteView &stream)
    {
        // An empty dictionary stream is refused: the decoder finds the stream's end only by
        // parsing it, so there must be something to parse.
        Require(!stream.empty());
        append(stream.data(), stream.size());
    }
    void IndexDescriptor(const TskIndexDescriptorBytes &bytes)
    {
        // The descriptor is checked by decoding it here, so a body the server could not read is
        // refused before it is sent. Only EReadError is turned into a failure; any other exception
        // leaves this call.
        try {
            (void)DecodeIndexDescriptor(bytes);
        } catch (const EReadError &) {
            Fail(skcInvalidParameter);
        }
        Array(bytes);
    }
    // The text and a NUL; a text holding a NUL would be cut short by the reader, so is refused.
    void ZText(const std::string &text)
    {
        // Example: "ab\0c" is refused, because the reader would stop at the NUL and then find "c"
        // as unread trailing bytes.
        Require(text.find('\0') == std::string::npos);
        append(text.data(), text.size());
        body_.push_back(0);
    }
    void FilterBlock(const TskByteView &block)
    {
        // An empty view is sent as the fixed skcEmptyFilterBlock bytes; Decoder::FilterBlock maps
        // those bytes back to an empty view.
        if (block.empty()) {
            Array(skcEmptyFilterBlock);
            return;
        }
        // Bytes 2 and 3 hold the block's total length, little-endian: a 12-byte block must have
        // block[2] = 12 and block[3] = 0. Shift binds tighter than |, so the high byte is shifted
        // before the two are combined.
        Require(block.size() >= 4 &&
                static_cast<std::size_t>(block[2] | block[3] << 8) == block.size());
        append(block.data(), block.size());
    }
    void StringList(const std::vector<std::string> &list)
    {
        for (const std::string &item : list) {
            // Empty items are refused because a 0 length byte ends the list on reading, and items
            // over 255 characters cannot be described by one length byte; the min below keeps the
            // copy in step with that byte even after a refusal.
            Require(!item.empty() && item.size() <= 255);
            body_.push_back(static_cast<std::uint8_t>(item.size()));
            append(item.data(), std::min<std::size_t>(item.size(), 255));
        }
        // The terminating 0 byte is written even for an empty list, which is then this single
        // byte.
        body_.push_back(0);
    }
    template <class Entry, class Layout>
    void Entries(const std::vector<Entry> &entries, std::size_t, Layout layout)
    {
        // EntrySize is ignored when writing: each entry's layout already writes its full fixed
        // size, and the reader divides the remaining bytes by it.
        for (const Entry &entry : entries)
            layout(*this, const_cast<Entry &>(entry));
    }
    template <class Entry, class Layout>
    void CountedEntries(const std::vector<Entry> &entries, Layout layout)
    {
        // The count goes out as 16 bits, so more than 65535 entries cannot be described and are
        // refused.
        Require(entries.size() <= 0xFFFF);
        U16(static_cast<std::uint16_t>(entries.size()));
        for (const Entry &entry : entries)
            layout(*this, const_cast<Entry &>(entry));
    }
    // RecordExtractKey's record, or as many zero bytes when the current record is meant.
    void RecordOrZeros(const bool &useCurrent, const std::uint32_t &length,
                       const TskByteView &record)
    {
        // With UseCurrent set, Length zero bytes stand in for the record and the Record view is
        // not looked at; otherwise the view must hold exactly Length bytes.
        if (useCurrent) {
            Pad(length);
            return;
        }
        View(record, length);
    }

private:
    void put(std::uint64_t value, std::size_t count)
    {
        // Writes Count bytes of Value, lowest first, shifting 8 bits each round; higher bytes past
        // Count are dropped.
        for (std::size_t i = 0; i < count; ++i, value >>= 8)
            body_.push_back(static_cast<std::uint8_t>(value));
    }
    void append(const void *data, std::size_t count)
    {
        // Returning early means an empty view's data pointer is never used.
        if (count == 0)
            return;
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        body_.insert(body_.end(), bytes, bytes + count);
    }

    TskMessageBody &body_;
    // 0 while every step has succeeded; otherwise the first failure code.
    TskResult result_ = 0;
};

class Decoder {
public:
    // The reader walks the body, while body_ is kept whole so that ZText and Dictionary can look
    // ahead from the reader's position. The dictionary may be null.
    Decoder(std::span<const std::uint8_t> body, TskDataDictionary *dictionary)
        : body_(body), reader_(body.data(), body.size()), dictionary_(dictionary)
    {
    }

    // 0 when the whole body was read and matched its layout.
    TskResult Result() const
    {
        // A recorded code wins; otherwise a short read or bytes left after the layout both give
        // skcInvalidParameter, so trailing data is never accepted.
        if (result_ != 0)
            return result_;
        return reader_.Ok() && reader_.AtEnd() ? 0 : skcInvalidParameter;
    }
    void Fail(TskResult code)
    {
        // The reader is put into its failed state as well, so the later steps that check
        // reader_.Ok() do nothing more.
        if (result_ == 0)
            result_ = code;
        reader_.Fail();
    }
    void Require(bool condition, TskResult code = skcInvalidParameter)
    {
        // A condition is only judged while the data read so far was whole: after a short read,
        // Result already reports skcInvalidParameter, and a later check such as batchLimits'
        // skcRowFetchLimit is not recorded over it.
        if (!condition && reader_.Ok())
            Fail(code);
    }

    // Reads from a failed reader give values that are never used: decode() keeps nothing unless
    // Result is 0.
    void U8(std::uint8_t &value) { value = reader_.U8(); }
    void Bool(bool &value) { value = reader_.U8() != 0; }
    void U16(std::uint16_t &value) { value = reader_.U16(); }
    void U32(std::uint32_t &value) { value = reader_.U32(); }
    void I32(std::int32_t &value) { value = reader_.I32(); }
    void F64(double &value) { value = reader_.F64(); }
    void Blob(TskBlobNumber &number)
    {
        number.Words[0] = reader_.U32();
        number.Words[1] = reader_.U32();
    }
    template <std::size_t N> void Array(std::array<std::uint8_t, N> &bytes)
    {
        reader_.Read(bytes.data(), N);
    }
    void Pad(std::size_t count) { reader_.Skip(count); }

    // A length byte beyond the field's capacity is inconsistent, never clamped: a clamped name
    // could address another object.
    void Name(std::string &text, std::size_t fieldSize)
    {
        // The whole FieldSize bytes are consumed; only the length byte and that many characters
        // form the text, so the zeros that follow are not checked.
        auto field = reader_.Bytes(fieldSize);
        if (field.empty())
            return;
        // Example with FieldSize 32: a length byte of 31 is accepted, while 40 fails rather than
        // being cut to 31.
        if (field[0] > fieldSize - 1) {
            Fail(skcInvalidParameter);
            return;
        }
        text.assign(reinterpret_cast<const char *>(field.data() + 1), field[0]);
    }
    // The capacity check in Name already gives what ExactName requires when writing, so reading
    // needs nothing more.
    void ExactName(std::string &text, std::size_t fieldSize) { Name(text, fieldSize); }
    // Reads the 32-bit length that the Encoder wrote in this place; the view is ignored here and
    // the returned count is handed to View later.
    std::uint64_t SizeOf(const TskByteView &) { return reader_.U32(); }
    void View(TskByteView &bytes, std::uint64_t expected)
    {
        // Checked before taking the bytes, so a length far beyond the body fails and the narrowing
        // to size_t below only ever sees a value that fits.
        if (expected > reader_.Remaining()) {
            Fail(skcInvalidParameter);
            return;
        }
        bytes = reader_.Bytes(static_cast<std::size_t>(expected));
    }
    // Takes all that is left, so a Rest field must be the last thing a layout reads.
    void Rest(TskByteView &bytes) { bytes = reader_.Bytes(reader_.Remaining()); }
    // The dictionary's stream has no length of its own: reading it finds where it ends.
    void Dictionary(TskByteView &stream)
    {
        if (!reader_.Ok())
            return;
        // The parse runs on everything after the current position; only the bytes it reports as
        // used are then consumed, leaving what follows (such as TskCursorOpenReply's index number)
        // for the next field.
        const auto rest = body_.subspan(reader_.Position());
        std::size_t used = 0;
        try {
            // With a caller's dictionary the parse fills it; without one a throw-away dictionary
            // serves only to find the stream's length.
            if (dictionary_) {
                dictionary_->ReadFromStream(rest, used);
            } else {
                TskDataDictionary scratch(4096);
                scratch.ReadFromStream(rest, used);
            }
        } catch (const EReadError &) {
            // Both exception kinds become a refused body rather than leaving Decode; the view is
            // left empty.
            Fail(skcInvalidParameter);
            return;
        } catch (const EskException &) {
            Fail(skcInvalidParameter);
            return;
        }
        stream = reader_.Bytes(used);
    }
    void IndexDescriptor(TskIndexDescriptorBytes &bytes)
    {
        // The fixed descriptor bytes are read first; after a short read nothing is validated and
        // Result reports the failure.
        if (!reader_.Read(bytes.data(), bytes.size()))
            return;
        try {
            (void)DecodeIndexDescriptor(bytes);
        } catch (const EReadError &) {
            Fail(skcInvalidParameter);
        }
    }
    // Text up to a NUL; the NUL must be there.
    void ZText(std::string &text)
    {
        if (!reader_.Ok())
            return;
        const auto rest = body_.subspan(reader_.Position());
        // An empty rest is tested first so memchr is never handed an empty span's data pointer.
        const void *nul = rest.empty() ? nullptr : std::memchr(rest.data(), 0, rest.size());
        if (nul == nullptr) {
            Fail(skcInvalidParameter);
            return;
        }
        const auto length =
            static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - rest.data());
        text.assign(reinterpret_cast<const char *>(rest.data()), length);
        // Skips the text and its NUL: "ab\0" at the position gives "ab" and moves 3 bytes on.
        reader_.Skip(length + 1);
    }
    void FilterBlock(TskByteView &block)
    {
        // Like Rest, this consumes the remaining bytes, so the filter block must end its body;
        // they are taken before the length check, which then applies to the block as a whole.
        const auto rest = reader_.Bytes(reader_.Remaining());
        if (rest.size() < 4 || static_cast<std::size_t>(rest[2] | rest[3] << 8) != rest.size()) {
            Fail(skcInvalidParameter);
            return;
        }
        // The empty-filter bytes come back as an empty view, the reverse of the Encoder's
        // substitution.
        const bool none = std::ranges::equal(rest, skcEmptyFilterBlock);
        block = none ? TskByteView() : TskByteView(rest);
    }
    void StringList(std::vector<std::string> &list)
    {
        for (;;) {
            // Stops at the 0 length byte or at a short read; after a short read the reader is no
            // longer Ok, so Result refuses the body.
            const std::uint8_t length = reader_.U8();
            if (!reader_.Ok() || length == 0)
                return;
            auto chars = reader_.Bytes(length);
            if (!reader_.Ok())
                return;
            list.emplace_back(reinterpret_cast<const char *>(chars.data()), length);
        }
    }
    // Whole entries of EntrySize bytes; a partial entry at the end is ignored.
    template <class Entry, class Layout>
    void Entries(std::vector<Entry> &entries, std::size_t entrySize, Layout layout)
    {
        // Example: 100 bytes left with EntrySize 30 read three entries; the last 10 bytes are
        // skipped so that Result sees the body as fully read.
        const std::size_t count = reader_.Remaining() / entrySize;
        entries.reserve(count);
        for (std::size_t i = 0; i < count && reader_.Ok(); ++i)
            layout(*this, entries.emplace_back());
        // Also covers an entry layout that reads less than EntrySize: whatever remains is skipped.
        reader_.Skip(reader_.Remaining());
    }
    template <class Entry, class Layout>
    void CountedEntries(std::vector<Entry> &entries, Layout layout)
    {
        const std::uint16_t count = reader_.U16();
        // Each entry takes at least one byte, so a count beyond the body is refused before
        // anything is reserved for it.
        if (count > reader_.Remaining()) {
            Fail(skcInvalidParameter);
            return;
        }
        // The check above bounds the reservation by the body's size, so a count of 65535 in a
        // short body never reserves 65535 entries.
        entries.reserve(count);
        for (std::uint16_t i = 0; i < count && reader_.Ok(); ++i)
            layout(*this, entries.emplace_back());
    }
    void RecordOrZeros(bool &useCurrent, std::uint32_t &length, TskByteView &record)
    {
        // UseCurrent has already been read by the layout's Bool just before this call.
        if (!reader_.Ok())
            return;
        const auto rest = reader_.Bytes(reader_.Remaining());
        if (rest.size() > kMaxU32) {
            Fail(skcInvalidParameter);
            return;
        }
        // Length is not in the body: it is the number of bytes after the flag, so the zeros sent
        // for the current record give back RecordLength too.
        length = static_cast<std::uint32_t>(rest.size());
        record = useCurrent ? TskByteView() : TskByteView(rest);
    }

private:
    // The whole body, kept for look-ahead from reader_.Position().
    std::span<const std::uint8_t> body_;
    TskByteReader reader_;
    // May be null; Dictionary then parses into a scratch dictionary.
    TskDataDictionary *dictionary_;
    // The first failure recorded by Fail; 0 otherwise.
    TskResult result_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Layouts, in catalogue order. Offsets are those of the body; integers are little-endian.

template <class IO> void layout(IO &, TskNoBody &)
{
}

template <class IO> void layout(IO &io, TskTimeoutRequest &x)
{
    // Timeouts are signed 32-bit values, written through I32.
    io.I32(x.Timeout);
}

template <class IO> void layout(IO &io, TskDatabaseRequest &x)
{
    io.U32(x.DatabaseID);
}

template <class IO> void layout(IO &io, TskDatabaseTimeoutRequest &x)
{
    io.U32(x.DatabaseID);
    io.I32(x.Timeout);
}

template <class IO> void layout(IO &io, TskSessionRequest &x)
{
    io.U32(x.SessionID);
}

template <class IO> void layout(IO &io, TskSessionTimeoutRequest &x)
{
    io.U32(x.SessionID);
    io.I32(x.Timeout);
}

template <class IO> void layout(IO &io, TskCursorRequest &x)
{
    io.U32(x.CursorID);
}

template <class IO> void layout(IO &io, TskCursorTimeoutRequest &x)
{
    io.U32(x.CursorID);
    io.I32(x.Timeout);
}

template <class IO> void layout(IO &io, TskStmtRequest &x)
{
    io.U32(x.StmtID);
}

template <class IO> void layout(IO &io, TskRebuildStatusRequest &x)
{
    io.U32(x.RebuildID);
}

// +0 alias s31, +32 open mode, +33 share mode, +34 Timeout (38)
template <class IO> void layout(IO &io, TskDatabaseOpenByAliasRequest &x)
{
    // Each field follows the previous with no gaps, so the offsets in the comment above are the
    // running sum of the field sizes.
    io.Name(x.Alias, skcNameField);
    io.U8(x.OpenMode);
    io.U8(x.ShareMode);
    io.I32(x.Timeout);
}

// +0 path s219, +220 open mode, +221 share mode, +222 Timeout (226)
template <class IO> void layout(IO &io, TskDatabaseOpenByPathRequest &x)
{
    io.Name(x.Path, skcPathField);
    io.U8(x.OpenMode);
    io.U8(x.ShareMode);
    io.I32(x.Timeout);
}

// +0 DatabaseID, +4 mask s35 (40)
template <class IO> void layout(IO &io, TskTableGetListRequest &x)
{
    io.U32(x.DatabaseID);
    io.Name(x.Mask, skcMaskField);
}

// +0 alias s31, +32 path s219 (252)
template <class IO> void layout(IO &io, TskAliasPathRequest &x)
{
    io.Name(x.Alias, skcNameField);
    io.Name(x.Path, skcPathField);
}

template <class IO> void layout(IO &io, TskAliasRequest &x)
{
    io.Name(x.Alias, skcNameField);
}

template <class IO> void layout(IO &io, TskAliasDeleteRequest &x)
{
    // Unlike TskAliasRequest, the alias here is refused rather than cut when too long.
    io.ExactName(x.Alias, skcNameField);
}

// +0 ClientID, +4 alias s31, +36 new name s31, +68 new path s219 (288)
template <class IO> void layout(IO &io, TskAliasModifyRequest &x)
{
    io.U32(x.ClientID);
    io.Name(x.Alias, skcNameField);
    io.Name(x.NewName, skcNameField);
    io.Name(x.NewPath, skcPathField);
}

// +0 DatabaseID, +4 table name s31 (36)
template <class IO> void layout(IO &io, TskTableNameRequest &x)
{
    io.U32(x.DatabaseID);
    io.Name(x.TableName, skcNameField);
}

// +0 DatabaseID, +4 table name s31, +36 index name s31, +68 index number (72)
template <class IO> void layout(IO &io, TskIndexRebuildRequest &x)
{
    io.U32(x.DatabaseID);
    io.Name(x.TableName, skcNameField);
    io.Name(x.IndexName, skcNameField);
    io.I32(x.IndexNumber);
}

// +0 DatabaseID, +4 table name s31, +36 dictionary, field-map strings, a 0 byte
template <class IO> void layout(IO &io, TskTableRestructureRequest &x)
{
    io.U32(x.DatabaseID);
    io.Name(x.TableName, skcNameField);
    // Dictionary must precede the string list: the list has no offset of its own and starts where
    // the parsed dictionary ends.
    io.Dictionary(x.Dictionary);
    io.StringList(x.FieldMap);
}

template <class IO> void layout(IO &io, TskTransactionStartRequest &x)
{
    io.U32(x.DatabaseID);
    // Booleans travel as one byte, 1 or 0; any nonzero byte reads as true.
    io.Bool(x.FailSafe);
}

template <class IO> void layout(IO &io, TskTransactionEndRequest &x)
{
    io.U32(x.DatabaseID);
    io.Bool(x.Commit);
}

// +0 DatabaseID, +4 table name s31, +36 index name s31, +68 index number, +72 open mode,
// +73 share mode, +74 Timeout (78)
template <class IO> void layout(IO &io, TskTableOpenRequest &x)
{
    io.U32(x.DatabaseID);
    io.Name(x.TableName, skcNameField);
    io.Name(x.IndexName, skcNameField);
    io.I32(x.IndexNumber);
    io.U8(x.OpenMode);
    io.U8(x.ShareMode);
    io.I32(x.Timeout);
}

template <class IO> void layout(IO &io, TskCursorLockRequest &x)
{
    io.U32(x.CursorID);
    io.U8(x.LockType);
}

template <class IO> void layout(IO &io, TskTableLockReleaseRequest &x)
{
    io.U32(x.CursorID);
    io.U8(x.LockType);
    // A zero byte after the lock type; reading skips it unchecked.
    io.Pad(1);
}

// +0 DatabaseID, +4 overwrite, +5 table name s31, +37 dictionary
template <class IO> void layout(IO &io, TskTableBuildRequest &x)
{
    io.U32(x.DatabaseID);
    io.Bool(x.Overwrite);
    io.Name(x.TableName, skcNameField);
    io.Dictionary(x.Dictionary);
}

template <class IO> void layout(IO &io, TskTableDeleteRequest &x)
{
    io.U32(x.DatabaseID);
    io.ExactName(x.TableName, skcNameField);
}

// +0 DatabaseID, +4 old name s31, +36 new name s31 (68)
template <class IO> void layout(IO &io, TskTableRenameRequest &x)
{
    io.U32(x.DatabaseID);
    io.ExactName(x.OldName, skcNameField);
    io.ExactName(x.NewName, skcNameField);
}

// +0 DatabaseID, +4 CursorID, +8 table name s31 (40)
template <class IO> void layout(IO &io, TskTableEmptyRequest &x)
{
    io.U32(x.DatabaseID);
    io.U32(x.CursorID);
    io.ExactName(x.TableName, skcNameField);
}

// +0 DatabaseID, +4 CursorID, +8 table name s31, +40 index descriptor (731)
template <class IO> void layout(IO &io, TskIndexAddRequest &x)
{
    io.U32(x.DatabaseID);
    io.U32(x.CursorID);
    io.ExactName(x.TableName, skcNameField);
    // A fixed-size descriptor that is validated both when it is written and when it is read.
    io.IndexDescriptor(x.Index);
}

// +0 DatabaseID, +4 CursorID, +8 table name s31, +40 index name s31, +72 index number (76)
template <class IO> void layout(IO &io, TskIndexDropRequest &x)
{
    io.U32(x.DatabaseID);
    io.U32(x.CursorID);
    io.ExactName(x.TableName, skcNameField);
    io.ExactName(x.IndexName, skcNameField);
    io.I32(x.IndexNumber);
}

template <class IO> void layout(IO &io, TskTableSetAutoIncRequest &x)
{
    io.U32(x.CursorID);
    io.U32(x.Value);
}

template <class IO> void layout(IO &io, TskBlobRequest &x)
{
    io.U32(x.CursorID);
    io.Blob(x.BlobNumber);
}

// +0 CursorID, +4 BLOB number, +12 offset, +16 length (20)
template <class IO> void layout(IO &io, TskBlobReadRequest &x)
{
    io.U32(x.CursorID);
    io.Blob(x.BlobNumber);
    io.U32(x.Offset);
    io.U32(x.Length);
}

template <class IO> void layout(IO &io, TskBlobTruncateRequest &x)
{
    io.U32(x.CursorID);
    io.Blob(x.BlobNumber);
    io.U32(x.Length);
}

// +0 CursorID, +4 BLOB number, +12 offset, +16 N, +20 N bytes
template <class IO> void layout(IO &io, TskBlobWriteRequest &x)
{
    io.U32(x.CursorID);
    io.Blob(x.BlobNumber);
    io.U32(x.Offset);
    // The 32-bit length N goes out before the data, and reading uses the N just read to take
    // exactly that many bytes.
    const std::uint64_t length = io.SizeOf(x.Data);
    io.View(x.Data, length);
}

// +0 CursorID, +4 file name s255 (260)
template <class IO> void layout(IO &io, TskFileBlobAddRequest &x)
{
    io.U32(x.CursorID);
    io.Name(x.FileName, skcFileNameField);
}

template <class IO> void layout(IO &io, TskBlobFreeRequest &x)
{
    io.U32(x.CursorID);
    io.Blob(x.BlobNumber);
    io.Bool(x.ReadOnly);
}

template <class IO> void layout(IO &io, TskCursorGetBookmarkRequest &x)
{
    io.U32(x.CursorID);
    io.U32(x.BookmarkSize);
}

// +0 CursorID, +4 B, +8 the bookmark
template <class IO> void layout(IO &io, TskCursorSetToBookmarkRequest &x)
{
    io.U32(x.CursorID);
    const std::uint64_t size = io.SizeOf(x.Bookmark);
    // B is read back here and fixes how many bookmark bytes follow; any other count leaves the
    // body refused.
    io.View(x.Bookmark, size);
}

// +0 CursorID, +4 search action, +5 DirectKey, +6 field count, +10 partial length, +14 L,
// +18 the key
template <class IO> void layout(IO &io, TskCursorSetToKeyRequest &x)
{
    io.U32(x.CursorID);
    io.U8(x.SearchAction);
    io.Bool(x.DirectKey);
    io.U32(x.FieldCount);
    io.U32(x.PartialLength);
    const std::uint64_t length = io.SizeOf(x.Key);
    // With L at +14 the key is the only thing after it, yet it is taken through View so the length
    // L and the key bytes must agree.
    io.View(x.Key, length);
}

// +0 CursorID, +4 index name s31, +36 index number, +40 keep position (41)
template <class IO> void layout(IO &io, TskCursorSwitchToIndexRequest &x)
{
    io.U32(x.CursorID);
    io.Name(x.IndexName, skcNameField);
    io.I32(x.IndexNumber);
    io.Bool(x.KeepPosition);
}

// +0 CursorID, +4 DirectKey, +5 field count 1, +9 partial length 1, +13 L1, +17 inclusive 1,
// +18 field count 2, +22 partial length 2, +26 L2, +30 inclusive 2, +31 key 1, then key 2
template <class IO> void layout(IO &io, TskCursorSetRangeRequest &x)
{
    io.U32(x.CursorID);
    io.Bool(x.DirectKey);
    io.U32(x.FieldCount1);
    io.U32(x.PartialLength1);
    // Both key lengths are written in the head before either key, so length1 and length2 are held
    // until the two View calls at the end.
    const std::uint64_t length1 = io.SizeOf(x.Key1);
    io.Bool(x.KeyInclusive1);
    io.U32(x.FieldCount2);
    io.U32(x.PartialLength2);
    const std::uint64_t length2 = io.SizeOf(x.Key2);
    io.Bool(x.KeyInclusive2);
    io.View(x.Key1, length1);
    io.View(x.Key2, length2);
}

// +0 CursorID, +4 B, +8 bookmark 1, then bookmark 2
template <class IO> void layout(IO &io, TskCursorCompareBookmarksRequest &x)
{
    io.U32(x.CursorID);
    const std::uint64_t size = io.SizeOf(x.Bookmark1);
    io.View(x.Bookmark1, size);
    // Both bookmarks share the single size B, so each must hold exactly B bytes: B = 8 means 16
    // bytes follow.
    io.View(x.Bookmark2, size);
}

template <class IO> void layout(IO &io, TskCursorCloneRequest &x)
{
    io.U32(x.CursorID);
    io.U8(x.OpenMode);
}

template <class IO> void layout(IO &io, TskCursorSetToCursorRequest &x)
{
    io.U32(x.DestCursorID);
    io.U32(x.SourceCursorID);
}

// +0 CursorID, +4 Timeout, +8 the expression block, T bytes
template <class IO> void layout(IO &io, TskCursorFilterRequest &x)
{
    io.U32(x.CursorID);
    io.I32(x.Timeout);
    // The filter block runs to the body's end and must be the last field.
    io.FilterBlock(x.Expression);
}

template <class IO> void layout(IO &io, TskCursorPairRequest &x)
{
    io.U32(x.CursorID1);
    io.U32(x.CursorID2);
    io.Bool(x.Flag);
}

// +0 CursorID, +4 R, +8 B, +12 lock type (13)
template <class IO> void layout(IO &io, TskRecordReadRequest &x)
{
    io.U32(x.CursorID);
    // R and B here are the sizes against which decodeRecordRead later checks the reply.
    io.U32(x.RecordLength);
    io.U32(x.BookmarkSize);
    io.U8(x.LockType);
}

template <class IO> void layout(IO &io, TskRecordReleaseLockRequest &x)
{
    io.U32(x.CursorID);
    io.Bool(x.AllLocks);
}

template <class IO> void layout(IO &io, TskRecordDeleteRequest &x)
{
    io.U32(x.CursorID);
    io.U32(x.RecordLength);
}

// +0 CursorID, +4 R, +8 B, +12 lock type, +13 the record
template <class IO> void layout(IO &io, TskRecordInsertRequest &x)
{
    io.U32(x.CursorID);
    // R is the record's own size, written at +4 before B and the lock type, with the record itself
    // coming last.
    const std::uint64_t length = io.SizeOf(x.Record);
    io.U32(x.BookmarkSize);
    io.U8(x.LockType);
    io.View(x.Record, length);
}

// +0 CursorID, +4 R, +8 B, +12 release lock, +13 the record
template <class IO> void layout(IO &io, TskRecordModifyRequest &x)
{
    io.U32(x.CursorID);
    const std::uint64_t length = io.SizeOf(x.Record);
    io.U32(x.BookmarkSize);
    io.Bool(x.ReleaseLock);
    io.View(x.Record, length);
}

// +0 CursorID, +4 K, +8 use current record, +9 the record (R zero bytes for the current one)
template <class IO> void layout(IO &io, TskRecordExtractKeyRequest &x)
{
    io.U32(x.CursorID);
    // K is the exact size the key reply must have when it is read back.
    io.U32(x.KeyLength);
    io.Bool(x.UseCurrentRecord);
    // When writing with UseCurrentRecord false, Record must hold exactly RecordLength bytes; when
    // reading, RecordLength is taken from the bytes after the flag.
    io.RecordOrZeros(x.UseCurrentRecord, x.RecordLength, x.Record);
}

// +0 CursorID, +4 DirectKey, +5 field count, +9 partial length, +13 R, +17 L, +21 B, +25 key
template <class IO> void layout(IO &io, TskRecordGetForKeyRequest &x)
{
    io.U32(x.CursorID);
    io.Bool(x.DirectKey);
    io.U32(x.FieldCount);
    io.U32(x.PartialLength);
    io.U32(x.RecordLength);
    const std::uint64_t length = io.SizeOf(x.Key);
    io.U32(x.BookmarkSize);
    // The key comes last, after B; its length L was written at +17.
    io.View(x.Key, length);
}

template <class IO> void layout(IO &io, TskRecordGetBatchRequest &x)
{
    io.U32(x.CursorID);
    io.U32(x.RecordLength);
    // RecordsWanted caps the count a batch reply may report.
    io.U32(x.RecordsWanted);
}

// Count items of ItemSize bytes: a size of 0 carries nothing, and the items may not exceed
// skcMaxBatchBytes.
template <class IO> void batchLimits(IO &io, std::uint32_t count, std::uint32_t itemSize)
{
    // A count of 0 passes with any item size, and nothing follows it in the body.
    if (count == 0)
        return;
    // An item size of 0 with a nonzero count is refused as an invalid parameter.
    io.Require(itemSize != 0);
    // Testing by division avoids multiplying and cannot overflow; for integers, Max / Size >=
    // Count holds exactly when Count * Size <= Max. The guard is needed because a failed Require
    // does not stop execution.
    if (itemSize != 0)
        io.Require(skcMaxBatchBytes / itemSize >= count, skcRowFetchLimit);
}

// +0 CursorID, +4 record length, +8 count, +12 the records
template <class IO> void layout(IO &io, TskRecordInsertBatchRequest &x)
{
    io.U32(x.CursorID);
    io.U32(x.RecordLength);
    io.U32(x.Count);
    // When reading, Count and RecordLength have just been read, so an oversized batch is refused
    // before its bytes are taken.
    batchLimits(io, x.Count, x.RecordLength);
    // The product of two 32-bit values fits in 64 bits, so it cannot wrap.
    io.View(x.Records, std::uint64_t{x.Count} * x.RecordLength);
}

// +0 CursorID, +4 count, +8 bookmark size, +12 the bookmarks
template <class IO> void layout(IO &io, TskRecordDeleteBatchRequest &x)
{
    io.U32(x.CursorID);
    io.U32(x.Count);
    io.U32(x.BookmarkSize);
    batchLimits(io, x.Count, x.BookmarkSize);
    io.View(x.Bookmarks, std::uint64_t{x.Count} * x.BookmarkSize);
}

template <class IO> void layout(IO &io, TskSQLExecRequest &x)
{
    io.U32(x.StmtID);
    io.U8(x.OpenMode);
}

// +0 DatabaseID, +4 Timeout, +8 open mode, +9 the text and a NUL
template <class IO> void layout(IO &io, TskSQLExecDirectRequest &x)
{
    io.U32(x.DatabaseID);
    io.I32(x.Timeout);
    io.U8(x.OpenMode);
    io.ZText(x.QueryText);
}

template <class IO> void layout(IO &io, TskSQLPrepareRequest &x)
{
    io.U32(x.StmtID);
    io.ZText(x.QueryText);
}

// +0 number u16, +2 name s31, +34 field type, +35 null flag, +36 offset u16, +38 length u16
template <class IO> void layout(IO &io, TskSqlParamDesc &x)
{
    io.U16(x.Number);
    io.Name(x.Name, skcNameField);
    io.U8(x.FieldType);
    io.U8(x.IsNull);
    io.U16(x.Offset);
    io.U16(x.Length);
}

// +0 StmtID, +4 P u16, +6 P descriptors, then D, then D bytes
template <class IO> void layout(IO &io, TskSQLSetParamsRequest &x)
{
    io.U32(x.StmtID);
    // Each descriptor is written through the layout overload for TskSqlParamDesc; a lambda is used
    // because an overloaded template cannot be passed by name.
    io.CountedEntries(x.Params, [](IO &entryIO, TskSqlParamDesc &desc) { layout(entryIO, desc); });
    const std::uint64_t length = io.SizeOf(x.Data);
    // D is limited to 65535 so that the descriptors' 16-bit offsets can reach all of it.
    io.Require(length <= 0xFFFF);
    io.View(x.Data, length);
    // Runs after the data on both paths, so when reading, Params is already filled. Example:
    // Offset 10 and Length 8 with D 16 end at 18 and are refused.
    for (const TskSqlParamDesc &desc : x.Params)
        io.Require(std::uint64_t{desc.Offset} + desc.Length <= length);
}

template <class IO> void layout(IO &io, TskDateTimeReply &x)
{
    io.F64(x.DateTime);
}

template <class IO> void layout(IO &io, TskDatabaseIDReply &x)
{
    io.U32(x.DatabaseID);
}

// Entries: +0 alias s31, +32 path s219
template <class IO> void layout(IO &io, TskAliasListReply &x)
{
    // Each entry is the alias field followed by the path field; reading takes as many whole
    // skcAliasEntrySize entries as fit in the body.
    io.Entries(x.Aliases, skcAliasEntrySize, [](IO &entryIO, TskAliasEntry &entry) {
        entryIO.Name(entry.Name, skcNameField);
        entryIO.Name(entry.Path, skcPathField);
    });
}

// Entries: +0 table name s31, +32 16 bytes a client does not read
template <class IO> void layout(IO &io, TskTableListReply &x)
{
    io.Entries(x.Tables, skcTableEntrySize, [](IO &entryIO, std::string &name) {
        entryIO.Name(name, skcNameField);
        // Skips the part of each entry after the name, so the entry fills skcTableEntrySize bytes.
        entryIO.Pad(skcTableEntrySize - skcNameField);
    });
}

template <class IO> void layout(IO &io, TskValueReply &x)
{
    io.U32(x.Value);
}

template <class IO> void layout(IO &io, TskPathReply &x)
{
    io.Name(x.Path, skcPathField);
}

template <class IO> void layout(IO &io, TskFlagReply &x)
{
    io.Bool(x.Value);
}

template <class IO> void layout(IO &io, TskSessionIDReply &x)
{
    io.U32(x.SessionID);
}

template <class IO> void layout(IO &io, TskRebuildIDReply &x)
{
    io.U32(x.RebuildID);
}

// +0 status (29 bytes), +29 present
template <class IO> void layout(IO &io, TskRebuildStatusReply &x)
{
    io.I32(x.Status.TaskResult);
    io.Array(x.Status.Reserved1);
    io.U32(x.Status.PercentDone);
    io.Array(x.Status.Reserved2);
    io.U8(x.Status.Finished);
    // Present follows the fixed-size status.
    io.Bool(x.Present);
}

// +0 CursorID, +4 dictionary, then the index number
template <class IO> void layout(IO &io, TskCursorOpenReply &x)
{
    // The index number sits after the dictionary, so it is found only once the dictionary's length
    // has been determined by parsing it.
    io.U32(x.CursorID);
    io.Dictionary(x.Dictionary);
    io.I32(x.IndexNumber);
}

template <class IO> void layout(IO &io, TskDictionaryReply &x)
{
    io.Dictionary(x.Dictionary);
}

template <class IO> void layout(IO &io, TskBlobNumberReply &x)
{
    io.Blob(x.BlobNumber);
}

template <class IO> void layout(IO &io, TskCompareReply &x)
{
    io.I32(x.Comparison);
}

template <class IO> void layout(IO &io, TskCursorIDReply &x)
{
    io.U32(x.CursorID);
}

template <class IO> void layout(IO &io, TskStmtIDReply &x)
{
    io.U32(x.StmtID);
}

template <class IO> void layout(IO &io, TskStreamReply &x)
{
    // The whole body is the stream; an empty body gives an empty view.
    io.Rest(x.Data);
}

// The replies below are decoded against their request (further down); these are the layouts
// the server writes.
template <class IO> void layout(IO &io, TskBlobReadReply &x)
{
    // Only written through this layout; reading goes through the DecodeReply taking the BLOB read
    // request, which also caps the length.
    const std::uint64_t length = io.SizeOf(x.Data);
    io.View(x.Data, length);
}

template <class IO> void layout(IO &io, TskBookmarkReply &x)
{
    // The bookmark fills the body; its expected size comes from the request when it is read.
    io.Rest(x.Bookmark);
}

// Read as a whole by decodeRecordRead, which knows where the record ends.
template <class IO> void layout(IO &io, TskRecordReply &x)
{
    // Writing appends the record and then the bookmark back to back.
    io.Rest(x.Record);
    io.Rest(x.Bookmark);
}

template <class IO> void layout(IO &io, TskKeyReply &x)
{
    io.Rest(x.Key);
}

template <class IO> void layout(IO &io, TskRecordBatchReply &x)
{
    // The head is the count and the batch error, followed by the records running to the end.
    io.U32(x.ReturnCount);
    io.I32(x.BatchError);
    io.Rest(x.Records);
}

template <class IO> void layout(IO &io, TskResultListReply &x)
{
    // Only codes are written, with no count in front; the count is the request's, checked by
    // decodeResultList.
    for (TskResult &code : x.Results)
        io.I32(code);
}

// ---------------------------------------------------------------------------------------------

template <class T> TskResult encode(const T &value, TskMessageBody &body)
{
    // Layouts take non-const references so a single template can serve both directions; the
    // Encoder only reads the struct, which makes the const_cast below harmless.
    Encoder io(body);
    layout(io, const_cast<T &>(value));
    // A failed encode leaves an empty body rather than a half-written one.
    if (io.Result() != 0)
        body.clear();
    return io.Result();
}

template <class T>
TskResult decode(std::span<const std::uint8_t> body, T &out,
                 TskDataDictionary *dictionary = nullptr)
{
    Decoder io(body, dictionary);
    // Decodes into a fresh value so that Out is left unchanged when the body is refused.
    T value{};
    layout(io, value);
    const TskResult result = io.Result();
    if (result == 0)
        out = std::move(value);
    return result;
}

// A body whose size the request fixes: exactly Size bytes, taken as a view.
TskResult decodeSized(std::span<const std::uint8_t> body, std::uint64_t size, TskByteView &out)
{
    // Example: a request expecting 8 bytes refuses a 7- or 9-byte body; the view then refers into
    // Body, which must outlive it.
    if (body.size() != size)
        return skcInvalidParameter;
    out = body;
    return 0;
}

// A record read: R bytes, or R + B (the record followed by its bookmark); nothing when R is 0.
TskResult decodeRecordRead(std::span<const std::uint8_t> body, std::uint32_t recordLength,
                           std::uint32_t bookmarkSize, TskRecordReply &reply)
{
    // Summed in 64 bits so that two 32-bit sizes cannot wrap.
    const std::uint64_t withBookmark = std::uint64_t{recordLength} + bookmarkSize;
    // Example with R 100 and B 8: a 100-byte body gives the record with an empty bookmark, 108
    // bytes give both, and any other size is refused; with R 0 only an empty body passes.
    if (recordLength == 0 ? !body.empty()
                          : body.size() != recordLength && body.size() != withBookmark)
        return skcInvalidParameter;
    reply.Record = body.first(recordLength);
    // The bookmark is whatever follows the record: empty, or exactly B bytes.
    reply.Bookmark = body.subspan(reply.Record.size());
    return 0;
}

TskResult decodeResultList(std::span<const std::uint8_t> body, std::uint32_t count,
                           TskResultListReply &reply)
{
    // Exactly four bytes per item: a count of 3 needs a 12-byte body.
    if (body.size() != std::uint64_t{count} * 4)
        return skcInvalidParameter;
    TskByteReader reader(body.data(), body.size());
    // Filled separately and moved in only at the end; the size check above guarantees that every
    // read succeeds.
    std::vector<TskResult> results(count);
    for (TskResult &code : results)
        code = reader.I32();
    reply.Results = std::move(results);
    return 0;
}

// Expands each catalogue entry to its ID and the ID's own spelling as the name.
#define SK_MESSAGE_NAME(id, request, reply) {id, #id},

// A catalogue ID with its printable name.
struct NamedMessage {
    std::uint32_t MsgID;
    const char *Name;
};
constexpr NamedMessage kCatalogue[] = {SK_MESSAGE_CATALOGUE(SK_MESSAGE_NAME)};

#undef SK_MESSAGE_NAME

// The IDs in catalogue order, built at compile time so that CatalogueMessageIDs can hand out a
// span of static storage.
constexpr auto kCatalogueIDs = [] {
    std::array<std::uint32_t, std::size(kCatalogue)> ids{};
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = kCatalogue[i].MsgID;
    return ids;
}();

} // namespace

// A linear search: the first entry with a matching ID wins, and nullptr means the ID is not in the
// catalogue.
const char *MessageName(std::uint32_t msgID)
{
    for (const NamedMessage &message : kCatalogue)
        if (message.MsgID == msgID)
            return message.Name;
    return nullptr;
}

std::span<const std::uint32_t> CatalogueMessageIDs()
{
    // The span refers to static storage and stays valid for the life of the program.
    return kCatalogueIDs;
}

// Gives each request type its EncodeRequest and DecodeRequest overloads, both through that type's
// layout.
#define SK_DEFINE_REQUEST_CODEC(type)                                                              \
    TskResult EncodeRequest(const type &request, TskMessageBody &body)                             \
    {                                                                                              \
        return encode(request, body);                                                              \
    }                                                                                              \
    TskResult DecodeRequest(std::span<const std::uint8_t> body, type &request)                     \
    {                                                                                              \
        return decode(body, request);                                                              \
    }
// Only the encoder, for replies that are decoded against the request they answer.
#define SK_DEFINE_REPLY_ENCODER(type)                                                              \
    TskResult EncodeReply(const type &reply, TskMessageBody &body)                                 \
    {                                                                                              \
        return encode(reply, body);                                                                \
    }
// Both directions, for replies whose bodies are self-describing.
#define SK_DEFINE_REPLY_CODEC(type)                                                                \
    SK_DEFINE_REPLY_ENCODER(type)                                                                  \
    TskResult DecodeReply(std::span<const std::uint8_t> body, type &reply)                         \
    {                                                                                              \
        return decode(body, reply);                                                                \
    }

// Each request type needs a matching layout overload above, or this expansion fails to compile.
SK_DEFINE_REQUEST_CODEC(TskNoBody)
SK_DEFINE_REQUEST_CODEC(TskTimeoutRequest)
SK_DEFINE_REQUEST_CODEC(TskDatabaseRequest)
SK_DEFINE_REQUEST_CODEC(TskDatabaseTimeoutRequest)
SK_DEFINE_REQUEST_CODEC(TskSessionRequest)
SK_DEFINE_REQUEST_CODEC(TskSessionTimeoutRequest)
SK_DEFINE_REQUEST_CODEC(TskCursorRequest)
SK_DEFINE_REQUEST_CODEC(TskCursorTimeoutRequest)
SK_DEFINE_REQUEST_CODEC(TskStmtRequest)
SK_DEFINE_REQUEST_CODEC(TskRebuildStatusRequest)
SK_DEFINE_REQUEST_CODEC(TskDatabaseOpenByAliasRequest)
SK_DEFINE_REQUEST_CODEC(TskDatabaseOpenByPathRequest)
SK_DEFINE_REQUEST_CODEC(TskTableGetListRequest)
SK_DEFINE_REQUEST_CODEC(TskAliasPathRequest)
SK_DEFINE_REQUEST_CODEC(TskAliasRequest)
SK_DEFINE_REQUEST_CODEC(TskAliasDeleteRequest)
SK_DEFINE_REQUEST_CODEC(TskAliasModifyRequest)
SK_DEFINE_REQUEST_CODEC(TskTableNameRequest)
SK_DEFINE_REQUEST_CODEC(TskIndexRebuildRequest)
SK_DEFINE_REQUEST_CODEC(TskTableRestructureRequest)
SK_DEFINE_REQUEST_CODEC(TskTransactionStartRequest)
SK_DEFINE_REQUEST_CODEC(TskTransactionEndRequest)
SK_DEFINE_REQUEST_CODEC(TskTableOpenRequest)
SK_DEFINE_REQUEST_CODEC(TskCursorLockRequest)
SK_DEFINE_REQUEST_CODEC(TskTableLockReleaseRequest)
SK_DEFINE_REQUEST_CODEC(TskTableBuildRequest)
SK_DEFINE_REQUEST_CODEC(TskTableDeleteRequest)
SK_DEFINE_REQUEST_CODEC(TskTableRenameRequest)
SK_DEFINE_REQUEST_CODEC(TskTableEmptyRequest)
SK_DEFINE_REQUEST_CODEC(TskIndexAddRequest)
SK_DEFINE_REQUEST_CODEC(TskIndexDropRequest)
SK_DEFINE_REQUEST_CODEC(TskTableSetAutoIncRequest)
SK_DEFINE_REQUEST_CODEC(TskBlobRequest)
SK_DEFINE_REQUEST_CODEC(TskBlobReadRequest)
SK_DEFINE_REQUEST_CODEC(TskBlobTruncateRequest)
SK_DEFINE_REQUEST_CODEC(TskBlobWriteRequest)
SK_DEFINE_REQUEST_CODEC(TskFileBlobAddRequest)
SK_DEFINE_REQUEST_CODEC(TskBlobFreeRequest)
SK_DEFINE_REQUEST_CODEC(TskCursorGetBookmarkRequest)
SK_DEFINE_REQUEST_CODEC(TskCursorSetToBookmarkRequest)
SK_DEFINE_REQUEST_CODEC(TskCursorSetToKeyRequest)
SK_DEFINE_REQUEST_CODEC(TskCursorSwitchToIndexRequest)
SK_DEFINE_REQUEST_CODEC(TskCursorSetRangeRequest)
SK_DEFINE_REQUEST_CODEC(TskCursorCompareBookmarksRequest)
SK_DEFINE_REQUEST_CODEC(TskCursorCloneRequest)
SK_DEFINE_REQUEST_CODEC(TskCursorSetToCursorRequest)
SK_DEFINE_REQUEST_CODEC(TskCursorFilterRequest)
SK_DEFINE_REQUEST_CODEC(TskCursorPairRequest)
SK_DEFINE_REQUEST_CODEC(TskRecordReadRequest)
SK_DEFINE_REQUEST_CODEC(TskRecordReleaseLockRequest)
SK_DEFINE_REQUEST_CODEC(TskRecordDeleteRequest)
SK_DEFINE_REQUEST_CODEC(TskRecordInsertRequest)
SK_DEFINE_REQUEST_CODEC(TskRecordModifyRequest)
SK_DEFINE_REQUEST_CODEC(TskRecordExtractKeyRequest)
SK_DEFINE_REQUEST_CODEC(TskRecordGetForKeyRequest)
SK_DEFINE_REQUEST_CODEC(TskRecordGetBatchRequest)
SK_DEFINE_REQUEST_CODEC(TskRecordInsertBatchRequest)
SK_DEFINE_REQUEST_CODEC(TskRecordDeleteBatchRequest)
SK_DEFINE_REQUEST_CODEC(TskSQLExecRequest)
SK_DEFINE_REQUEST_CODEC(TskSQLExecDirectRequest)
SK_DEFINE_REQUEST_CODEC(TskSQLPrepareRequest)
SK_DEFINE_REQUEST_CODEC(TskSQLSetParamsRequest)

SK_DEFINE_REPLY_CODEC(TskNoBody)
SK_DEFINE_REPLY_CODEC(TskDateTimeReply)
SK_DEFINE_REPLY_CODEC(TskDatabaseIDReply)
SK_DEFINE_REPLY_CODEC(TskAliasListReply)
SK_DEFINE_REPLY_CODEC(TskTableListReply)
SK_DEFINE_REPLY_CODEC(TskValueReply)
SK_DEFINE_REPLY_CODEC(TskPathReply)
SK_DEFINE_REPLY_CODEC(TskFlagReply)
SK_DEFINE_REPLY_CODEC(TskSessionIDReply)
SK_DEFINE_REPLY_CODEC(TskRebuildIDReply)
SK_DEFINE_REPLY_CODEC(TskRebuildStatusReply)
SK_DEFINE_REPLY_CODEC(TskCursorOpenReply)
SK_DEFINE_REPLY_CODEC(TskDictionaryReply)
SK_DEFINE_REPLY_CODEC(TskBlobNumberReply)
SK_DEFINE_REPLY_CODEC(TskCompareReply)
SK_DEFINE_REPLY_CODEC(TskCursorIDReply)
SK_DEFINE_REPLY_CODEC(TskStmtIDReply)
SK_DEFINE_REPLY_CODEC(TskStreamReply)
SK_DEFINE_REPLY_ENCODER(TskBlobReadReply)
SK_DEFINE_REPLY_ENCODER(TskBookmarkReply)
SK_DEFINE_REPLY_ENCODER(TskRecordReply)
SK_DEFINE_REPLY_ENCODER(TskKeyReply)
SK_DEFINE_REPLY_ENCODER(TskRecordBatchReply)
SK_DEFINE_REPLY_ENCODER(TskResultListReply)

#undef SK_DEFINE_REQUEST_CODEC
#undef SK_DEFINE_REPLY_CODEC
#undef SK_DEFINE_REPLY_ENCODER

TskResult DecodeRequest(std::span<const std::uint8_t> body, TskTableBuildRequest &request,
                        TskDataDictionary &dictionary)
{
    // The body's dictionary is parsed into the caller's dictionary as it is read.
    return decode(body, request, &dictionary);
}

TskResult DecodeRequest(std::span<const std::uint8_t> body, TskTableRestructureRequest &request,
                        TskDataDictionary &dictionary)
{
    return decode(body, request, &dictionary);
}

TskResult DecodeReply(std::span<const std::uint8_t> body, TskCursorOpenReply &reply,
                      TskDataDictionary &dictionary)
{
    return decode(body, reply, &dictionary);
}

TskResult DecodeReply(std::span<const std::uint8_t> body, TskDictionaryReply &reply,
                      TskDataDictionary &dictionary)
{
    return decode(body, reply, &dictionary);
}

TskResult DecodeReply(std::span<const std::uint8_t> body, const TskRecordReadRequest &request,
                      TskRecordReply &reply)
{
    // The reply's expected size comes from the request's R and B; the reply's views point into
    // Body.
    return decodeRecordRead(body, request.RecordLength, request.BookmarkSize, reply);
}

TskResult DecodeReply(std::span<const std::uint8_t> body, const TskRecordGetForKeyRequest &request,
                      TskRecordReply &reply)
{
    return decodeRecordRead(body, request.RecordLength, request.BookmarkSize, reply);
}

TskResult DecodeReply(std::span<const std::uint8_t> body, const TskRecordDeleteRequest &request,
                      TskRecordReply &reply)
{
    // The deleted record comes back as exactly R bytes.
    return decodeSized(body, request.RecordLength, reply.Record);
}

TskResult DecodeReply(std::span<const std::uint8_t> body, const TskRecordExtractKeyRequest &request,
                      TskKeyReply &reply)
{
    // The extracted key must be exactly K bytes.
    return decodeSized(body, request.KeyLength, reply.Key);
}

TskResult DecodeReply(std::span<const std::uint8_t> body,
                      const TskCursorGetBookmarkRequest &request, TskBookmarkReply &reply)
{
    // The bookmark must be exactly the B bytes the request asked for.
    return decodeSized(body, request.BookmarkSize, reply.Bookmark);
}

TskResult DecodeReply(std::span<const std::uint8_t> body, const TskBlobReadRequest &request,
                      TskBlobReadReply &reply)
{
    TskByteReader reader(body.data(), body.size());
    const std::uint32_t length = reader.U32();
    // More than was asked for, or a count that disagrees with the bytes, would move a reader's
    // position past the data it really has.
    if (!reader.Ok() || length > request.Length || reader.Remaining() != length)
        return skcInvalidParameter;
    reply.Data = reader.Bytes(length);
    return 0;
}

TskResult FinishBlobReadReply(TskMessageBody &body)
{
    // Body must already begin with room for the head, followed by the data, which may be empty;
    // the data after the head must also be countable in 32 bits.
    if (body.size() < skcBlobReadReplyHead || body.size() - skcBlobReadReplyHead > kMaxU32)
        return skcInvalidParameter;
    TskMessageBody head;
    Encoder io(head);
    io.U32(static_cast<std::uint32_t>(body.size() - skcBlobReadReplyHead));
    // Overwrites the head with the little-endian data count, relying on the head being the 4 bytes
    // that U32 writes: 500 data bytes give F4 01 00 00.
    std::memcpy(body.data(), head.data(), skcBlobReadReplyHead);
    return 0;
}

TskResult DecodeReply(std::span<const std::uint8_t> body, const TskRecordGetBatchRequest &request,
                      TskRecordBatchReply &reply)
{
    TskByteReader reader(body.data(), body.size());
    const std::uint32_t count = reader.U32();
    const TskResult batchError = reader.I32();
    // Example with RecordsWanted 10 and RecordLength 50: a count of 3 needs exactly 150 record
    // bytes, and a count of 11 is refused whatever follows.
    if (!reader.Ok() || count > request.RecordsWanted ||
        reader.Remaining() != std::uint64_t{count} * request.RecordLength)
        return skcInvalidParameter;
    reply.ReturnCount = count;
    reply.BatchError = batchError;
    reply.Records = reader.Bytes(reader.Remaining());
    return 0;
}

TskResult DecodeReply(std::span<const std::uint8_t> body,
                      const TskRecordInsertBatchRequest &request, TskResultListReply &reply)
{
    return decodeResultList(body, request.Count, reply);
}

TskResult DecodeReply(std::span<const std::uint8_t> body,
                      const TskRecordDeleteBatchRequest &request, TskResultListReply &reply)
{
    return decodeResultList(body, request.Count, reply);
}

TskResult FirstFailure(const TskResultListReply &reply)
{
    // The first nonzero code in list order; 0 when every code is 0 or the list is empty.
    for (TskResult code : reply.Results)
        if (code != 0)
            return code;
    return 0;
}

TskResult UnpackBundle(std::span<const std::uint8_t> body, std::vector<TskBundledReply> &replies)
{
    // An empty body is refused rather than being read as a bundle with no entries.
    if (body.empty())
        return skcInvalidParameter;
    std::vector<TskBundledReply> found;
    TskByteReader reader(body.data(), body.size());
    while (!reader.AtEnd()) {
        TskBundledReply reply;
        // Each entry's head is the message ID, a Length that counts the head as well as the body,
        // a 16-bit error code, a kind byte and one skipped byte.
        reply.MsgID = reader.U32();
        const std::uint32_t length = reader.U32();
        reply.ErrorCode = reader.U16();
        reply.Kind = reader.U8();
        reader.Skip(1);
        // A Length below the head would walk backwards or stand still; one past the body
        // would read beyond it.
        if (!reader.Ok() || length < skcBundleHeadSize ||
            length - skcBundleHeadSize > reader.Remaining() || reply.MsgID == sknmBundle)
            return skcInvalidParameter;
        // A Length equal to the head size gives an entry with an empty body.
        reply.Body = reader.Bytes(length - skcBundleHeadSize);
        // Only a failure in the first entry ends the walk early, and any bytes after that entry
        // are never read; failures in later entries are kept and the walk goes on.
        const bool firstFailed = found.empty() && reply.ErrorCode != 0;
        found.push_back(reply);
        if (firstFailed)
            break;
    }
    // Replies is replaced only once the whole walk has succeeded; on a refusal it is left as it
    // was.
    replies = std::move(found);
    return 0;
}

TskResult EncodeBundle(std::span<const TskBundledReply> replies, TskMessageBody &body)
{
    // Cleared before the empty check, so a refused empty list also leaves an empty body.
    body.clear();
    if (replies.empty())
        return skcInvalidParameter;
    Encoder io(body);
    for (const TskBundledReply &reply : replies) {
        // Each check matches what UnpackBundle accepts: no nested bundle, an error code that fits
        // 16 bits, and a body whose size plus the head still fits the 32-bit Length.
        io.Require(reply.MsgID != sknmBundle && reply.ErrorCode >= 0 && reply.ErrorCode <= 0xFFFF &&
                   reply.Body.size() <= kMaxU32 - skcBundleHeadSize);
        io.U32(reply.MsgID);
        // Length counts the head as well: a 20-byte body is written as 20 + skcBundleHeadSize.
        io.U32(static_cast<std::uint32_t>(reply.Body.size() + skcBundleHeadSize));
        io.U16(static_cast<std::uint16_t>(reply.ErrorCode));
        io.U8(reply.Kind);
        io.Pad(1);
        io.Rest(reply.Body);
    }
    // As in encode(), a refused entry clears the whole body, including the entries already
    // written.
    if (io.Result() != 0)
        body.clear();
    return io.Result();
}

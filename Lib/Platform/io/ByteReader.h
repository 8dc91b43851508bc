// Bounded little-endian byte reader and writer: every decoder of bytes that come from outside
// (messages, datagrams, streams, files) reads through TskByteReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "io/LittleEndian.h"

// Reads little-endian values from a byte range it never leaves.
//
// Failure is a sticky flag, not an exception: a read that would run past the end reads nothing,
// returns zero (or an empty span or string), and marks the reader failed; every later read does
// the same. A decoder therefore reads its whole layout straight through and checks Ok() once at
// the end. Fail() lets a decoder mark an input that is long enough but inconsistent.
class TskByteReader {
public:
    TskByteReader(const void *data, std::size_t size)
        : data_(static_cast<const std::uint8_t *>(data)), size_(data ? size : 0)
    {
    }
    explicit TskByteReader(std::span<const std::uint8_t> bytes)
        : TskByteReader(bytes.data(), bytes.size())
    {
    }

    bool Ok() const { return !failed_; }
    bool Failed() const { return failed_; }
    void Fail() { failed_ = true; }

    std::size_t Size() const { return size_; }
    std::size_t Position() const { return pos_; }
    // Bytes not yet read; 0 once the reader has failed.
    std::size_t Remaining() const { return failed_ ? 0 : size_ - pos_; }
    bool AtEnd() const { return Remaining() == 0; }

    std::uint8_t U8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint16_t U16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t U64() { return take(8); }
    std::int8_t I8() { return static_cast<std::int8_t>(U8()); }
    std::int16_t I16() { return static_cast<std::int16_t>(U16()); }
    std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
    std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
    float F32();
    double F64();

    // The next Count bytes, or an empty span (and failure) when fewer are left.
    std::span<const std::uint8_t> Bytes(std::size_t count);
    // Copies the next Count bytes to Dest; on failure Dest is zero-filled and False returned.
    bool Read(void *dest, std::size_t count);
    void Skip(std::size_t count) { (void)Bytes(count); }

    // A length byte followed by that many characters. The characters are all consumed; the
    // result holds at most MaxLen of them (a longer text is cut, not refused).
    std::string ShortString(std::size_t maxLen = 255);
    // A fixed-size name field of FieldSize bytes: byte 0 the length, then the characters. A
    // length byte above FieldSize - 1 is clamped to it; the bytes after the text are not read.
    std::string NameField(std::size_t fieldSize = 32);

private:
    bool claim(std::size_t count)
    {
        if (failed_ || count > size_ - pos_) {
            failed_ = true;
            return false;
        }
        return true;
    }

    std::uint64_t take(std::size_t count)
    {
        if (!claim(count))
            return 0;
        const std::uint64_t value = LoadLE(data_ + pos_, count);
        pos_ += count;
        return value;
    }

    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// Writes little-endian values into a buffer of fixed capacity. A write that does not fit writes
// nothing and marks the writer failed (sticky, like the reader).
class TskByteWriter {
public:
    TskByteWriter(void *data, std::size_t capacity)
        : data_(static_cast<std::uint8_t *>(data)), capacity_(data ? capacity : 0)
    {
    }
    explicit TskByteWriter(std::span<std::uint8_t> bytes)
        : TskByteWriter(bytes.data(), bytes.size())
    {
    }

    bool Ok() const { return !failed_; }
    bool Failed() const { return failed_; }
    std::size_t Position() const { return pos_; }
    std::size_t Capacity() const { return capacity_; }

    void U8(std::uint8_t value) { put(value, 1); }
    void U16(std::uint16_t value) { put(value, 2); }
    void U32(std::uint32_t value) { put(value, 4); }
    void U64(std::uint64_t value) { put(value, 8); }
    void I8(std::int8_t value) { U8(static_cast<std::uint8_t>(value)); }
    void I16(std::int16_t value) { U16(static_cast<std::uint16_t>(value)); }
    void I32(std::int32_t value) { U32(static_cast<std::uint32_t>(value)); }
    void I64(std::int64_t value) { U64(static_cast<std::uint64_t>(value)); }
    void F32(float value);
    void F64(double value);

    void Bytes(const void *src, std::size_t count);
    void Zeros(std::size_t count);
    // A length byte and at most MaxLen characters of Text (cut, never written past).
    void ShortString(std::string_view text, std::size_t maxLen = 255);
    // A fixed-size name field: length byte, at most FieldSize - 1 characters, zeros after them.
    void NameField(std::string_view text, std::size_t fieldSize = 32);

private:
    bool claim(std::size_t count)
    {
        if (failed_ || count > capacity_ - pos_) {
            failed_ = true;
            return false;
        }
        return true;
    }

    void put(std::uint64_t value, std::size_t count)
    {
        if (!claim(count))
            return;
        StoreLE(data_ + pos_, value, count);
        pos_ += count;
    }

    std::uint8_t *data_;
    std::size_t capacity_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

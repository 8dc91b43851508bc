// Streams over one field of a Skerry dataset's current record: TskBlobStream over a BLOB field,
// whose bytes live on the server and move in chunks of at most 64000 bytes; and the memo stream
// over a long text field that the framework shows as a memo, whose text lives in the record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "skdbdset.h"
#include "vcl/DB.h"

class TskBlobStream : public TStream {
public:
    static constexpr std::int32_t kChunkSize = 64000;

    // Refused in the filter state (54577), and for writing: on a read-only field (54578) or
    // outside editing (54579), unless the field was written for this record already. A write
    // stream starts the BLOB empty. Without a record the stream reads and writes nothing.
    TskBlobStream(TskDataSet &dataSet, TField &field, TBlobStreamMode mode);
    // Marks the field modified after a write; releases the server's read hold after a pure
    // read.
    ~TskBlobStream() override;

    std::int32_t Read(void *buffer, std::int32_t count) override;
    std::int32_t Write(const void *buffer, std::int32_t count) override;
    // Only from the end does it ask the server (for the length).
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    // Cuts the BLOB at the position.
    void Truncate();
    std::int64_t GetBlobLength();

    bool Opened() const { return opened_; }
    bool Modified() const { return modified_; }
    TBlobStreamMode Mode() const { return mode_; }

private:
    TskBaseServerEngine &Engine() { return *dataSet_.ServerEngine(); }

    std::uint8_t *recordBuffer_ = nullptr;
    TskDataSet &dataSet_;
    TField &field_;
    std::int32_t fieldNo_;
    TBlobStreamMode mode_;
    bool modified_ = false;
    bool opened_ = false;
    std::int64_t position_ = 0;
};

// The stream a dataset gives for one of its fields: a BLOB stream for a BLOB field, the memo
// stream over the record's text for a long text field shown as a memo.
std::unique_ptr<TStream> CreateFieldStream(TskDataSet &dataSet, TField &field,
                                           TBlobStreamMode mode);

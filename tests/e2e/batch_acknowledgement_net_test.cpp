// Messages that cross in pieces: the batches of an import (each about 64 KB, more than the
// client's socket takes at once) and the batches a pass over the records reads. Each batch is
// one request and one reply, and no piece waits for the kernel's delayed acknowledgement: the
// namespace the test runs in counts every acknowledgement that only the delayed-acknowledgement
// timer sent, and the import alone would cause one per batch if the server kept its
// acknowledgement back for a reply that cannot come before the rest of the request.
#include <map>
#include <mutex>
#include <utility>

#include "client_tree.h"
#include "e2e_support.h"

#include "skdbdset.h"
#include "skmsgcat.h"
#include "tcp_counters.h"

namespace {

using namespace e2e;
using quvaro_test::TcpExtCounter;

// Wide records: a batch holds few of them, so that the server stores it at once and answers
// as soon as its last piece is in; 16 of them fill a batch to 65488 of its 65500 bytes.
constexpr std::uint32_t kTextUnits = 4087;
constexpr int kBatches = 40;

std::unique_ptr<TskDataDictionary> WideDictionary()
{
    auto d = std::make_unique<TskDataDictionary>(16384);
    d->AddField("Id", "", sktInt32, 0, 0, false, nullptr);
    d->AddField("Text", "", sktNullString, kTextUnits, 0, false, nullptr);
    return d;
}

class BatchAcknowledgement : public TwoClients {
protected:
    void SetUp() override
    {
        TwoClients::SetUp();
        ASSERT_GE(TcpExtCounter("DelayedACKs"), 0) << "no TCP counters to read";
        auto dict = WideDictionary();
        recordsPerBatch_ = static_cast<int>(skcMaxBatchBytes / dict->RecordLength());
        ASSERT_EQ(
            mine->Remote().TableBuild(mine->database->DatabaseID(), true, "Wide", false, *dict), 0);
        table_ = OpenTable(*mine, "Wide");
        server->ObserveRequests([this](std::uint32_t, std::uint32_t msg, auto) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++requests_[msg];
        });
    }
    void TearDown() override
    {
        server->ObserveRequests(nullptr);
        TwoClients::TearDown();
    }

    // How often each message reached the server since the last call.
    std::map<std::uint32_t, int> RequestsSinceLastLook()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(requests_, {});
    }

    int recordsPerBatch_ = 0;
    std::mutex mutex_;
    std::map<std::uint32_t, int> requests_;
    TskTable *table_ = nullptr;
};

TEST_F(BatchAcknowledgement, ImportAndBatchReadsCrossWithoutDelayedAcknowledgements)
{
    // The last batch one record short: it carries the end of the table when it is read back.
    const int records = kBatches * recordsPerBatch_ - 1;
    const std::string text(kTextUnits - 1, 'w');
    RequestsSinceLastLook();

    const std::int64_t beforeImport = TcpExtCounter("DelayedACKs");
    mine->database->StartTransaction();
    table_->BeginBatchAppend();
    for (int i = 0; i < records; ++i) {
        table_->FieldByName("Id")->SetAsInteger(i);
        table_->FieldByName("Text")->SetAsString(text);
        if (table_->PostToBatch())
            table_->FlushBatch();
    }
    table_->EndBatchAppend(true);
    mine->database->Commit();
    const std::int64_t importDelays = TcpExtCounter("DelayedACKs") - beforeImport;
    EXPECT_EQ(RequestsSinceLastLook()[sknmRecordInsertBatch], kBatches);

    const std::int64_t beforeScan = TcpExtCounter("DelayedACKs");
    int read = 0;
    table_->BeginScan();
    while (table_->ScanNext())
        ++read;
    table_->EndScan();
    const std::int64_t scanDelays = TcpExtCounter("DelayedACKs") - beforeScan;
    EXPECT_EQ(read, records);
    EXPECT_EQ(RequestsSinceLastLook()[sknmRecordGetBatch], kBatches);

    // A loaded machine may let an acknowledgement wait now and then (a reply that takes long to
    // make, often so when the machine runs many tests at once); a batch that waits for the rest
    // of its own request would do it every time.
    EXPECT_LT(importDelays, kBatches / 2) << "batches of the import waited for acknowledgements";
    EXPECT_LT(scanDelays, kBatches / 2) << "batches of the pass waited for acknowledgements";
}

} // namespace

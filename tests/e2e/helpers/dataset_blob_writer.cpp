// A client for the dataset BLOB tests that writes a large BLOB through a TskTable's BLOB stream
// and never finishes: it logs in to the test server, edits the first record of a table and
// writes chunks of 64000 bytes into one of its BLOB fields, printing "chunk N" after each,
// until it is killed. The tests kill it in the middle.
//
//   dataset_blob_writer TABLE FIELD
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "client_tree.h"
#include "skdbblob.h"
#include "skunits.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: dataset_blob_writer TABLE FIELD\n");
        return 2;
    }
    skInit();
    try {
        e2e::Tree tree("Writer");
        TComponentPtr<TskTable> table(new TskTable(nullptr));
        table->SetSessionName(tree.SessionName());
        table->SetDatabaseName(tree.DatabaseName());
        table->SetTableName(argv[1]);
        table->Open();
        table->Edit();
        std::unique_ptr<TStream> stream =
            table->CreateBlobStream(table->FieldByName(argv[2]), bmWrite);
        std::vector<std::uint8_t> chunk(TskBlobStream::kChunkSize, 'N');
        for (int n = 1; n <= 2000; ++n) {
            stream->WriteBuffer(chunk.data(), static_cast<std::int32_t>(chunk.size()));
            std::printf("chunk %d\n", n);
            std::fflush(stdout);
        }
        // Still editing, the BLOB half made: it waits to be killed.
        for (;;)
            pause();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dataset_blob_writer: %s\n", e.what());
        return 1;
    }
}

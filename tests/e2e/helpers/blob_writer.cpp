// A client process for the BLOB tests: it logs in to the test server, locks the first record
// of Docs for an edit, empties its Body and writes into it 64000 bytes at a time, never
// posting. It prints "wrote N" after each piece and, should nobody kill it first, "done"
// after 16 MB; then it waits for its standard input to close.
#include <cstdio>
#include <iostream>
#include <string>

#include "blob_support.h"
#include "skunits.h"
#include "test_bytes.h"

int main()
{
    skInit();
    int status = 0;
    {
        e2e::DocsClient c;
        e2e::Bytes record;
        TskResult rc = c.Open(false);
        if (rc == 0)
            rc = c.First(record, 2);
        const TskBlobNumber n = e2e::BodyOf(*c.dict, record);
        if (rc == 0)
            rc = c.E().BlobTruncate(c.cursor, n, 0);
        const e2e::Bytes data = quvaro_test::Pattern(16u << 20, 99);
        if (rc == 0)
            rc = e2e::WriteBlob(c.E(), c.cursor, n, data, 0, [](std::size_t written) {
                std::printf("wrote %zu\n", written);
                std::fflush(stdout);
            });
        if (rc != 0) {
            std::printf("failed %d\n", rc);
            status = 1;
        } else {
            std::printf("done\n");
        }
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
        }
    }
    skFinish();
    return status;
}

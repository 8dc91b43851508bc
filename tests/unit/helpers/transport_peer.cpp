// A second process for the single-user transport tests: a listening transport of the
// single-user protocol that answers the test messages. It prints "ready" once it listens and
// ends when its standard input closes (or on a line "quit").
#include <cstdio>
#include <iostream>
#include <string>

#include "helpers/transport_support.h"
#include "skunits.h"

int main()
{
    skInit();
    int status = 0;
    {
        transport_test::TestListener listener(ptSingleUser);
        try {
            listener.transport->SetState(sksStarted);
        } catch (const std::exception &e) {
            std::printf("failed %s\n", e.what());
            std::fflush(stdout);
            status = 1;
        }
        if (status == 0) {
            std::printf("ready\n");
            std::fflush(stdout);
            std::string line;
            while (std::getline(std::cin, line) && line != "quit") {
            }
        }
    }
    skFinish();
    return status;
}

// The benchmarks' fixtures that listen on the fixed ports: one at a time, each made once for the
// benchmarks that follow one another, and one whose constructor frees the ports itself (as each
// that starts a server does) made without waiting on itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "../bench/fixed_ports.h"

namespace {

using namespace std::chrono_literals;

struct Counted {
    Counted() { ++made; }
    ~Counted() { ++freed; }
    static inline int made = 0;
    static inline int freed = 0;
};

struct FreesThePortsFirst {
    FreesThePortsFirst() { bench::ReleaseFixedPorts(); }
};

TEST(FixedPortsTest, EachFixtureIsMadeOnceAndFreedWhenAnotherTakesThePorts)
{
    Counted &first = bench::HoldFixedPorts<Counted>();
    EXPECT_EQ(&bench::HoldFixedPorts<Counted>(), &first);
    EXPECT_EQ(Counted::made, 1);

    // Made on a thread of its own: should it wait on itself, the test fails instead of hanging.
    std::promise<void> made;
    std::future<void> done = made.get_future();
    std::thread([&made] {
        bench::HoldFixedPorts<FreesThePortsFirst>();
        made.set_value();
    }).detach();
    if (done.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "a fixture that frees the ports in its constructor waits on itself";
        std::_Exit(1);
    }
    EXPECT_EQ(Counted::freed, 1);
    bench::ReleaseFixedPorts();
}

} // namespace

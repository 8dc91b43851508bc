// The fixed ports (TCP 25445, UDP 25445) of the benchmark program, held by one fixture at a
// time. A fixture that listens on them (an in-process server, a listening transport, the
// sk2server program beside this one) is made by the first benchmark that needs it and kept for
// the benchmarks after it that need the same one; the first benchmark that needs another frees
// it before it starts its own, and the program's main frees the last (bench/main.cpp), before
// the Qt application and the program's statics go. The benchmarks of one
// program run one after another, so each fixture's benchmarks find the ports free; the threads of
// one benchmark (its ->Threads) ask for the fixture together and get the one made by the first.
#pragma once

#include <memory>
#include <mutex>

namespace bench {

namespace fixed_ports_detail {

struct Holder {
    // Recursive: a fixture's constructor frees the ports itself (ReleaseFixedPorts) before it
    // listens, while HoldFixedPorts holds the lock to make it.
    std::recursive_mutex mutex;
    std::shared_ptr<void> fixture;
    // Which fixture type holds the ports: the address of a variable of its own.
    const void *kind = nullptr;
};

inline Holder &TheHolder()
{
    // Never destroyed: the program's main frees the fixture through ReleaseFixedPorts.
    static Holder *holder = new Holder;
    return *holder;
}

} // namespace fixed_ports_detail

// Frees the fixture that holds the fixed ports (its server stopped, its clients closed, its
// folders removed); nothing when none does.
inline void ReleaseFixedPorts()
{
    fixed_ports_detail::Holder &holder = fixed_ports_detail::TheHolder();
    std::lock_guard lock(holder.mutex);
    std::shared_ptr<void> fixture = std::move(holder.fixture);
    holder.kind = nullptr;
    fixture.reset();
}

// The fixture Fixture, made with its default constructor once the fixture before it is freed,
// and kept while the benchmarks that ask for it follow one another. A constructor that throws
// leaves the ports free.
template <class Fixture> Fixture &HoldFixedPorts()
{
    static const char kind = 0;
    fixed_ports_detail::Holder &holder = fixed_ports_detail::TheHolder();
    std::lock_guard lock(holder.mutex);
    if (holder.kind != &kind) {
        holder.kind = nullptr;
        holder.fixture.reset();
        holder.fixture = std::make_shared<Fixture>();
        holder.kind = &kind;
    }
    return *static_cast<Fixture *>(holder.fixture.get());
}

} // namespace bench

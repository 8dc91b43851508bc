// The pooled allocator against the heap: one fixed sequence of allocations and releases over
// the pool sizes, run through PoolGetMem/PoolFreeMem and through malloc/free.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "skllbase.h"

namespace {

// One step of the workload: a slot, and the size to allocate there when it is empty (an
// occupied slot is released with the size it was obtained with).
struct Step {
    std::uint32_t slot;
    std::uint32_t size;
};

constexpr std::uint32_t kSlots = 512;
constexpr std::size_t kSteps = 1 << 16;

// Sizes drawn per size class: every class equally likely, any size within the class. With
// `smallOnly` only the classes up to 1024 bytes.
std::vector<Step> MakeWorkload(bool smallOnly)
{
    std::vector<Step> steps(kSteps);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    };
    const int classes = smallOnly ? 32 : skPoolCount;
    for (Step &s : steps) {
        s.slot = next() % kSlots;
        int c = static_cast<int>(next() % static_cast<std::uint32_t>(classes));
        std::uint32_t top = SizeClassItemSize(c);
        std::uint32_t bottom = c == 0 ? 1 : SizeClassItemSize(c - 1) + 1;
        s.size = bottom + next() % (top - bottom + 1);
    }
    return steps;
}

const std::vector<Step> &Workload(bool smallOnly)
{
    static const std::vector<Step> all = MakeWorkload(false);
    static const std::vector<Step> small = MakeWorkload(true);
    return smallOnly ? small : all;
}

struct PoolAllocator {
    static void *Get(std::size_t size)
    {
        void *p;
        PoolGetMem(p, size);
        return p;
    }
    static void Free(void *p, std::size_t size) { PoolFreeMem(p, size); }
};

struct HeapAllocator {
    static void *Get(std::size_t size) { return std::malloc(size); }
    static void Free(void *p, std::size_t) { std::free(p); }
};

template <class Allocator> void RunMixed(benchmark::State &state, bool smallOnly)
{
    const std::vector<Step> &steps = Workload(smallOnly);
    std::vector<void *> live(kSlots, nullptr);
    std::vector<std::uint32_t> sizes(kSlots, 0);
    for (auto _ : state) {
        for (const Step &s : steps) {
            if (live[s.slot]) {
                Allocator::Free(live[s.slot], sizes[s.slot]);
                live[s.slot] = nullptr;
            } else {
                void *p = Allocator::Get(s.size);
                static_cast<unsigned char *>(p)[0] = 1; // touch it, as a caller would
                live[s.slot] = p;
                sizes[s.slot] = s.size;
            }
        }
        benchmark::ClobberMemory();
    }
    for (std::uint32_t i = 0; i < kSlots; ++i) {
        if (live[i])
            Allocator::Free(live[i], sizes[i]);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(steps.size()));
}

void BM_Pool_Mixed(benchmark::State &state)
{
    RunMixed<PoolAllocator>(state, false);
}
void BM_Heap_Mixed(benchmark::State &state)
{
    RunMixed<HeapAllocator>(state, false);
}
void BM_Pool_MixedSmall(benchmark::State &state)
{
    RunMixed<PoolAllocator>(state, true);
}
void BM_Heap_MixedSmall(benchmark::State &state)
{
    RunMixed<HeapAllocator>(state, true);
}
BENCHMARK(BM_Pool_Mixed);
BENCHMARK(BM_Heap_Mixed);
BENCHMARK(BM_Pool_MixedSmall);
BENCHMARK(BM_Heap_MixedSmall);

// One size: allocate and release in turn.
template <class Allocator> void RunSize(benchmark::State &state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void *p = Allocator::Get(size);
        benchmark::DoNotOptimize(p);
        Allocator::Free(p, size);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Pool_Size(benchmark::State &state)
{
    RunSize<PoolAllocator>(state);
}
void BM_Heap_Size(benchmark::State &state)
{
    RunSize<HeapAllocator>(state);
}
BENCHMARK(BM_Pool_Size)->Arg(32)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(BM_Heap_Size)->Arg(32)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);

} // namespace

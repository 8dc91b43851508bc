// The benchmark program's main: runs the benchmarks the command line selects, then frees what
// they kept for one another in the order they need, before any of the program's statics go:
// the fixture that holds the fixed ports (its windows, clients and servers, its folders), then
// the Qt application. Freed from static destructors or atexit handlers instead, a window would
// outlive Qt globals it still uses on its way out (the program used to crash at its end).
#include <benchmark/benchmark.h>

#include "fixed_ports.h"

#ifdef QUVARO_BENCH_QT
#include "offscreen_application.h"
#endif

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::ReleaseFixedPorts();
#ifdef QUVARO_BENCH_QT
    bench::FreeOffscreenApplication();
#endif
    return 0;
}

// The units' start-up steps in their fixed order, and their shut-down in reverse.
#include "skunits.h"

#include <cstddef>
#include <exception>
#include <mutex>

#include "skclbase.h"
#include "skclreng.h"
#include "skdb.h"
#include "skdbbase.h"
#include "skllbase.h"
#include "skllexcp.h"
#include "sklleng.h"
#include "skllwsck.h"
#include "skllthrd.h"
#include "sksrbase.h"
#include "sksrixhl.h"
#include "sksrlock.h"
#include "sksrmgr.h"

namespace {

struct TskUnitStep {
    const char *Name;
    void (*Init)();
    void (*Finish)();
};

// One line per step, in start-up order; shut-down walks the list backwards. A unit whose
// start-up belongs between two lines adds its line there.
const TskUnitStep kSteps[] = {
    // The reader's own texts come first: they report a failure to open any other table.
    {"sksrmgr: SKSRMGR_STRINGS", [] { skOpenStringTable(SKSRMGR_STRINGS, "SKSRMGR_STRINGS"); },
     [] { skCloseStringTable(SKSRMGR_STRINGS); }},
    {"skllexcp: SK_GENERAL_STRINGS",
     [] { skOpenStringTable(SK_GENERAL_STRINGS, "SK_GENERAL_STRINGS"); },
     [] { skCloseStringTable(SK_GENERAL_STRINGS); }},
    {"skllexcp: SK_BDE_ERROR_STRINGS",
     [] { skOpenStringTable(SK_BDE_ERROR_STRINGS, "SK_BDE_ERROR_STRINGS"); },
     [] { skCloseStringTable(SK_BDE_ERROR_STRINGS); }},
    // skllbase: the memory pools, then the pool of events.
    {"skllbase: memory pools, event pool", skllbaseInitialize, skllbaseFinalize},
    // skllwsck: the Windows Sockets loading lock, then its error texts; its shut-down releases
    // Windows Sockets when a transport loaded it.
    {"skllwsck: SK_WINSOCK_ERROR_STRINGS",
     [] { skOpenStringTable(SK_WINSOCK_ERROR_STRINGS, "SK_WINSOCK_ERROR_STRINGS"); },
     [] {
         skllwsckFinalize();
         skCloseStringTable(SK_WINSOCK_ERROR_STRINGS);
     }},
    // skllthrd: the two start-up tables; sksrixhl: the index-helper registry.
    {"skllthrd: start-up tables", skllthrdInitialize, skllthrdFinalize},
    {"sksrixhl: index-helper registry", sksrixhlInitialize, sksrixhlFinalize},
    {"sksrbase: SK_SERVER_STRINGS",
     [] { skOpenStringTable(SK_SERVER_STRINGS, "SK_SERVER_STRINGS"); },
     [] { skCloseStringTable(SK_SERVER_STRINGS); }},
    {"skllcomp: SK_SERVER_CMP_STRINGS",
     [] { skOpenStringTable(SK_SERVER_CMP_STRINGS, "SK_SERVER_CMP_STRINGS"); },
     [] { skCloseStringTable(SK_SERVER_CMP_STRINGS); }},
    // sksrlock: the pool of lock containers; sklleng: the process-wide engine list.
    {"sksrlock: lock-container pool", sksrlockInitialize, sksrlockFinalize},
    {"sklleng: server engine list", skllengInitialize, skllengFinalize},
    {"skclbase: SK_CLIENT_STRINGS",
     [] { skOpenStringTable(SK_CLIENT_STRINGS, "SK_CLIENT_STRINGS"); },
     [] { skCloseStringTable(SK_CLIENT_STRINGS); }},
    {"skdbbase: SK_DATASET_ERROR_STRINGS",
     [] { skOpenStringTable(SK_DATASET_ERROR_STRINGS, "SK_DATASET_ERROR_STRINGS"); },
     [] { skCloseStringTable(SK_DATASET_ERROR_STRINGS); }},
    // skclreng: the list of remote server engines; skdb: the client list, then the automatic
    // client and session.
    {"skclreng: remote server engine list", skclrengInitialize, skclrengFinalize},
    {"skdb: client list, automatic client and session", skdbInitialize, skdbFinalize},
};

constexpr std::size_t kStepCount = sizeof kSteps / sizeof kSteps[0];

std::mutex unitsMutex;
std::size_t stepsDone = 0; // steps started and not yet finished, from the front of kSteps
bool initialized = false;
TskUnitTrace unitTrace;

void trace(const char *name, bool starting)
{
    if (unitTrace)
        unitTrace(name, starting);
}

// Finishes the started steps in reverse order. A failing finish does not keep the steps before
// it from finishing; the first failure is raised once all are done.
void finishStarted()
{
    std::exception_ptr firstFailure;
    while (stepsDone > 0) {
        const TskUnitStep &step = kSteps[--stepsDone];
        try {
            trace(step.Name, false);
            step.Finish();
        } catch (...) {
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    initialized = false;
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

} // namespace

void skInit()
{
    std::lock_guard<std::mutex> guard(unitsMutex);
    if (initialized)
        return;
    try {
        while (stepsDone < kStepCount) {
            const TskUnitStep &step = kSteps[stepsDone];
            trace(step.Name, true);
            step.Init();
            ++stepsDone;
        }
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        try {
            finishStarted();
        } catch (...) {
            // The start-up failure is the one to report.
        }
        std::rethrow_exception(failure);
    }
    initialized = true;
}

void skFinish()
{
    std::lock_guard<std::mutex> guard(unitsMutex);
    finishStarted();
}

bool skInitialized()
{
    std::lock_guard<std::mutex> guard(unitsMutex);
    return initialized;
}

std::vector<std::string> skUnitStepNames()
{
    std::vector<std::string> names;
    for (const TskUnitStep &step : kSteps)
        names.emplace_back(step.Name);
    return names;
}

void skSetUnitTrace(TskUnitTrace trace)
{
    std::lock_guard<std::mutex> guard(unitsMutex);
    unitTrace = std::move(trace);
}

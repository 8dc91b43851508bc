// Start-up and shut-down of the Skerry client's units, in their fixed order.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Runs every unit's start-up in order. A second call does nothing. When a step fails, the steps
// already done are finished in reverse order and the failure is raised again.
void skInit();
// Runs the finish of every started unit in reverse order; does nothing when nothing is started.
void skFinish();
// True between a successful skInit and the next skFinish.
bool skInitialized();

// Names of the start-up steps, in start-up order.
std::vector<std::string> skUnitStepNames();

// Test seam: called with a step's name before it starts (starting = true) and before it finishes
// (starting = false). An exception thrown from a starting call counts as that step's failure.
using TskUnitTrace = std::function<void(const std::string &stepName, bool starting)>;
void skSetUnitTrace(TskUnitTrace trace);

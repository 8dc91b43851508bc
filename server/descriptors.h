// How the server shares out the descriptors the system lets it have: sockets for connections
// (one each) and SQLite handles on the database files (about two each, three for the first on a
// file), with a reserve for everything else the process keeps open.
#pragma once

#include <cstddef>
#include <string>

namespace sk2server {

struct DescriptorPlan {
    std::size_t maxConnections = 256;      // logged-in clients
    std::size_t maxWaiting = 128;          // connections not logged in yet
    std::size_t maxWaitingPerAddress = 32; // the same, per address
    std::size_t maxSqlHandles = 1024;      // SQLite handles, all files together
};

// Raises the process's soft limit on open descriptors to its hard limit. Returns the soft limit
// now in force (0 when the system does not say).
std::size_t RaiseDescriptorLimit();

// The wanted limits when Limit descriptors hold them all; else smaller ones that fit: at most
// half of what the reserve leaves goes to sockets (logged-in and waiting connections shrink in
// proportion), the rest to SQLite handles.
DescriptorPlan PlanDescriptors(std::size_t limit, const DescriptorPlan &wanted = {});

// A line for the log saying what the limit allows, when it is less than wanted.
std::string DescribePlan(std::size_t limit, const DescriptorPlan &plan,
                         const DescriptorPlan &wanted = {});

} // namespace sk2server

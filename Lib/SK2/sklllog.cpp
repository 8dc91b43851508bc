// The abstract event log.
#include "sklllog.h"

#include <mutex>

TskBaseLog::TskBaseLog(TskComponent *owner) : TskComponent(owner)
{
}

bool TskBaseLog::Enabled() const
{
    // Read under the same lock the setters take.
    std::lock_guard<win::CriticalSection> guard(lock_);
    return enabled_;
}

void TskBaseLog::SetEnabled(bool value)
{
    std::lock_guard<win::CriticalSection> guard(lock_);
    enabled_ = value;
}

std::string TskBaseLog::FileName() const
{
    std::lock_guard<win::CriticalSection> guard(lock_);
    // Returns a copy made while the lock is held, so a concurrent SetFileName cannot change the
    // string under the caller.
    return fileName_;
}

void TskBaseLog::SetFileName(const std::string &value)
{
    std::lock_guard<win::CriticalSection> guard(lock_);
    fileName_ = value;
}

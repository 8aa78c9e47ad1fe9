// An environment variable set or unset for a scope through the platform layer (which started programs inherit), with
// the old value restored afterwards.
#pragma once

#include <cstdlib>
#include <string>

#include "core/platform.h"

namespace xjqtest {

class ScopedVariable {
public:
    ScopedVariable(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        had_ = old != nullptr;
        old_ = had_ ? old : "";
        value != nullptr ? Platform_SetEnvironmentVariable(name, value) : Platform_UnsetEnvironmentVariable(name);
    }
    ~ScopedVariable() {
        had_ ? Platform_SetEnvironmentVariable(name_, old_.c_str()) : Platform_UnsetEnvironmentVariable(name_);
    }
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;

private:
    const char *name_;
    bool had_;
    std::string old_;
};

} // namespace xjqtest

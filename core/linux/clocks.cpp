// The clocks on Linux: the monotonic clock for intervals and time-outs, the wall clock for time stamps, and the
// calendar conversions through the C library's tm fields.
#include "core/platform.h"

#include "core/check.h"
#include "core/clocks.h"

#include <cmath>
#include <cstring>
#include <time.h>

namespace {

// The range of whole seconds that the calendar conversions accept (years 1 to 9999 and a little more).
constexpr double kMinCalendarSeconds = -62135596800.0;
constexpr double kMaxCalendarSeconds = 253402300799.0;

bool ToWholeSeconds(double seconds, time_t *whole) {
    if (!std::isfinite(seconds))
        return false;
    double floored = std::floor(seconds);
    if (floored < kMinCalendarSeconds || floored > kMaxCalendarSeconds)
        return false;
    *whole = static_cast<time_t>(floored);
    return true;
}

} // namespace

uint64_t Time_GetMonotonicMicroseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

double Time_GetSystemMonotonic() {
    return static_cast<double>(Time_GetMonotonicMicroseconds()) / 1000000.0;
}

double Time_GetSystemWallClock() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Whole 100-nanosecond units, the resolution every stored time stamp of the system has.
    int64_t units = static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
    return static_cast<double>(units) / 10000000.0;
}

int64_t Time_MakeTime(const struct tm *fields) {
    CHECK_POINTER(fields);
    struct tm copy = *fields;
    copy.tm_isdst = -1;
    return static_cast<int64_t>(timegm(&copy));
}

bool Time_LocalTime(int64_t seconds, struct tm *fields) {
    CHECK_POINTER(fields);
    time_t whole = static_cast<time_t>(seconds);
    return localtime_r(&whole, fields) != nullptr;
}

bool Time_GmTime(struct tm *fields, double seconds, double *secondsWithFraction) {
    CHECK_POINTER(fields);
    time_t whole = 0;
    if (!ToWholeSeconds(seconds, &whole) || gmtime_r(&whole, fields) == nullptr) {
        memset(fields, 0, sizeof *fields);
        return false;
    }
    if (secondsWithFraction != nullptr)
        *secondsWithFraction = fields->tm_sec + (seconds - static_cast<double>(whole));
    return true;
}

double Time_GetLocalTime(struct tm *fields) {
    double now = Time_GetWallClock();
    time_t whole = 0;
    struct tm local;
    if (!ToWholeSeconds(now, &whole) || localtime_r(&whole, &local) == nullptr)
        return 0;
    if (fields != nullptr)
        *fields = local;
    return static_cast<double>(Time_MakeTime(&local)) + (now - static_cast<double>(whole));
}

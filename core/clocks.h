// Clocks and time texts: monotonic and wall-clock readings, calendar fields, date texts in the forms logs and HTTP
// use, and durations in words or short units.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Monotonic seconds of the time source: the system's monotonic clock (never decreasing) unless a test set one.
double Time_GetMonotonic();
// Seconds since 1970-01-01 00:00:00 UTC of the time source, with sub-second resolution: the system's wall clock
// unless a test set one.
double Time_GetWallClock();

// The time source every module reads through Time_GetMonotonic and Time_GetWallClock; a null member reads the
// system's clock.
struct TimeSource {
    double (*monotonic)();
    double (*wall)();
};
// Makes every module read time from source (null: the system's clocks); for tests and runs in virtual time, which
// set it once before the modules start. True.
bool Time_SetSource(const TimeSource *source);
// True while a time source is set: a loop that sleeps on the system looks at the time more often then, since that
// clock may jump at any moment.
bool Time_HasSource();

// The system's clocks, which a time source does not move: read only where the system itself times the wait (a poll's
// time-out, a toolkit's timer), since a test's clock standing still would make such a wait spin.
// The system's monotonic clock in whole microseconds.
uint64_t Time_GetMonotonicMicroseconds();
// The system's monotonic clock in seconds from an arbitrary origin; never decreases.
double Time_GetSystemMonotonic();
// The system's wall clock: seconds since 1970 UTC in whole 100-nanosecond units.
double Time_GetSystemWallClock();
// Seconds since 1970 of calendar fields read as UTC (fields unchanged); -1 when they cannot be converted.
int64_t Time_MakeTime(const struct tm *fields);
// Local calendar fields of a whole number of seconds; true on success.
bool Time_LocalTime(int64_t seconds, struct tm *fields);
// UTC calendar fields of the whole part of a time; secondsWithFraction (optional) receives the seconds field plus
// the fraction. On failure every field is 0, the last pointer is not written and the result is false.
bool Time_GmTime(struct tm *fields, double seconds, double *secondsWithFraction);
// The current local wall time written as seconds (fields optional: the local calendar fields); 0 on failure.
double Time_GetLocalTime(struct tm *fields);

// Time_Format forms: the first of these bits that is set decides the form.
constexpr uint32_t TIME_FORMAT_LOCAL_ISO = 0x8000000;  // local time with its UTC offset (log line stamps)
constexpr uint32_t TIME_FORMAT_UTC_ISO = 0x10000000;   // 1970-01-01T00:00:00.000Z
constexpr uint32_t TIME_FORMAT_GMT_SHORT = 0x1000000;  // Thu, 01 Jan 70 00:00:00 GMT
constexpr uint32_t TIME_FORMAT_GMT_DASHED = 0x2000000; // Thursday, 01-Jan-70 00:00:00 GMT
constexpr uint32_t TIME_FORMAT_HTTP = 0x4000000;       // Thu, 01 Jan 1970 00:00:00 GMT
// Without those, a text composed of these UTC fields.
constexpr uint32_t TIME_FORMAT_YEAR = 0x1;
constexpr uint32_t TIME_FORMAT_MONTH = 0x2;
constexpr uint32_t TIME_FORMAT_DAY = 0x8;
constexpr uint32_t TIME_FORMAT_HOUR = 0x10;
constexpr uint32_t TIME_FORMAT_MINUTE = 0x20;
constexpr uint32_t TIME_FORMAT_SECOND = 0x40;
constexpr uint32_t TIME_FORMAT_FRACTION = 0x80;
constexpr uint32_t TIME_FORMAT_UNPADDED = 0x2000;

// Time_FormatDuration flags.
constexpr uint32_t DURATION_WEEKS = 0x4;
constexpr uint32_t DURATION_DAYS = 0x8;
constexpr uint32_t DURATION_HOURS = 0x10;
constexpr uint32_t DURATION_MINUTES = 0x20;
constexpr uint32_t DURATION_SECONDS = 0x40;
constexpr uint32_t DURATION_MILLISECONDS = 0x80;
constexpr uint32_t DURATION_SHORT_UNITS = 0x100;
constexpr uint32_t DURATION_WORD_UNITS = 0x200;
constexpr uint32_t DURATION_ZERO_UNITS = 0x400;
constexpr uint32_t DURATION_CARRY = 0x800;
constexpr uint32_t DURATION_PADDED = 0x1000;
constexpr uint32_t DURATION_TWO_UNITS = 0x2000;

// The text of a time (seconds since 1970 UTC) in the form the flags give; false for a negative time.
bool Time_Format(double time, uint32_t flags, std::string *out);

// Replaces *out with the duration in the units the flags select (0x1FC: all units with short suffixes); returns out.
std::string *Time_FormatDuration(std::string *out, double seconds, uint32_t flags);

// The UTC calendar fields of a time; false for a null out or a negative time.
bool Time_ToUtcFields(double time, struct tm *out);

// The time of UTC calendar fields (month 1 to 12); -1 when they cannot be converted.
double Time_FromFields(int hour, int minute, double second, int month, int day, int year);

// The time of an HTTP date text (the three forms HTTP allows); 0 when it cannot be parsed or lies beyond 2^53 s.
double Time_ParseHttpDate(const char *text);

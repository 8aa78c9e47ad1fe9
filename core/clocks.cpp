// The time source every module reads, and time texts: dates in the forms logs and HTTP use, durations, and HTTP
// date parsing, on top of the clocks of the platform side.
#include "core/clocks.h"

#include "core/check.h"
#include "core/str.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <string_view>

namespace {

// The time source's readings; null reads the system's clock. Modules read them from any thread.
std::atomic<double (*)()> gMonotonicSource{nullptr};
std::atomic<double (*)()> gWallSource{nullptr};

// Index 0 is Sunday, matching what DayOfWeek returns; the full names serve the dashed form of
// Time_Format and the day words that IsDayName accepts.
constexpr const char *kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char *kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed from 0 like tm_mon, so MonthOfName returns a tm_mon value and Time_ParseHttpDate adds 1
// before it calls Time_FromFields.
constexpr const char *kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};


// ---- Texts of numbers, the same on every machine whatever the process locale ----

void AppendInt(std::string &out, long long value, int width) {
    char digits[24];
    // A 64-bit value has at most 19 digits, so the buffer cannot run out and the error code can be
    // ignored. The sign is written separately so that padding counts digits only: -5 at width 2
    // gives "-05".
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value);
    (void)ec;
    const int length = static_cast<int>(end - digits);
    if (value < 0)
        out += '-';
    // The width is a minimum; a longer number is written in full.
    if (length < width)
        out.append(static_cast<size_t>(width - length), '0');
    out.append(digits, end);
}

// Seconds with three decimals, zero-padded to six characters ("05.123"). The milliseconds are cut, not rounded, so
// that a stamp never reads 60.000.
void AppendSeconds(std::string &out, double seconds) {
    // The epsilon lifts a product that lands just under a whole millisecond because of binary
    // fractions. It is too small to round up a real remainder: 59.9996 becomes 59999 and reads
    // "59.999".
    const long long millis = static_cast<long long>(std::floor(seconds * 1000.0 + 1e-6));
    AppendInt(out, millis / 1000, 2);
    out += '.';
    AppendInt(out, millis % 1000, 3);
}

// printf's "%0.2g" of the seconds with their fraction.
void AppendShortSeconds(std::string &out, double seconds) {
    char text[32];
    // The precision counts significant digits, not decimals: 5.123 gives "5.1" and 42.7 gives
    // "43".
    auto [end, ec] = std::to_chars(text, text + sizeof text, seconds, std::chars_format::general, 2);
    (void)ec;
    out.append(text, end);
}

// The day of the week of a date, 0 = Sunday.
int DayOfWeek(int year, int month, int day) {
    static constexpr int kMonthOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as the end of the previous year, so that a leap day comes last in
    // its year. For 1 January 1970 the year becomes 1969 and the sum is 1 + 1969 + 492 - 19 + 4 +
    // 0 = 2447, which leaves 4 modulo 7, a Thursday.
    if (month < 3)
        year -= 1;
    return (day + year + year / 4 - year / 100 + year / 400 + kMonthOffsets[(month - 1) % 12]) % 7;
}

// ---- HTTP dates ----

int MonthOfName(std::string_view word) {
    if (word.size() < 3)
        return -1;
    for (int i = 0; i < 12; ++i) {
        // Only the first three letters count, in either case, so "Nov" and "november" both give
        // 10. The temporary string supplies the terminator that a view into the middle of a text
        // lacks.
        if (Str_EqualNNoCase(std::string(word.substr(0, 3)).c_str(), kMonthNames[i], 3))
            return i;
    }
    return -1;
}

bool IsDayName(std::string_view word) {
    for (int i = 0; i < 7; ++i) {
        // Unlike a month, a day name must match as a whole word, in its full or its short form.
        if (Str_EqualNoCase(std::string(word).c_str(), kDayNames[i]) ||
            Str_EqualNoCase(std::string(word).c_str(), kShortDayNames[i]))
            return true;
    }
    return false;
}

bool ParseNumber(std::string_view word, int *value) {
    // Nine digits at most keep the value within an int, so a longer word is refused before it is
    // converted.
    if (word.empty() || word.size() > 9)
        return false;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
    // The whole word must be used up: "12a" is refused, although *value has been set to 12 by
    // then.
    return ec == std::errc() && end == word.data() + word.size();
}

bool ParseClock(std::string_view word, int *hour, int *minute, int *second) {
    const size_t first = word.find(':');
    const size_t last = word.rfind(':');
    // Requires two separate colons; a third one ends up inside the minute part, where ParseNumber
    // refuses it.
    if (first == std::string_view::npos || first == last)
        return false;
    // The outputs can be partly written on failure: "25:00:00" leaves 25 in *hour.
    // Time_ParseHttpDate copes because such a word then reaches ParseNumber, which refuses the
    // colons and so ends the parse. A second of 60 is let through for leap seconds.
    return ParseNumber(word.substr(0, first), hour) && ParseNumber(word.substr(first + 1, last - first - 1), minute) &&
           ParseNumber(word.substr(last + 1), second) && *hour < 24 && *minute < 60 && *second <= 60;
}

// ---- Credits ----

} // namespace


bool Time_Format(double time, uint32_t flags, std::string *out) {
    CHECK_POINTER(out);
    out->clear();
    if (time < 0)
        return false;
    struct tm fields {};
    double seconds = 0;
    // The forms are tried in a fixed order and the first whose flag is set wins: local ISO, UTC
    // ISO, the GMT forms, then the single date and time fields.
    if ((flags & TIME_FORMAT_LOCAL_ISO) != 0) {
        const int64_t whole = static_cast<int64_t>(time);
        if (!Time_LocalTime(whole, &fields))
            return false;
        // The local fields read as UTC differ from the time by the zone's offset, daylight saving included.
        const int64_t offset = Time_MakeTime(&fields) - whole;
        AppendInt(*out, fields.tm_year + 1900, 4);
        *out += '-';
        AppendInt(*out, fields.tm_mon + 1, 2);
        *out += '-';
        AppendInt(*out, fields.tm_mday, 2);
        *out += 'T';
        AppendInt(*out, fields.tm_hour, 2);
        *out += ':';
        AppendInt(*out, fields.tm_min, 2);
        *out += ':';
        // The fraction cut off in whole is added back here, so the milliseconds survive the
        // conversion to fields.
        AppendSeconds(*out, fields.tm_sec + (time - static_cast<double>(whole)));
        // Hours and minutes are split from the positive amount and the sign is written apart. An
        // offset of -12600 gives "-03:30"; one of 7200 gives just "+02", as zero minutes are left
        // out.
        const int64_t magnitude = offset < 0 ? -offset : offset;
        *out += offset < 0 ? '-' : '+';
        AppendInt(*out, magnitude / 3600, 2);
        if ((magnitude % 3600) / 60 != 0) {
            *out += ':';
            AppendInt(*out, (magnitude % 3600) / 60, 2);
        }
        return true;
    }
    if (!Time_GmTime(&fields, time, &seconds))
        return false;
    const int year = fields.tm_year + 1900;
    const int month = fields.tm_mon + 1;
    if ((flags & TIME_FORMAT_UTC_ISO) != 0) {
        AppendInt(*out, year, 4);
        *out += '-';
        AppendInt(*out, month, 2);
        *out += '-';
        AppendInt(*out, fields.tm_mday, 2);
        *out += 'T';
        AppendInt(*out, fields.tm_hour, 2);
        *out += ':';
        AppendInt(*out, fields.tm_min, 2);
        *out += ':';
        AppendSeconds(*out, seconds);
        *out += 'Z';
        return true;
    }
    const int weekday = DayOfWeek(year, month, fields.tm_mday);
    if ((flags & (TIME_FORMAT_GMT_SHORT | TIME_FORMAT_GMT_DASHED | TIME_FORMAT_HTTP)) != 0) {
        // The short form wins over the dashed one when both flags are set, and the four-digit year
        // appears only when neither is. The first day of 1970 reads "Thu, 01 Jan 70", "Thursday,
        // 01-Jan-70" or "Thu, 01 Jan 1970".
        const bool dashed = (flags & TIME_FORMAT_GMT_SHORT) == 0 && (flags & TIME_FORMAT_GMT_DASHED) != 0;
        const bool fullYear = (flags & (TIME_FORMAT_GMT_SHORT | TIME_FORMAT_GMT_DASHED)) == 0;
        *out += dashed ? kDayNames[weekday] : kShortDayNames[weekday];
        *out += ", ";
        AppendInt(*out, fields.tm_mday, 2);
        *out += dashed ? '-' : ' ';
        *out += kMonthNames[fields.tm_mon];
        *out += dashed ? '-' : ' ';
        if (fullYear)
            AppendInt(*out, year, 1);
        else
            AppendInt(*out, year % 100, 2);
        *out += ' ';
        AppendInt(*out, fields.tm_hour, 2);
        *out += ':';
        AppendInt(*out, fields.tm_min, 2);
        *out += ':';
        AppendInt(*out, fields.tm_sec, 2);
        *out += " GMT";
        return true;
    }

    const bool unpadded = (flags & TIME_FORMAT_UNPADDED) != 0;
    // With the unpadded flag 9 March 2024 reads "3/9/24", without it "03/09/2024".
    const int width = unpadded ? 1 : 2;
    // Writes the separator only behind an earlier field, so a day and year without a month do not
    // start with a slash.
    auto join = [&](char separator) {
        if (!out->empty() && out->back() != ' ')
            *out += separator;
    };
    if ((flags & TIME_FORMAT_MONTH) != 0)
        AppendInt(*out, month, width);
    if ((flags & TIME_FORMAT_DAY) != 0) {
        join('/');
        AppendInt(*out, fields.tm_mday, width);
    }
    if ((flags & TIME_FORMAT_YEAR) != 0) {
        join('/');
        AppendInt(*out, unpadded ? year % 100 : year, width);
    }
    // Must be taken before a time field is written, since from then on the text is no longer empty
    // even without a date.
    const bool anyDate = !out->empty();
    bool anyTime = false;
    // The first time field is set off from a date by a space, later ones by a colon.
    auto timeField = [&](int value) {
        if (!anyTime && anyDate)
            *out += ' ';
        else if (anyTime)
            *out += ':';
        anyTime = true;
        AppendInt(*out, value, width);
    };
    if ((flags & TIME_FORMAT_HOUR) != 0)
        timeField(fields.tm_hour);
    if ((flags & TIME_FORMAT_MINUTE) != 0)
        timeField(fields.tm_min);
    if ((flags & TIME_FORMAT_SECOND) != 0) {
        if ((flags & TIME_FORMAT_FRACTION) == 0) {
            timeField(fields.tm_sec);
        } else {
            if (!anyTime && anyDate)
                *out += ' ';
            else if (anyTime)
                *out += ':';
            anyTime = true;
            if (unpadded)
                AppendShortSeconds(*out, seconds);
            else
                AppendSeconds(*out, seconds);
        }
    }
    return true;
}

std::string *Time_FormatDuration(std::string *out, double seconds, uint32_t flags) {
    CHECK_POINTER(out);
    out->clear();
    // A negative duration counts as 0, and so does NaN, because the comparison is false for it.
    const double duration = seconds > 0 ? seconds : 0;
    // Without milliseconds the total is rounded to the nearest second; with them it is cut, since
    // the rest is shown on its own. So 1.6 seconds is "2s" or "1s 600ms".
    const long long whole = (flags & DURATION_MILLISECONDS) != 0 ? static_cast<long long>(duration)
                                                                 : static_cast<long long>(std::llround(duration));
    // The small epsilon keeps fractions such as .3 from reading 299 ms.
    long long values[6] = {
        whole / 604800,      (whole / 86400) % 7,
        (whole / 3600) % 24, (whole / 60) % 60,
        whole % 60,          static_cast<long long>((duration - std::floor(duration)) * 1000.0 + 1e-6),
    };
    static constexpr uint32_t kUnitFlags[6] = {DURATION_WEEKS,   DURATION_DAYS,    DURATION_HOURS,
                                               DURATION_MINUTES, DURATION_SECONDS, DURATION_MILLISECONDS};
    // Each entry tells how many of its unit make one of the unit before it; the first has no
    // larger unit and is not read.
    static constexpr long long kUnitRatio[6] = {0, 7, 24, 60, 60, 1000};
    static constexpr const char *kShort[6] = {"w", "d", "h", "m", "s", "ms"};
    static constexpr const char *kWord[6] = {" week", " day", " hour", " minute", " second", " millisecond"};
    static constexpr int kPadding[6] = {2, 1, 2, 2, 2, 3};

    // Units that are not selected carry into the next smaller one, so that nothing is lost.
    if ((flags & DURATION_CARRY) != 0) {
        // Going from large to small lets an amount pass through several unselected units. For
        // 90000 seconds with only hours selected, the 1 day adds 24 to the 1 hour left over,
        // giving 25. Milliseconds have no smaller unit, so the loop stops before them.
        for (int i = 0; i < 5; ++i) {
            if ((flags & kUnitFlags[i]) == 0)
                values[i + 1] += values[i] * kUnitRatio[i + 1];
        }
    }
    const bool suffix = (flags & (DURATION_SHORT_UNITS | DURATION_WORD_UNITS)) != 0;
    int written = 0;
    for (int i = 0; i < 6; ++i) {
        if ((flags & kUnitFlags[i]) == 0)
            continue;
        // Counts units written, not units looked at, so a skipped zero does not use up a place:
        // "1h 5s".
        if ((flags & DURATION_TWO_UNITS) != 0 && written == 2)
            break;
        // Zeros are dropped only when a suffix names the units; bare numbers need them to keep
        // their positions. A zero duration with suffixes therefore gives an empty text unless zero
        // units are asked for.
        if (values[i] < 1 && suffix && (flags & DURATION_ZERO_UNITS) == 0)
            continue;
        if (!out->empty())
            *out += ' ';
        AppendInt(*out, values[i], (flags & DURATION_PADDED) != 0 ? kPadding[i] : 1);
        if ((flags & DURATION_SHORT_UNITS) != 0)
            *out += kShort[i];
        if ((flags & DURATION_WORD_UNITS) != 0) {
            *out += kWord[i];
            if (values[i] != 1)
                *out += 's';
        }
        ++written;
    }
    return out;
}

bool Time_ToUtcFields(double time, struct tm *out) {
    if (out == nullptr || time < 0)
        return false;
    return Time_GmTime(out, time, nullptr);
}

double Time_FromFields(int hour, int minute, double second, int month, int day, int year) {
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = static_cast<int>(second);
    const int64_t whole = Time_MakeTime(&fields);
    // Failure is passed on as -1, which is why Time_ParseHttpDate tests for a negative time.
    if (whole == -1)
        return -1;
    return static_cast<double>(whole) + (second - std::floor(second));
}

double Time_ParseHttpDate(const char *text) {
    CHECK_POINTER(text);
    int day = -1, month = -1, year = -1, hour = -1, minute = 0, second = 0;
    const std::string_view all(text);
    size_t i = 0;
    while (i < all.size()) {
        // The dash is a separator too, so "01-Jan-70" splits into the same three words as "01 Jan
        // 70".
        while (i < all.size() && (all[i] == ' ' || all[i] == ',' || all[i] == '-' || all[i] == '\t'))
            ++i;
        const size_t begin = i;
        while (i < all.size() && all[i] != ' ' && all[i] != ',' && all[i] != '-' && all[i] != '\t')
            ++i;
        const std::string_view word = all.substr(begin, i - begin);
        if (word.empty())
            break;
        int number = 0;
        // Words are recognised by their shape, not their place, so the time may stand before or
        // after the year. Once the hour is set, a second clock word falls through to ParseNumber
        // and fails the parse.
        if (hour < 0 && ParseClock(word, &hour, &minute, &second))
            continue;
        // A word that is no month stores -1 again, so later words are still tried.
        if (month < 0 && (month = MonthOfName(word)) >= 0)
            continue;
        if (IsDayName(word) || Str_EqualNoCase(std::string(word).c_str(), "GMT") ||
            Str_EqualNoCase(std::string(word).c_str(), "UTC"))
            continue;
        // One unknown word, such as another zone's name, rejects the whole text.
        if (!ParseNumber(word, &number))
            return 0;
        // The first number of one or two digits from 1 to 31 is the day and the other one the
        // year; a third is an error. Two-digit years turn at 70: "69" is 2069, "70" is 1970.
        if (day < 0 && word.size() <= 2 && number >= 1 && number <= 31)
            day = number;
        else if (year < 0)
            year = word.size() <= 2 ? (number < 70 ? 2000 + number : 1900 + number) : number;
        else
            return 0;
    }
    // Minute and second need no test, as ParseClock succeeds only when it has set them together
    // with the hour.
    if (day < 0 || month < 0 || year < 1970 || hour < 0)
        return 0;
    const double time = Time_FromFields(hour, minute, second, month + 1, day, year);
    if (time < 0 || time > 9007199254740992.0)
        return 0;
    return time;
}

// ---- The time source ----

double Time_GetMonotonic() {
    // Loaded once into a local, so that the test and the call use the same pointer even if
    // Time_SetSource clears it in between.
    double (*monotonic)() = gMonotonicSource.load(std::memory_order_acquire);
    return monotonic != nullptr ? monotonic() : Time_GetSystemMonotonic();
}

double Time_GetWallClock() {
    double (*wall)() = gWallSource.load(std::memory_order_acquire);
    return wall != nullptr ? wall() : Time_GetSystemWallClock();
}

bool Time_SetSource(const TimeSource *source) {
    // A null source, or a null member of one, brings back the system clock for that reading. The
    // release store pairs with the acquire loads, so what a thread prepared before installing its
    // source is visible to the threads that call it.
    gMonotonicSource.store(source != nullptr ? source->monotonic : nullptr, std::memory_order_release);
    gWallSource.store(source != nullptr ? source->wall : nullptr, std::memory_order_release);
    return true;
}

bool Time_HasSource() {
    // Judged by the monotonic reading alone; a source that sets only the wall clock does not count
    // here.
    return gMonotonicSource.load(std::memory_order_acquire) != nullptr;
}

// ---- Hex dumps ----

#include "CalendarCore/Dates.hpp"

#include <unicode/timezone.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace orvik::calendar {
namespace {

using namespace std::chrono;

// The zone is fixed at first use: a later change of the system setting reaches the
// helper only after a restart, as users of the shell expect from a long-lived helper.
const icu::TimeZone& localZone() {
    static const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    return *zone;
}

seconds localOffset(sys_seconds at) {
    int32_t raw = 0;
    int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    auto ms = static_cast<UDate>(at.time_since_epoch().count()) * 1000.0;
    localZone().getOffset(ms, false, raw, dst, status);
    if (U_FAILURE(status)) return seconds(0);
    return seconds((raw + dst) / 1000);
}

// The text's offset has whole minutes only. A zone whose offset has seconds (local mean time
// before standard time, such as Berlin's +00:53:28 until 1893) is written with the nearest
// whole-minute offset and the wall time in that offset, so the text still names the instant.
seconds wholeMinutes(seconds offset) {
    auto magnitude = round<minutes>(offset < seconds(0) ? -offset : offset);
    return offset < seconds(0) ? -seconds(magnitude) : seconds(magnitude);
}

// A small cursor over the text; each reader returns false when the text does not match.
struct Cursor {
    std::string_view text;
    size_t pos = 0;

    bool digits(size_t count, int& out) {
        if (pos + count > text.size()) return false;
        int value = 0;
        for (size_t i = 0; i < count; ++i) {
            char c = text[pos + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        pos += count;
        out = value;
        return true;
    }
    bool literal(char c) {
        if (pos >= text.size() || text[pos] != c) return false;
        ++pos;
        return true;
    }
    bool done() const { return pos == text.size(); }
};

} // namespace

Instant instantFromSeconds(double s) { return Instant(microseconds(static_cast<long long>(std::llround(s * 1e6)))); }

double secondsSinceEpoch(Instant instant) { return static_cast<double>(instant.time_since_epoch().count()) / 1e6; }

std::string isoString(Instant instant) {
    auto whole = floor<seconds>(instant);
    auto offset = wholeMinutes(localOffset(whole));
    auto wall = whole + offset;
    auto day = floor<days>(wall);
    year_month_day ymd{day};
    hh_mm_ss<seconds> time{wall - day};
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                          static_cast<int>(time.seconds().count()));
    std::string out(buf, static_cast<size_t>(n));
    if (offset == seconds(0)) return out + "Z";
    auto magnitude = offset < seconds(0) ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < seconds(0) ? '-' : '+',
                  static_cast<int>(magnitude.count() / 3600), static_cast<int>(magnitude.count() / 60 % 60));
    return out + buf;
}

std::optional<Instant> parseInstant(std::string_view text) {
    Cursor c{text};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!(c.digits(4, y) && c.literal('-') && c.digits(2, mo) && c.literal('-') && c.digits(2, d) && c.literal('T') &&
          c.digits(2, h) && c.literal(':') && c.digits(2, mi) && c.literal(':') && c.digits(2, s)))
        return std::nullopt;
    long long micros = 0;
    if (c.literal('.')) {
        size_t first = c.pos;
        long long scale = 100000;
        while (c.pos < text.size() && text[c.pos] >= '0' && text[c.pos] <= '9') {
            micros += (text[c.pos] - '0') * scale;
            scale /= 10;
            ++c.pos;
        }
        if (c.pos == first) return std::nullopt;
    }
    int offsetMinutes = 0;
    if (!c.literal('Z')) {
        int sign = c.literal('+') ? 1 : (c.literal('-') ? -1 : 0);
        int oh = 0, om = 0;
        if (sign == 0 || !c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
    }
    if (!c.done()) return std::nullopt;
    year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
    return Instant(local - minutes(offsetMinutes)) + microseconds(micros);
}

} // namespace orvik::calendar

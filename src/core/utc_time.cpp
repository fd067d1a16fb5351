/*
 * Converts between UtcTime and text. The two writers take a time apart with split() and format its
 * fields; parse_time goes the other way, reading fixed positions from the front, then checking the
 * calendar date and shifting the result to UTC. local_time_text is the one function that leaves
 * UTC, using the time zone of the process. No state is kept between calls.
 */
#include "core/utc_time.h"

#include <cstdio>
#include <ctime>
#include <fmt/format.h>

namespace zorvan {

using namespace std::chrono;

UtcTime utcnow() { return time_point_cast<microseconds>(system_clock::now()); }

namespace {

struct Parts {
    int year, month, day, hour, minute, second, micro;
};

Parts split(UtcTime t) {
    // floor rounds toward the past, so the rest is never negative even before 1970: one
    // microsecond before the epoch gives 1969-12-31 23:59:59.999999.
    auto days = floor<std::chrono::days>(t);
    year_month_day ymd{days};
    auto rest = t - days;
    auto h = duration_cast<hours>(rest);
    rest -= h;
    auto m = duration_cast<minutes>(rest);
    rest -= m;
    auto s = duration_cast<seconds>(rest);
    rest -= s;
    return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(h.count()),
            int(m.count()), int(s.count()), int(rest.count())};
}

} // namespace

std::string iso_utc(UtcTime t) {
    Parts p = split(t);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.year, p.month, p.day, p.hour,
                                  p.minute, p.second);
    if (p.micro != 0) {
        out += fmt::format(".{:06d}", p.micro);
    }
    return out + "+00:00";
}

std::string db_time(UtcTime t) {
    Parts p = split(t);
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}", p.year, p.month, p.day, p.hour,
                       p.minute, p.second, p.micro);
}

std::optional<UtcTime> parse_time(std::string_view text) {
    // Reads exactly n digits at pos; a text that is too short or a character that is no digit
    // gives false and leaves out as it was.
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > text.size()) {
            return false;
        }
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = text[pos + i];
            if (c < '0' || c > '9') {
                return false;
            }
            v = v * 10 + (c - '0');
        }
        out = v;
        return true;
    };
    while (!text.empty() && (text.front() == ' ')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ')) {
        text.remove_suffix(1);
    }
    int y, mo, d, h = 0, mi = 0, s = 0, micro = 0;
    // The size test has to come before text[4] and text[7] are read, since digits() only vouches
    // for the first four characters.
    if (!digits(0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' ||
        !digits(8, 2, d)) {
        return std::nullopt;
    }
    std::size_t pos = 10;
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
        ++pos;
        if (!digits(pos, 2, h) || pos + 2 >= text.size() || text[pos + 2] != ':' || !digits(pos + 3, 2, mi)) {
            return std::nullopt;
        }
        pos += 5;
        if (pos < text.size() && text[pos] == ':') {
            if (!digits(pos + 1, 2, s)) {
                return std::nullopt;
            }
            pos += 3;
        }
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            int n = 0;
            // Each digit is weighted by its place, so ".5" gives 500000 microseconds; digits after
            // the sixth are consumed but dropped.
            int scale = 100000;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                if (n < 6) {
                    micro += (text[pos] - '0') * scale;
                    scale /= 10;
                }
                ++n;
                ++pos;
            }
            if (n == 0) {
                return std::nullopt;
            }
        }
    }
    int offset_minutes = 0;
    if (pos < text.size()) {
        char c = text[pos];
        if (c == 'Z' || c == 'z') {
            ++pos;
        } else if (c == '+' || c == '-') {
            int oh, om = 0;
            if (!digits(pos + 1, 2, oh)) {
                return std::nullopt;
            }
            std::size_t p2 = pos + 3;
            if (p2 < text.size() && text[p2] == ':') {
                ++p2;
            }
            // The minutes may be left out or follow without a colon: "+05", "+0530" and "+05:30"
            // all pass.
            if (p2 < text.size()) {
                if (!digits(p2, 2, om)) {
                    return std::nullopt;
                }
                p2 += 2;
            }
            offset_minutes = (oh * 60 + om) * (c == '-' ? -1 : 1);
            pos = p2;
        } else {
            return std::nullopt;
        }
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // Second 60 is accepted and carries over: 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) {
        return std::nullopt;
    }
    UtcTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + microseconds{micro};
    // A positive offset means the written time is ahead of UTC, so it is subtracted: 10:00+05:30
    // has offset 330 and gives 04:30.
    return t - minutes{offset_minutes};
}

std::string local_time_text(UtcTime t, const char* strftime_format) {
    std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[128];
    // strftime returns 0 when the result and its terminator do not fit in the 128 bytes, and the
    // returned text is then empty.
    std::size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
    return std::string(buf, n);
}

double seconds_between(UtcTime from, UtcTime to) {
    return duration_cast<duration<double>>(to - from).count();
}

} // namespace zorvan

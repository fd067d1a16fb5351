#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zorvan {

// Every stored time is UTC with microsecond precision.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

UtcTime utcnow();

// ISO-8601 with "+00:00", microseconds only when not zero (as Python's isoformat writes it):
// "2026-12-14T13:46:35.123456+00:00" or "2026-12-14T13:46:35+00:00".
std::string iso_utc(UtcTime t);

// The database form: "YYYY-MM-DD HH:MM:SS.ffffff" (always six fraction digits, UTC, no offset).
std::string db_time(UtcTime t);

// Reads either form above, also with a "Z" or any "+HH:MM"/"-HH:MM" offset, a "T" or a blank between
// date and time, and 0 to 6 fraction digits. Text without an offset is taken as UTC.
std::optional<UtcTime> parse_time(std::string_view text);

// Local wall-clock time formatted with strftime codes (for file names such as backups).
std::string local_time_text(UtcTime t, const char* strftime_format);

// Seconds between two times as a double.
double seconds_between(UtcTime from, UtcTime to);

} // namespace zorvan

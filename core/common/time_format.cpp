/*
 * Converts between CalendarTime values and RFC 1123 date strings held in UTF-16. Normalise runs
 * the broken-down fields through timegm or mktime and refills them, which checks them and carries
 * out-of-range fields into larger units. FromUtc and Parse set raw fields and rely on that, Parse
 * by adding its zone offset straight to the minutes. Format prints the UTC form and returns its
 * length, 0 on failure.
 */
#include "core/common/time_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Common {
namespace {

constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Compares just the first three bytes, case-sensitively, so "Monday," matches "Mon"; a shorter
// token never matches.
bool StartsWithName(const std::string& token, const char* name) {
  return token.size() >= 3 && std::memcmp(token.data(), name, 3) == 0;
}

// Minutes to add to the given wall time to reach UTC; false for an unknown zone.
bool ZoneOffset(const std::string& zone, int& minutes) {
  struct Named {
    const char* name;
    int offset;
  };
  // Offsets are minutes west of UTC, so EST adds 300. The empty entry matches first, so zone[0]
  // below is never read on an empty string.
  static constexpr Named kZones[] = {
      {"", 0},      {"UTC", 0},   {"GMT", 0},   {"Z", 0},     {"EST", 300}, {"EDT", 240},
      {"CST", 360}, {"CDT", 300}, {"MST", 420}, {"MDT", 360}, {"PST", 480}, {"PDT", 420},
      {"A", 60},    {"M", 720},   {"N", -60},   {"Y", -720},
  };
  for (const Named& z : kZones) {
    if (zone == z.name) {
      minutes = z.offset;
      return true;
    }
  }
  int hh = 0, mm = 0;
  // Numeric offsets are inverted to reach UTC: "-0500" gives +300, "+0100" gives -60, and an
  // unsigned "0500" is read like "-0500".
  if (zone[0] == '-' || zone[0] == '+') {
    if (std::sscanf(zone.c_str() + 1, "%02d%02d", &hh, &mm) != 2) return false;
    minutes = (zone[0] == '-' ? 1 : -1) * (hh * 60 + mm);
    return true;
  }
  if (zone[0] >= '0' && zone[0] <= '9') {
    if (std::sscanf(zone.c_str(), "%02d%02d", &hh, &mm) != 2) return false;
    minutes = hh * 60 + mm;
    return true;
  }
  return false;
}

}  // namespace

void CalendarTime::Normalise() {
  std::tm copy = fields;
  time_t seconds;
  // With tm_isdst -1, mktime lets the C library decide whether daylight saving applies to local
  // fields.
  if (zone == kUtc) {
    copy.tm_isdst = 0;
    seconds = timegm(&copy);
  } else {
    copy.tm_isdst = -1;
    seconds = mktime(&copy);
  }
  // -1 is also a valid instant; it is a failure only when the fields were
  // not those of 1969-12-31 23:59:59 UTC.
  if (seconds == static_cast<time_t>(-1)) {
    std::tm check{};
    if (!gmtime_r(&seconds, &check) || check.tm_year != copy.tm_year ||
        check.tm_mon != copy.tm_mon) {
      valid = false;
      return;
    }
  }
  // Refilling carries overflow into larger units and sets tm_wday for Format: 08:00 with tm_min
  // 312 becomes 13:12.
  std::tm refilled{};
  bool ok = zone == kUtc ? gmtime_r(&seconds, &refilled) != nullptr
                         : localtime_r(&seconds, &refilled) != nullptr;
  if (!ok) {
    valid = false;
    return;
  }
  fields = refilled;
  epoch_seconds = static_cast<int64_t>(seconds);
  valid = true;
}

// month goes into tm_mon unchanged, so 0 is January; milliseconds are kept but used by neither
// Normalise nor Format.
CalendarTime CalendarTime::FromUtc(int year, int month, int day, int hour, int minute, int second,
                                   int milliseconds) {
  CalendarTime t;
  t.zone = kUtc;
  t.fields.tm_year = year - 1900;
  t.fields.tm_mon = month;
  t.fields.tm_mday = day;
  t.fields.tm_hour = hour;
  t.fields.tm_min = minute;
  t.fields.tm_sec = second;
  t.milliseconds = milliseconds;
  t.Normalise();
  return t;
}

size_t TimeFormatRFC1123::Format(const CalendarTime& time, std::u16string& out) {
  if (!time.valid) return 0;
  std::tm utc = time.fields;
  if (time.zone != CalendarTime::kUtc) {
    time_t seconds = static_cast<time_t>(time.epoch_seconds);
    if (!gmtime_r(&seconds, &utc)) return 0;
  }
  if (utc.tm_wday < 0 || utc.tm_wday > 6 || utc.tm_mon < 0 || utc.tm_mon > 11) return 0;
  char text[64];
  // FromUtc(1994, 10, 6, 8, 49, 37) prints "Sun, 06 Nov 1994 08:49:37 GMT" and returns 29.
  int n = std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                        utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour,
                        utc.tm_min, utc.tm_sec);
  if (n <= 0) return 0;
  out.assign(text, text + n);
  return out.size();
}

int TimeFormatRFC1123::Parse(const std::u16string& text, CalendarTime& out) {
  // Narrow by the low byte, then split at every single blank.
  std::vector<std::string> tokens(1);
  // Two blanks in a row leave an empty token, which fails a later check; a single trailing blank
  // yields an empty zone, read as UTC.
  for (char16_t unit : text) {
    char c = static_cast<char>(unit & 0xFF);
    if (c == ' ') {
      tokens.emplace_back();
    } else {
      tokens.back().push_back(c);
    }
  }
  size_t i = 0;
  // A comma token must begin with a day name, which is not checked against the date; without a
  // comma, the first token is the day.
  if (tokens[0].find(',') != std::string::npos) {
    bool day_name = false;
    for (const char* name : kDays) day_name = day_name || StartsWithName(tokens[0], name);
    if (!day_name) return -1;
    ++i;
  }
  if (tokens.size() < i + 4) return -1;  // day, month, year and time
  unsigned long day = std::strtoul(tokens[i].c_str(), nullptr, 10);
  if (day == 0) return -1;
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    if (StartsWithName(tokens[i + 1], kMonths[m])) month = m;
  }
  if (month < 0) return -1;
  unsigned long year = std::strtoul(tokens[i + 2].c_str(), nullptr, 10);
  if (year == 0) return -1;
  // 69 to 99 become 1969 to 1999 and 1 to 68 become 2001 to 2068; "00" already failed as zero.
  if (year < 100) year += year > 68 ? 1900 : 2000;
  unsigned hour = 0, minute = 0, second = 0;
  if (std::sscanf(tokens[i + 3].c_str(), "%u:%u:%u", &hour, &minute, &second) != 3 || hour > 23 ||
      minute > 59 || second > 59) {
    return -1;
  }
  // The zone must be the last token.
  if (i + 5 != tokens.size()) return -1;
  int offset = 0;
  if (!ZoneOffset(tokens[i + 4], offset)) return -1;
  // Out-of-range numbers would overflow the broken-down fields.
  if (day > 100000 || year > 100000) return -1;
  CalendarTime value;
  value.zone = CalendarTime::kUtc;
  value.fields.tm_year = static_cast<int>(year) - 1900;
  value.fields.tm_mon = month;
  value.fields.tm_mday = static_cast<int>(day);
  value.fields.tm_hour = static_cast<int>(hour);
  // Normalise carries the offset: 08:12 EST becomes 13:12 UTC.
  value.fields.tm_min = static_cast<int>(minute) + offset;
  value.fields.tm_sec = static_cast<int>(second);
  value.Normalise();
  if (!value.valid) return -1;
  // On any -1 return out keeps its old value.
  out = value;
  return 0;
}

}  // namespace Common

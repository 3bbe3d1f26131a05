// Calendar time values and the RFC 1123 time formatter ("Sun, 06 Nov 1994
// 08:49:37 GMT") used in the storage service's headers and listings.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace Common {

struct CalendarTime {
  enum Zone : int32_t { kLocal = 1, kUtc = 2 };

  std::tm fields{};           // broken-down time in `zone`
  int64_t epoch_seconds = 0;  // seconds since 1970-01-01 00:00:00 UTC
  int32_t milliseconds = 0;   // 0-999
  int32_t zone = kUtc;
  bool valid = false;

  // Computes epoch_seconds from the broken-down fields, marks the value
  // valid when that succeeds and refills every field (weekday and day of
  // year included) from epoch_seconds in the value's zone.
  void Normalise();
  // A value for the given UTC fields (month 0-11, full year), normalised.
  static CalendarTime FromUtc(int year, int month, int day, int hour, int minute, int second,
                              int milliseconds = 0);
};

class TimeFormat {
 public:
  // The text of `time`; returns its length, or 0 (output untouched) for an
  // invalid time.
  virtual size_t Format(const CalendarTime& time, std::u16string& out) = 0;
  // 0 on success (out replaced), -1 when the text does not parse.
  virtual int Parse(const std::u16string& text, CalendarTime& out) = 0;
  virtual ~TimeFormat() = default;
};

class TimeFormatRFC1123 : public TimeFormat {
 public:
  size_t Format(const CalendarTime& time, std::u16string& out) override;
  int Parse(const std::u16string& text, CalendarTime& out) override;
};

}  // namespace Common

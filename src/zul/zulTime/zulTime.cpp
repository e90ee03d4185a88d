/*
 * Converts between Stamp and RFC 3339 text with integer calendar arithmetic. Formatting splits
 * seconds plus offset into a day number and a second of the day by floor division, turns the day
 * into a date with civilFromDays and prints fixed-width fields. Parsing checks each fixed
 * position, validates the date with daysIn, maps it back through daysFromCivil and subtracts the
 * offset. Both count years from March, so the leap day is a year's last day.
 */
#include "zul/zulTime/zulTime.h"

#include <cstdio>

namespace zulTime {
namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian), for any
// year an int64_t of seconds can reach.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the previous year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month in a March-based year: April, index 1, gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Example: 1970-01-01 becomes year 1969, month index 10, so era 4, yoe 369, doy 306, doe 135080,
  // and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the era's leap days before dividing by 365, so a cycle's leap day stays in its year:
  // doe 1460 gives 1459 / 365 = 3.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division truncates toward zero; this steps one down when signs differ and a remainder is left,
  // so floorDiv(-1, 86400) is -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

zulErr::Error parseError(std::string_view text) {
  return zulErr::Error("parsing time \"" + std::string(text) + "\" as RFC 3339: cannot parse");
}

}  // namespace

zulErr::Result<std::string> FormatRfc3339(const Stamp& s, Fraction fraction) {
  // Overflow-safe for any seconds value: the offset is at most a day.
  const int64_t days = floorDiv(s.UnixSec, 86400) + floorDiv(s.OffsetSec, 86400);
  // Two remainders of 0..86399 each; the carry goes into the day next. Example: UnixSec -1 at
  // +08:00 gives days -1 and 86399 + 28800 = 115199, so day 0 and second 28799:
  // 1970-01-01T07:59:59.
  int64_t secOfDay = s.UnixSec - floorDiv(s.UnixSec, 86400) * 86400 +
                     (s.OffsetSec - floorDiv(s.OffsetSec, 86400) * 86400);
  const int64_t day = days + secOfDay / 86400;
  secOfDay %= 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(day, y, mo, d);
  // Checked before printing, so %04d always gets four digits and no sign.
  if (y < 0 || y > 9999) return zulErr::Fail("year outside of range [0,9999]");
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(y), mo,
                        d, static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                        static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (fraction == Fraction::kMillis) {
    // Truncates rather than rounds: 7999999 ns prints ".007".
    std::snprintf(buf, sizeof buf, ".%03d", s.Nsec / 1000000);
    out += buf;
  } else if (fraction == Fraction::kTrimmed && s.Nsec != 0) {
    // Nine zero-padded digits with trailing zeros cut: 120000 ns gives ".000120000", then
    // ".00012".
    std::snprintf(buf, sizeof buf, ".%09d", s.Nsec);
    std::string digits(buf);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  if (s.OffsetSec == 0) {
    out += 'Z';
  } else {
    const int off = s.OffsetSec < 0 ? -s.OffsetSec : s.OffsetSec;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", s.OffsetSec < 0 ? '-' : '+', off / 3600,
                  off / 60 % 60);
    out += buf;
  }
  return out;
}

zulErr::Result<Stamp> ParseRfc3339(std::string_view text) {
  // Reads exactly count ASCII digits starting at `at`; no sign or space is accepted, so "+027-..."
  // fails.
  auto digits = [&](size_t at, size_t count, int64_t& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, s;
  // digits checks its own bounds; the size check, placed before the separator reads, keeps text[4]
  // to text[16] inside the text.
  if (!digits(0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(5, 2, mo) ||
      text[7] != '-' || !digits(8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, h) || text[13] != ':' || !digits(14, 2, mi) || text[16] != ':' ||
      !digits(17, 2, s)) {
    return std::unexpected(parseError(text));
  }
  // The month is checked first, so daysIn never indexes its table out of range; hour 24 and second
  // 60 are refused.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 ||
      s > 59) {
    return std::unexpected(parseError(text));
  }
  size_t i = 19;
  int32_t nsec = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const size_t start = i;
    int64_t scale = 100000000;
    // Any number of fraction digits is read; scale is 0 from the tenth on, so ".123456789123"
    // gives 123456789.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      nsec += static_cast<int32_t>((text[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::unexpected(parseError(text));
  }
  int32_t offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int64_t oh, om;
    // Exactly HH:MM must follow the sign, so "+8:00" fails at the two-digit read.
    if (!digits(i + 1, 2, oh) || i + 3 >= text.size() || text[i + 3] != ':' ||
        !digits(i + 4, 2, om) || oh > 23 || om > 59) {
      return std::unexpected(parseError(text));
    }
    offset = static_cast<int32_t>(oh * 3600 + om * 60);
    if (text[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::unexpected(parseError(text));
  }
  // Anything after the zone, as in "Zjunk", is refused.
  if (i != text.size()) return std::unexpected(parseError(text));
  const int64_t local =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + s;
  // The fields are read as UTC, then the offset is taken off: 08:00:00+08:00 gives that day's
  // midnight UTC.
  return Stamp{local - offset, nsec, offset};
}

}  // namespace zulTime

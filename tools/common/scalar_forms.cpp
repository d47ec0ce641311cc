#include "tools/common/scalar_forms.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "oxcore/base/exception.h"
#include "oxcore/data/string.h"
#include "oxcore/impl/builders.h"
#include "oxcore/util/encoding.h"

namespace oxtools {

using namespace oxcore;

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Digit(char c) {
  const char* at = c == '\0' ? nullptr : std::strchr(kBase64Alphabet, c);
  return at == nullptr ? -1 : static_cast<int>(at - kBase64Alphabet);
}

constexpr int64_t kMillisPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (exact over the whole range of
// int64 milliseconds).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  *month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` decimal digits at `*at`; false when they are not there.
bool Digits(const std::string& text, size_t* at, size_t count, int64_t* value) {
  int64_t result = 0;
  for (size_t i = 0; i < count; ++i) {
    if (*at >= text.size() || text[*at] < '0' || text[*at] > '9') return false;
    result = result * 10 + (text[*at] - '0');
    ++*at;
  }
  *value = result;
  return true;
}

bool Expect(const std::string& text, size_t* at, char c) {
  if (*at >= text.size() || text[*at] != c) return false;
  ++*at;
  return true;
}

}  // namespace

int32_t CheckedLength(size_t size, const char* what) {
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw FormError(std::string(what) + " too long");
  }
  return static_cast<int32_t>(size);
}

std::string EncodeBase64(const uint8_t* bytes, size_t count) {
  std::string text;
  text.reserve((count + 2) / 3 * 4);
  for (size_t i = 0; i < count; i += 3) {
    const uint32_t group = (static_cast<uint32_t>(bytes[i]) << 16) |
                           (i + 1 < count ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0) |
                           (i + 2 < count ? bytes[i + 2] : 0);
    text += kBase64Alphabet[(group >> 18) & 63];
    text += kBase64Alphabet[(group >> 12) & 63];
    text += i + 1 < count ? kBase64Alphabet[(group >> 6) & 63] : '=';
    text += i + 2 < count ? kBase64Alphabet[group & 63] : '=';
  }
  return text;
}

Bytes DecodeBase64(const std::string& text) {
  if (text.size() % 4 != 0) throw FormError("base64 text must be a multiple of 4 characters");
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int padding = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = k >= 4 - padding ? 0 : Base64Digit(text[i + k]);
      if (digit < 0) throw FormError("base64 text has a character outside the alphabet");
      group = (group << 6) | static_cast<uint32_t>(digit);
    }
    bytes.push_back(static_cast<uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<uint8_t>(group));
  }
  return bytes;
}

std::string FormatIsoDate(int64_t milliseconds) {
  int64_t days = milliseconds / kMillisPerDay;
  int64_t rest = milliseconds % kMillisPerDay;
  if (rest < 0) {
    rest += kMillisPerDay;
    --days;
  }
  int64_t year;
  int month;
  int day;
  CivilFromDays(days, &year, &month, &day);
  char yearText[32];
  if (year >= 0 && year <= 9999) {
    std::snprintf(yearText, sizeof yearText, "%04d", static_cast<int>(year));
  } else {
    std::snprintf(yearText, sizeof yearText, "%c%04lld", year < 0 ? '-' : '+',
                  static_cast<long long>(year < 0 ? -year : year));
  }
  const int64_t seconds = rest / 1000;
  const int millis = static_cast<int>(rest % 1000);
  char text[80];
  std::snprintf(text, sizeof text, "%s-%02d-%02dT%02d:%02d:%02d", yearText, month, day,
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  std::string result = text;
  if (millis != 0) {
    std::snprintf(text, sizeof text, ".%03d", millis);
    result += text;
  }
  return result + "Z";
}

int64_t ParseIsoDate(const std::string& text) {
  const FormError bad("not an ISO 8601 date and time (YYYY-MM-DDTHH:MM:SSZ): " + text);
  size_t at = 0;
  int64_t sign = 1;
  size_t yearDigits = 4;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? -1 : 1;
    at = 1;
    yearDigits = 0;
    while (at + yearDigits < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[at + yearDigits]))) {
      ++yearDigits;
    }
    if (yearDigits < 4 || yearDigits > 9) throw bad;
  }
  int64_t year, month, day, hour, minute, second;
  if (!Digits(text, &at, yearDigits, &year) || !Expect(text, &at, '-') ||
      !Digits(text, &at, 2, &month) || !Expect(text, &at, '-') || !Digits(text, &at, 2, &day) ||
      !Expect(text, &at, 'T') || !Digits(text, &at, 2, &hour) || !Expect(text, &at, ':') ||
      !Digits(text, &at, 2, &minute) || !Expect(text, &at, ':') || !Digits(text, &at, 2, &second)) {
    throw bad;
  }
  year *= sign;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, static_cast<int>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    throw FormError("date or time out of range: " + text);
  }
  int64_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int count = 0;
    int roundDigit = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      if (count < 3) fraction = fraction * 10 + (text[at] - '0');
      if (count == 3) roundDigit = text[at] - '0';
      ++count;
      ++at;
    }
    if (count == 0) throw bad;
    for (int i = count; i < 3; ++i) fraction *= 10;
    if (roundDigit >= 5) ++fraction;
  }
  int64_t offsetMinutes = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int64_t offsetSign = text[at] == '-' ? -1 : 1;
    ++at;
    int64_t offsetHour, offsetMinute;
    if (!Digits(text, &at, 2, &offsetHour) || !Expect(text, &at, ':') ||
        !Digits(text, &at, 2, &offsetMinute) || offsetHour > 23 || offsetMinute > 59) {
      throw bad;
    }
    offsetMinutes = offsetSign * (offsetHour * 60 + offsetMinute);
  } else {
    throw bad;
  }
  if (at != text.size()) throw bad;
  const int64_t days = DaysFromCivil(year, month, day);
  const int64_t clock = ((hour * 60 + minute - offsetMinutes) * 60 + second) * 1000 + fraction;
  int64_t result;
  if (__builtin_mul_overflow(days, kMillisPerDay, &result) ||
      __builtin_add_overflow(result, clock, &result)) {
    throw FormError("date out of range: " + text);
  }
  return result;
}

std::string FormatDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[40];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  std::string result = text;
  if (result.find_first_of(".e") == std::string::npos) result += ".0";
  return result;
}

std::string Utf8Of(const data::IOXString* string) {
  const int32_t length = string->Length();
  int32_t size = 0;
  string->Encode(0, length, util::UTF8::Instance(), '?', nullptr, 0, &size);
  std::string bytes(static_cast<size_t>(size), '\0');
  int32_t written = 0;
  if (size > 0) {
    string->Encode(0, length, util::UTF8::Instance(), '?', reinterpret_cast<uint8_t*>(&bytes[0]),
                   size, &written);
  }
  bytes.resize(static_cast<size_t>(written));
  return bytes;
}

data::IOXString* StringOfUtf8(const std::string& text) {
  const int32_t length = CheckedLength(text.size(), "text");
  try {
    return AutoRelease(data::StringFromBytes(text.data(), length, util::UTF8::Instance()));
  } catch (const base::OXIllegalArgument&) {
    throw FormError("text is not valid UTF-8");
  }
}

}  // namespace oxtools

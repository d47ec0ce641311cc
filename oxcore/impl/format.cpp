#include "oxcore/impl/format.h"

#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "oxcore/base/exception.h"
#include "oxcore/impl/builders.h"

namespace oxcore::impl {

namespace {

constexpr int kMaxSpecText = 14;
constexpr char kBlanks[] = "                ";  // 16 blanks
constexpr int32_t kBlankRun = 16;
constexpr char kNull[] = "(null)";

enum ArgumentKind { kInteger, kPointer, kFloating };

// One conversion specification, as parsed.
struct Spec {
  char text[kMaxSpecText + 1] = {};  // as written, '%' to the conversion character
  int length = 0;
  int modifiersAt = 0;  // where the h / l modifiers begin in the text
  int shorts = 0;       // number of 'h'
  int longs = 0;        // number of 'l'
  bool leftAligned = false;
  int32_t width = -1;
  int32_t precision = -1;
  char conversion = 0;
  ArgumentKind kind = kInteger;

  void Take(char c) {
    if (length == kMaxSpecText) base::ThrowIllegalArgument("Invalid format spec");
    text[length++] = c;
  }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int32_t AddDigit(int32_t value, char digit) {
  const int32_t d = digit - '0';
  return value > (INT32_MAX - d) / 10 ? INT32_MAX : value * 10 + d;
}

// Parses the conversion that starts after a '%'; returns the character after it.
const char* Parse(const char* p, Spec& spec) {
  spec.Take('%');
  while (*p == ' ' || *p == '#' || *p == '+' || *p == '-') {
    if (*p == '-') spec.leftAligned = true;
    spec.Take(*p++);
  }
  if (*p == '*') base::ThrowIllegalArgument("'*' not supported as field width");
  if (IsDigit(*p)) {
    spec.width = 0;
    while (IsDigit(*p)) {
      spec.width = AddDigit(spec.width, *p);
      spec.Take(*p++);
    }
  }
  if (*p == '.') {
    spec.Take(*p++);
    if (*p == '*') base::ThrowIllegalArgument("'*' not supported as field precision");
    spec.precision = 0;
    while (IsDigit(*p)) {
      spec.precision = AddDigit(spec.precision, *p);
      spec.Take(*p++);
    }
  }
  spec.modifiersAt = spec.length;
  while (*p == 'h' || *p == 'l') {
    if (*p == 'h') {
      ++spec.shorts;
    } else {
      ++spec.longs;
    }
    spec.Take(*p++);
  }
  const char conversion = *p;
  switch (conversion) {
    case '@':
    case '&':
    case 'S':
    case 'n':
    case 'p':
    case 's':
      spec.kind = kPointer;
      break;
    case 'C':
    case 'X':
    case 'c':
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
      spec.kind = kInteger;
      break;
    case 'E':
    case 'G':
    case 'e':
    case 'f':
    case 'g':
      spec.kind = kFloating;
      break;
    default:
      base::ThrowIllegalArgument("Invalid format spec");  // the end of the format included
  }
  spec.Take(conversion);
  spec.conversion = conversion;
  return p + 1;
}

// The text handed to the C formatter: the conversion text with its length modifiers replaced by
// the ones that match the argument actually taken (an int, a long long, a double or a pointer),
// so the formatter never reads an argument of another size.
void FormatterText(const Spec& spec, bool wide, char* out) {
  int n = spec.modifiersAt;
  std::memcpy(out, spec.text, n);
  if (spec.kind == kInteger) {
    if (wide) {
      out[n++] = 'l';
      out[n++] = 'l';
    } else if (spec.longs == 0) {
      for (int i = 0; i < spec.shorts && i < 2; ++i) out[n++] = 'h';
    }
  }
  out[n++] = spec.conversion;
  out[n] = 0;
}

template <class T>
void Render(data::IOXStringAppender& out, const char* text, T value) {
  // Bounded: a rendering longer than 255 characters is cut.
  char buffer[256];
  buffer[0] = 0;
  std::snprintf(buffer, sizeof buffer, text, value);
  buffer[sizeof buffer - 1] = 0;
  out.AppendCString(buffer);
}

// The C formatter's rendering of d, i, u, x and X with a plain int, rendered here when the
// specification has no flag but '-', no precision and no 'h', and a width below 200 (so the
// 255-character cut never applies): the same characters, without the formatter's own set-up,
// which costs more than the digits. False (nothing appended) for every other specification.
bool RenderIntegerDirectly(data::IOXStringAppender& out, const Spec& spec, int value) {
  if (spec.shorts != 0 || spec.precision >= 0 || spec.width >= 200) return false;
  int at = 1;
  while (at < spec.length && !IsDigit(spec.text[at]) && spec.text[at] != '.' &&
         spec.text[at] != 'h' && spec.text[at] != 'l' && at < spec.modifiersAt) {
    if (spec.text[at] != '-') return false;  // ' ', '+' and '#' change the rendering
    ++at;
  }
  const bool zeros = !spec.leftAligned && spec.width > 0 && spec.text[at] == '0';
  unsigned int magnitude;
  bool negative = false;
  unsigned int base = 10;
  const char* digits = "0123456789abcdef";
  switch (spec.conversion) {
    case 'd':
    case 'i':
      negative = value < 0;
      magnitude =
          negative ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
      break;
    case 'u':
      magnitude = static_cast<unsigned int>(value);
      break;
    case 'x':
      magnitude = static_cast<unsigned int>(value);
      base = 16;
      break;
    case 'X':
      magnitude = static_cast<unsigned int>(value);
      base = 16;
      digits = "0123456789ABCDEF";
      break;
    default:
      return false;
  }
  char number[16];
  int n = 0;
  if (base == 10) {  // constant divisors, which the compiler turns into multiplications
    do {
      number[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
  } else {
    do {
      number[n++] = digits[magnitude & 15];
      magnitude >>= 4;
    } while (magnitude != 0);
  }
  const int body = n + (negative ? 1 : 0);
  const int pad = spec.width > body ? spec.width - body : 0;
  char text[256];
  int length = 0;
  if (!spec.leftAligned && !zeros) {
    std::memset(text, ' ', static_cast<std::size_t>(pad));
    length = pad;
  }
  if (negative) text[length++] = '-';
  if (zeros) {
    std::memset(text + length, '0', static_cast<std::size_t>(pad));
    length += pad;
  }
  while (n > 0) text[length++] = number[--n];
  if (spec.leftAligned) {
    std::memset(text + length, ' ', static_cast<std::size_t>(pad));
    length += pad;
  }
  out.AppendASCII(text, length);
  return true;
}

void AppendBlanks(data::IOXStringAppender& out, int32_t count) {
  while (count > 0) {
    const int32_t run = count < kBlankRun ? count : kBlankRun;
    out.AppendASCII(kBlanks, run);
    count -= run;
  }
}

void AppendNull(data::IOXStringAppender& out) {
  out.AppendASCII(kNull, static_cast<int32_t>(sizeof kNull - 1));
}

// Counts the units before the terminating 0, looking at no more than `limit` (when >= 0).
template <class Unit>
int32_t BoundedLength(const Unit* text, int32_t limit) {
  int32_t n = 0;
  while ((limit < 0 || n < limit) && text[n] != 0 && n < INT32_MAX) ++n;
  return n;
}

void AppendUnits(data::IOXStringAppender& out, const char* text, int32_t n) {
  out.AppendASCII(text, n);
}

void AppendUnits(data::IOXStringAppender& out, const unichar* text, int32_t n) {
  out.AppendChars(text, n);
}

// Writes at most `precision` units of `text`, padded with blanks to `width`.
template <class Unit>
void WriteText(data::IOXStringAppender& out, const Spec& spec, const Unit* text) {
  const int32_t n = BoundedLength(text, spec.precision);
  const int32_t pad = spec.width > n ? spec.width - n : 0;
  if (!spec.leftAligned) AppendBlanks(out, pad);
  AppendUnits(out, text, n);
  if (spec.leftAligned) AppendBlanks(out, pad);
}

void Write(data::IOXStringAppender& out, const Spec& spec, va_list* arguments) {
  switch (spec.conversion) {
    case '@': {
      const void* object = va_arg(*arguments, const void*);
      if (object == nullptr) return AppendNull(out);
      static_cast<const IOXType*>(object)->Describe(out);
      return;
    }
    case '&': {
      const void* object = va_arg(*arguments, const void*);
      if (object == nullptr) return AppendNull(out);
      base::AppendClassName(typeid(*static_cast<const base::OXTyped*>(object)), out);
      return;
    }
    case 's': {
      const char* text = va_arg(*arguments, const char*);
      if (text == nullptr) return AppendNull(out);
      return WriteText(out, spec, text);
    }
    case 'S': {
      const unichar* text = va_arg(*arguments, const unichar*);
      if (text == nullptr) return AppendNull(out);
      return WriteText(out, spec, text);
    }
    case 'c':
    case 'C': {
      const unsigned value = static_cast<unsigned>(va_arg(*arguments, int));
      const unichar unit =
          static_cast<unichar>(spec.conversion == 'c' ? value & 0xFFu : value & 0xFFFFu);
      out.AppendChars(&unit, 1);
      return;
    }
    case 'n': {
      // Never writes through the pointer; a non-null pointer produces no output.
      const void* target = va_arg(*arguments, const void*);
      if (target == nullptr) AppendNull(out);
      return;
    }
    default:
      break;
  }

  char text[kMaxSpecText + 2];
  switch (spec.kind) {
    case kInteger: {
      const bool wide = spec.longs >= 2;
      FormatterText(spec, wide, text);
      if (wide) {
        Render(out, text, va_arg(*arguments, long long));
      } else {
        const int value = va_arg(*arguments, int);
        if (!RenderIntegerDirectly(out, spec, value)) Render(out, text, value);
      }
      return;
    }
    case kPointer: {
      const void* pointer = va_arg(*arguments, const void*);
      if (pointer == nullptr) return AppendNull(out);
      FormatterText(spec, false, text);
      Render(out, text, pointer);
      return;
    }
    case kFloating:
      FormatterText(spec, false, text);
      Render(out, text, va_arg(*arguments, double));
      return;
  }
}

void AppendRun(data::IOXStringAppender& out, const char* begin, const char* end) {
  if (end > begin) out.AppendASCII(begin, static_cast<int32_t>(end - begin));
}

// Ends a va_list on every way out.
struct ArgumentsScope {
  va_list& arguments;
  ~ArgumentsScope() { va_end(arguments); }
};

}  // namespace

void AppendFormatV(data::IOXStringAppender& out, const char* format, va_list arguments) {
  if (format == nullptr) base::ThrowNullPtr();
  va_list copy;
  va_copy(copy, arguments);
  ArgumentsScope scope{copy};

  const char* run = format;
  const char* p = format;
  for (;;) {
    const char c = *p;
    if (c == 0) {
      AppendRun(out, run, p);
      return;
    }
    if (c == '\n') {
      AppendRun(out, run, p);
      out.AppendASCII("\r\n", 2);
      run = ++p;
      continue;
    }
    if (c != '%') {
      ++p;
      continue;
    }
    AppendRun(out, run, p);
    if (p[1] == '%') {
      const unichar percent = '%';
      out.AppendChars(&percent, 1);
      p += 2;
    } else if (p[1] == 0) {
      // A '%' that ends the format is written as it is.
      out.AppendASCII(p, 1);
      return;
    } else {
      Spec spec;
      p = Parse(p + 1, spec);
      Write(out, spec, &copy);
    }
    run = p;
  }
}

void AppendFormat(data::IOXStringAppender& out, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ArgumentsScope scope{arguments};
  AppendFormatV(out, format, arguments);
}

}  // namespace oxcore::impl

namespace oxcore::data {

UTF16String* FormatV(const char* format, va_list arguments) {
  impl::UTF16BuilderT<255> builder;
  impl::AppendFormatV(builder, format, arguments);
  return builder.ToString();
}

UTF16String* Format(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  impl::ArgumentsScope scope{arguments};
  return FormatV(format, arguments);
}

UTF16String* Format(const AutoReleaseTag&, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  impl::ArgumentsScope scope{arguments};
  return AutoRelease(FormatV(format, arguments));
}

}  // namespace oxcore::data

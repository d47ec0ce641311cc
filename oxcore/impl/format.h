// The format engine: a printf-like language over single-byte format text, writing into any
// IOXStringAppender.
//
//   % [flags: blank # + -] [width] [. precision] [h|l ...] conversion
//
// Conversions: d i o u x X c C (one 32-bit integer), e E f g G (one double), p s S n @ & (one
// pointer). %@ appends an object's description, %& the class name of its run-time type, %s and %S
// single-byte and UTF-16 text with width and precision applied by the engine. Numbers and
// pointers are rendered by the C library's bounded formatter (at most 255 characters each). A
// line feed of the format is written as CR LF. Errors raise OXIllegalArgument ("'*' not supported
// as field width", "'*' not supported as field precision", "Invalid format spec"); what was
// appended before an error stays in the appender. A specification is at most 14 characters.
//
// Details a caller may rely on:
//   - %n never writes through its pointer: a null pointer gives "(null)", any other nothing.
//   - A '%' that is the last character of the format is written as it is ("100%").
//   - Integer conversions take an int; with "ll" (two or more 'l') they take a long long. A single
//     'l' changes nothing ("%ld" takes an int on every platform), and 'h' / "hh" narrow the
//     value as in C. The C formatter always receives modifiers that match the argument taken.
//   - %c appends the low 8 bits of its int as one code unit, %C the low 16 bits; flags, width and
//     precision are ignored for c, C, @ and &. "(null)" is never padded.
//   - %& takes a pointer to any base::OXTyped object (counted objects and exceptions).
#pragma once

#include <cstdarg>

#include "oxcore/data/string.h"
#include "oxcore/data/string_appender.h"

namespace oxcore::impl {

void AppendFormatV(data::IOXStringAppender& out, const char* format, va_list arguments);
void AppendFormat(data::IOXStringAppender& out, const char* format, ...);

}  // namespace oxcore::impl

namespace oxcore::data {

// A new string from a format: owned, or autoreleased with kAutoRelease. The variadic form takes
// the tag by reference: GCC for 64-bit Windows places the variable arguments after an empty class
// passed by value differently in caller and callee.
UTF16String* FormatV(const char* format, va_list arguments);
UTF16String* Format(const char* format, ...);
UTF16String* Format(const AutoReleaseTag&, const char* format, ...);

}  // namespace oxcore::data

/* The bytes of the hook's exchange, for the minimal C programs the whole-program rows compare the
 * hook with: the stream tag, a handshake map of the same shape as the hook's, the "QuitServer"
 * request record, and a parser that finds where one serialized value ends. Plain C, no platform
 * header: each program does its own I/O. */
#ifndef OXBENCH_MIN_WIRE_H
#define OXBENCH_MIN_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

static const unsigned char kMinTag[8] = {'O', 'X', 'N', 'C', 0, 0, 1, 44};

/* [ "QuitServer", {} ] */
static const unsigned char kMinRequest[36] = {
    0,   0,   0,   6,   0,   0,   0,   2,   0, 0, 0, 4, 0, 0, 0, 10, 'Q', 'u',
    'i', 't', 'S', 'e', 'r', 'v', 'e', 'r', 0, 0, 0, 0, 0, 7, 0, 0,  0,   0};

static size_t MinPut32(unsigned char* out, uint32_t value) {
  out[0] = (unsigned char)(value >> 24);
  out[1] = (unsigned char)(value >> 16);
  out[2] = (unsigned char)(value >> 8);
  out[3] = (unsigned char)value;
  return 4;
}

static size_t MinPutString(unsigned char* out, const char* text) {
  size_t n = strlen(text), at = 0;
  at += MinPut32(out + at, 4);
  at += MinPut32(out + at, (uint32_t)n);
  memcpy(out + at, text, n);
  at += n;
  while (n % 4 != 0) {
    out[at++] = 0;
    ++n;
  }
  return at;
}

static size_t MinPutInt(unsigned char* out, int32_t value) {
  size_t at = MinPut32(out, 1);
  return at + MinPut32(out + at, (uint32_t)value);
}

/* The handshake map: "version" 300, "protocol" 300, "client-id" <clientId>, "pid" <pid>.
 * `out` must hold 128 bytes plus the client id. */
static size_t MinHandshake(unsigned char* out, const char* clientId, int32_t pid) {
  size_t at = MinPut32(out, 7);
  at += MinPut32(out + at, 4);
  at += MinPutString(out + at, "version");
  at += MinPutInt(out + at, 300);
  at += MinPutString(out + at, "protocol");
  at += MinPutInt(out + at, 300);
  at += MinPutString(out + at, "client-id");
  at += MinPutString(out + at, clientId);
  at += MinPutString(out + at, "pid");
  at += MinPutInt(out + at, pid);
  return at;
}

static uint32_t MinGet32(const unsigned char* in) {
  return ((uint32_t)in[0] << 24) | ((uint32_t)in[1] << 16) | ((uint32_t)in[2] << 8) | in[3];
}

/* The length of the one serialized value at the start of `in` (`n` bytes received so far): 0
 * when more bytes are needed, (size_t)-1 for a value this parser refuses. */
static size_t MinValueLength(const unsigned char* in, size_t n, int depth) {
  uint32_t type, count, i;
  size_t at, part;
  if (depth > 64) return (size_t)-1;
  if (n < 4) return 0;
  type = MinGet32(in);
  switch (type) {
    case 0:
      return 4;
    case 1:
    case 2:
      return n < 8 ? 0 : 8;
    case 3:
    case 8:
    case 9:
      return n < 12 ? 0 : 12;
    case 4:
    case 5:
      if (n < 8) return 0;
      count = MinGet32(in + 4);
      if (count > (1u << 28)) return (size_t)-1;
      at = 8 + ((count + 3u) & ~3u);
      return n < at ? 0 : at;
    case 6:
    case 7:
      if (n < 8) return 0;
      count = MinGet32(in + 4);
      if (count > (1u << 20)) return (size_t)-1;
      if (type == 7) count *= 2;
      at = 8;
      for (i = 0; i < count; ++i) {
        part = MinValueLength(in + at, n - at, depth + 1);
        if (part == 0 || part == (size_t)-1) return part;
        at += part;
      }
      return at;
    default:
      return (size_t)-1;
  }
}

/* A response record of kind 2 (progress): a list whose first element is the Int32 2. */
static int MinIsProgress(const unsigned char* in, size_t n) {
  return n >= 16 && MinGet32(in) == 6 && MinGet32(in + 8) == 1 && MinGet32(in + 12) == 2;
}

#endif

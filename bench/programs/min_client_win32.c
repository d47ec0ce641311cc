/* The minimal Win32 C client of the whole-program rows: the hook's exchange with the server
 * (stream tag each way, handshake map each way, the "QuitServer" request, responses up to the
 * result) over the server's named pipe, with synchronous ReadFile/WriteFile, and nothing else.
 * It imports KERNEL32 and the C runtime only. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "min_wire.h"

static unsigned char gIn[65536];
static size_t gHave;

static int WriteAll(HANDLE pipe, const unsigned char* bytes, size_t n) {
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(pipe, bytes, (DWORD)n, &done, NULL) || done == 0) return -1;
    bytes += done;
    n -= done;
  }
  return 0;
}

static size_t ReadValue(HANDLE pipe, size_t fixed) {
  for (;;) {
    size_t length = fixed != 0 ? (gHave >= fixed ? fixed : 0) : MinValueLength(gIn, gHave, 0);
    DWORD got = 0;
    if (length == (size_t)-1) return 0;
    if (length != 0) return length;
    if (gHave == sizeof gIn) return 0;
    if (!ReadFile(pipe, gIn + gHave, (DWORD)(sizeof gIn - gHave), &got, NULL) || got == 0) return 0;
    gHave += got;
  }
}

static void Consume(size_t n) {
  memmove(gIn, gIn + n, gHave - n);
  gHave -= n;
}

int main(void) {
  unsigned char handshake[512];
  char path[MAX_PATH], clientId[160];
  const char* name;
  size_t length;
  HANDLE pipe =
      CreateFileW(OXBENCH_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (pipe == INVALID_HANDLE_VALUE) return 0;
  GetModuleFileNameA(NULL, path, MAX_PATH);
  name = strrchr(path, '\\');
  snprintf(clientId, sizeof clientId, "%.100s-%lu", name != NULL ? name + 1 : path,
           (unsigned long)GetCurrentProcessId());
  if (WriteAll(pipe, kMinTag, sizeof kMinTag) != 0 || ReadValue(pipe, 8) == 0) return 0;
  Consume(8);
  length = MinHandshake(handshake, clientId, (int32_t)GetCurrentProcessId());
  if (WriteAll(pipe, handshake, length) != 0) return 0;
  if ((length = ReadValue(pipe, 0)) == 0) return 0;
  Consume(length);
  if (WriteAll(pipe, kMinRequest, sizeof kMinRequest) != 0) return 0;
  for (;;) {
    int progress;
    if ((length = ReadValue(pipe, 0)) == 0) return 0;
    progress = MinIsProgress(gIn, length);
    Consume(length);
    if (!progress) break;
  }
  return 0;
}

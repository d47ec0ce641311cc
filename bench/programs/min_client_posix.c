/* The minimal C client of the whole-program rows: the hook's exchange with the server (stream
 * tag each way, handshake map each way, the "QuitServer" request, responses up to the result)
 * over the Unix-domain socket that stands for the server's pipe, and nothing else. */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "min_wire.h"

static unsigned char gIn[65536];
static size_t gHave;

static int WriteAll(int fd, const unsigned char* bytes, size_t n) {
  while (n > 0) {
    ssize_t done = send(fd, bytes, n, MSG_NOSIGNAL);
    if (done <= 0) return -1;
    bytes += done;
    n -= (size_t)done;
  }
  return 0;
}

/* Reads until one whole value is buffered; returns its length, or 0 on failure. */
static size_t ReadValue(int fd, size_t fixed) {
  for (;;) {
    size_t length = fixed != 0 ? (gHave >= fixed ? fixed : 0) : MinValueLength(gIn, gHave, 0);
    if (length == (size_t)-1) return 0;
    if (length != 0) return length;
    if (gHave == sizeof gIn) return 0;
    ssize_t got = read(fd, gIn + gHave, sizeof gIn - gHave);
    if (got <= 0) return 0;
    gHave += (size_t)got;
  }
}

static void Consume(size_t n) {
  memmove(gIn, gIn + n, gHave - n);
  gHave -= n;
}

int main(int argc, char** argv) {
  struct sockaddr_un address;
  unsigned char handshake[512];
  char clientId[160];
  const char* name = strrchr(argv[0], '/');
  size_t length;
  int fd;
  (void)argc;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", OXBENCH_PIPE_PATH);
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 0;
  snprintf(clientId, sizeof clientId, "%.100s-%d", name != NULL ? name + 1 : argv[0],
           (int)getpid());
  if (WriteAll(fd, kMinTag, sizeof kMinTag) != 0 || ReadValue(fd, 8) == 0) return 0;
  Consume(8);
  if (WriteAll(fd, handshake, MinHandshake(handshake, clientId, (int32_t)getpid())) != 0) return 0;
  if ((length = ReadValue(fd, 0)) == 0) return 0;
  Consume(length);
  if (WriteAll(fd, kMinRequest, sizeof kMinRequest) != 0) return 0;
  for (;;) {
    int progress;
    if ((length = ReadValue(fd, 0)) == 0) return 0;
    progress = MinIsProgress(gIn, length);
    Consume(length);
    if (!progress) break;
  }
  return 0;
}

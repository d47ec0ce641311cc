/* The load client of the scaling rows, in plain C so that it measures the server and not a client
 * library: it holds many idle handshaken connections and makes pooled GetServerInfo calls from
 * several threads, each on a connection of its own, and reports one line of key=value figures.
 *
 *   scale_client --socket PATH [--hold N] [--clients C] [--seconds S] [--churn K]
 *                [--server-pid P]
 *
 *   held=N          connections that finished their handshake (and are held, idle)
 *   hold_s          the time from the first connect to the last handshake answer
 *   rss_empty_kb, rss_held_kb, threads_held   the server's /proc figures before and after holding
 *   calls, calls_per_s, p50_us, p99_us        the calls of the C clients over S seconds
 *   churned, churn_s, server_us_per_churn     with --churn: K newcomers, one after another while
 *                   the C clients call, each connecting, handshaking and leaving; the server's
 *                   processor time per newcomer
 *   failed          1 when a caller's call failed (a connection ended under it) */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "min_wire.h"

/* ["GetServerInfo", {}] */
static const unsigned char kInfoRequest[] = {
    0,   0,   0,   6,   0,   0,   0,   2,   0,   0, 0, 4, 0, 0, 0, 13, 'G', 'e', 't', 'S',
    'e', 'r', 'v', 'e', 'r', 'I', 'n', 'f', 'o', 0, 0, 0, 0, 0, 0, 7,  0,   0,   0,   0};

static struct sockaddr_un gAddress;
static double gSeconds = 2.0;

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int WriteAll(int fd, const unsigned char* bytes, size_t n) {
  while (n > 0) {
    ssize_t done = send(fd, bytes, n, MSG_NOSIGNAL);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return -1;
    bytes += done;
    n -= (size_t)done;
  }
  return 0;
}

struct Reader {
  unsigned char in[8192];
  size_t have;
};

/* Reads until one whole value (or `fixed` bytes) is buffered and takes it; -1 on failure or
 * after 30 s. Returns whether it was a progress record (1) or not (0). */
static int ReadValue(int fd, struct Reader* r, size_t fixed) {
  for (;;) {
    size_t length = fixed != 0 ? (r->have >= fixed ? fixed : 0) : MinValueLength(r->in, r->have, 0);
    if (length == (size_t)-1) return -1;
    if (length != 0) {
      int progress = MinIsProgress(r->in, length);
      memmove(r->in, r->in + length, r->have - length);
      r->have -= length;
      return progress;
    }
    if (r->have == sizeof r->in) return -1;
    struct pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 30000) != 1) return -1;
    ssize_t got = recv(fd, r->in + r->have, sizeof r->in - r->have, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    r->have += (size_t)got;
  }
}

static int Open(unsigned char* handshake, size_t handshakeLength) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&gAddress, sizeof gAddress) != 0 ||
      WriteAll(fd, kMinTag, sizeof kMinTag) != 0 || WriteAll(fd, handshake, handshakeLength) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int Handshaken(int fd) {
  struct Reader r = {.have = 0};
  return ReadValue(fd, &r, 8) >= 0 && ReadValue(fd, &r, 0) >= 0 ? 0 : -1;
}

static size_t MakeHandshake(unsigned char* out) {
  char clientId[64];
  snprintf(clientId, sizeof clientId, "scale_client-%d", (int)getpid());
  return MinHandshake(out, clientId, (int32_t)getpid());
}

struct Caller {
  pthread_t thread;
  double* latencies;
  size_t count, capacity;
  int failed;
};

static void* Call(void* argument) {
  struct Caller* caller = argument;
  unsigned char handshake[256];
  const size_t length = MakeHandshake(handshake);
  int fd = Open(handshake, length);
  if (fd < 0 || Handshaken(fd) != 0) {
    caller->failed = 1;
    return NULL;
  }
  struct Reader* r = calloc(1, sizeof *r);
  const double end = Now() + gSeconds;
  for (;;) {
    const double start = Now();
    if (start >= end) break;
    int progress = 0;
    if (WriteAll(fd, kInfoRequest, sizeof kInfoRequest) != 0) progress = -1;
    while (progress == 0 || progress == 1) {
      progress = ReadValue(fd, r, 0);
      if (progress == 0) break;
    }
    if (progress < 0) {
      caller->failed = 1;
      break;
    }
    if (caller->count == caller->capacity) {
      caller->capacity = caller->capacity == 0 ? 65536 : caller->capacity * 2;
      caller->latencies = realloc(caller->latencies, caller->capacity * sizeof(double));
    }
    caller->latencies[caller->count++] = Now() - start;
  }
  static const unsigned char kClose[4] = {0, 0, 0, 0};
  WriteAll(fd, kClose, sizeof kClose);
  close(fd);
  free(r);
  return NULL;
}

static long gChurn = 0;
static long gChurned = 0;
static double gChurnSeconds = 0;

static void* Churn(void* unused) {
  (void)unused;
  unsigned char handshake[256];
  const size_t length = MakeHandshake(handshake);
  const double start = Now();
  for (long i = 0; i < gChurn; ++i) {
    int fd = Open(handshake, length);
    if (fd >= 0 && Handshaken(fd) == 0) ++gChurned;
    if (fd >= 0) close(fd);
  }
  gChurnSeconds = Now() - start;
  return NULL;
}

static long CpuTicks(int pid) {
  char path[64];
  long utime = -1, stime = -1;
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* file = fopen(path, "r");
  if (file == NULL) return -1;
  /* The fields after the command, which ends in the last ')'. */
  char line[1024];
  if (fgets(line, sizeof line, file) != NULL) {
    const char* at = strrchr(line, ')');
    if (at != NULL &&
        sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
      utime = stime = -1;
  }
  fclose(file);
  return utime < 0 ? -1 : utime + stime;
}

static int Compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

/* VmRSS (kB) or Threads of process `pid` from /proc; -1 when unknown. */
static long Status(int pid, const char* key) {
  char path[64], line[256];
  long value = -1;
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* file = fopen(path, "r");
  if (file == NULL) return -1;
  const size_t keyLength = strlen(key);
  while (fgets(line, sizeof line, file) != NULL)
    if (strncmp(line, key, keyLength) == 0 && line[keyLength] == ':')
      value = strtol(line + keyLength + 1, NULL, 10);
  fclose(file);
  return value;
}

int main(int argc, char** argv) {
  const char* path = NULL;
  long hold = 0, clients = 0;
  int serverPid = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--socket") == 0)
      path = argv[i + 1];
    else if (strcmp(argv[i], "--hold") == 0)
      hold = strtol(argv[i + 1], NULL, 10);
    else if (strcmp(argv[i], "--clients") == 0)
      clients = strtol(argv[i + 1], NULL, 10);
    else if (strcmp(argv[i], "--seconds") == 0)
      gSeconds = strtod(argv[i + 1], NULL);
    else if (strcmp(argv[i], "--server-pid") == 0)
      serverPid = (int)strtol(argv[i + 1], NULL, 10);
    else if (strcmp(argv[i], "--churn") == 0)
      gChurn = strtol(argv[i + 1], NULL, 10);
  }
  if (path == NULL) {
    fprintf(stderr,
            "usage: scale_client --socket PATH [--hold N] [--clients C] [--seconds S] "
            "[--churn K] [--server-pid P]\n");
    return 2;
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  memset(&gAddress, 0, sizeof gAddress);
  gAddress.sun_family = AF_UNIX;
  snprintf(gAddress.sun_path, sizeof gAddress.sun_path, "%s", path);

  if (serverPid > 0) printf("rss_empty_kb=%ld ", Status(serverPid, "VmRSS"));
  int* held = calloc((size_t)(hold > 0 ? hold : 1), sizeof(int));
  long handshaken = 0;
  const double holdStart = Now();
  unsigned char handshake[256];
  const size_t handshakeLength = MakeHandshake(handshake);
  for (long i = 0; i < hold; ++i) held[i] = Open(handshake, handshakeLength);
  for (long i = 0; i < hold; ++i)
    if (held[i] >= 0 && Handshaken(held[i]) == 0) ++handshaken;
  const double holdSeconds = Now() - holdStart;
  printf("held=%ld hold_s=%.3f ", handshaken, holdSeconds);
  if (serverPid > 0)
    printf("rss_held_kb=%ld threads_held=%ld ", Status(serverPid, "VmRSS"),
           Status(serverPid, "Threads"));

  pthread_t churner;
  long ticksBefore = serverPid > 0 ? CpuTicks(serverPid) : -1;
  if (gChurn > 0) pthread_create(&churner, NULL, Churn, NULL);
  if (clients > 0) {
    struct Caller* callers = calloc((size_t)clients, sizeof *callers);
    for (long i = 0; i < clients; ++i) pthread_create(&callers[i].thread, NULL, Call, &callers[i]);
    size_t total = 0;
    int failed = 0;
    for (long i = 0; i < clients; ++i) {
      pthread_join(callers[i].thread, NULL);
      total += callers[i].count;
      failed |= callers[i].failed;
    }
    double* all = malloc((total > 0 ? total : 1) * sizeof(double));
    size_t at = 0;
    for (long i = 0; i < clients; ++i) {
      memcpy(all + at, callers[i].latencies, callers[i].count * sizeof(double));
      at += callers[i].count;
      free(callers[i].latencies);
    }
    qsort(all, total, sizeof(double), Compare);
    printf("calls=%zu calls_per_s=%.0f p50_us=%.1f p99_us=%.1f failed=%d", total,
           (double)total / gSeconds, total > 0 ? all[total / 2] * 1e6 : 0.0,
           total > 0 ? all[(size_t)((double)total * 0.99)] * 1e6 : 0.0, failed);
    free(all);
    free(callers);
  }
  if (gChurn > 0) {
    pthread_join(churner, NULL);
    const long ticks = serverPid > 0 ? CpuTicks(serverPid) : -1;
    printf(" churned=%ld churn_s=%.3f", gChurned, gChurnSeconds);
    if (ticks >= 0 && ticksBefore >= 0)
      printf(" server_us_per_churn=%.1f",
             (double)(ticks - ticksBefore) * 1e6 / (double)sysconf(_SC_CLK_TCK) / (double)gChurn);
  }
  printf("\n");
  for (long i = 0; i < hold; ++i)
    if (held[i] >= 0) close(held[i]);
  free(held);
  return 0;
}

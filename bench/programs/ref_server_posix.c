/* The reference server of the scaling rows: what a remote-call server on event loops costs when it
 * does nothing else. Four threads, each with its own epoll set, share one listening Unix-domain
 * socket (EPOLLEXCLUSIVE); each connection is a descriptor and a small buffer. It sends the stream
 * tag, answers the handshake with the server's map, and answers every request with the same
 * bytes: a GetServerInfo result. A null record (the client's close) or a value it cannot frame
 * ends the connection.
 *
 *   ref_server SOCKET_PATH      serves until SIGTERM or SIGINT; prints "ready" once listening */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "min_wire.h"

enum { kThreads = 4, kEvents = 256 };

struct Connection {
  int fd;
  int stage; /* 0: the client's tag, 1: its handshake, 2: requests */
  unsigned char* in;
  size_t have, capacity;
  unsigned char* out; /* what the socket did not take yet */
  size_t outHave;
};

static int gListening = -1;
static unsigned char gHandshake[128];
static size_t gHandshakeLength;
static unsigned char gAnswer[256];
static size_t gAnswerLength;

static void Close(struct Connection* c) {
  close(c->fd);
  free(c->in);
  free(c->out);
  free(c);
}

/* Sends `bytes`, keeping what the socket does not take; -1 when the connection is broken. */
static int Send(int epoll, struct Connection* c, const unsigned char* bytes, size_t n) {
  if (c->outHave == 0) {
    while (n > 0) {
      ssize_t sent = send(c->fd, bytes, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno == EAGAIN) break;
      if (sent <= 0) return -1;
      bytes += sent;
      n -= (size_t)sent;
    }
    if (n == 0) return 0;
  }
  unsigned char* grown = realloc(c->out, c->outHave + n);
  if (grown == NULL) return -1;
  memcpy(grown + c->outHave, bytes, n);
  c->out = grown;
  c->outHave += n;
  struct epoll_event event = {EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.ptr = c}};
  return epoll_ctl(epoll, EPOLL_CTL_MOD, c->fd, &event);
}

static int Flush(struct Connection* c) {
  size_t at = 0;
  while (at < c->outHave) {
    ssize_t sent = send(c->fd, c->out + at, c->outHave - at, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) break;
    if (sent <= 0) return -1;
    at += (size_t)sent;
  }
  memmove(c->out, c->out + at, c->outHave - at);
  c->outHave -= at;
  return 0;
}

/* Answers every complete value buffered; -1 ends the connection. */
static int Serve(int epoll, struct Connection* c) {
  size_t at = 0;
  for (;;) {
    size_t length =
        c->stage == 0 ? (c->have - at >= 8 ? 8 : 0) : MinValueLength(c->in + at, c->have - at, 0);
    if (length == (size_t)-1) return -1;
    if (length == 0) break;
    if (c->stage == 0) {
      if (memcmp(c->in + at, kMinTag, 8) != 0) return -1;
      c->stage = 1;
    } else if (c->stage == 1) {
      if (Send(epoll, c, gHandshake, gHandshakeLength) != 0) return -1;
      c->stage = 2;
    } else {
      if (length == 4 && MinGet32(c->in + at) == 0) return -1; /* the closing record */
      if (Send(epoll, c, gAnswer, gAnswerLength) != 0) return -1;
    }
    at += length;
  }
  memmove(c->in, c->in + at, c->have - at);
  c->have -= at;
  return 0;
}

/* Reads into the thread's buffer and answers what is complete; only the part of a record still
 * arriving is kept in the connection, so an idle connection holds no buffer. */
static int Receive(int epoll, struct Connection* c) {
  static __thread unsigned char scratch[65536];
  for (;;) {
    ssize_t got = recv(c->fd, scratch, sizeof scratch, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return 0;
    if (got <= 0) return -1;
    if (c->have + (size_t)got > c->capacity) {
      size_t capacity = c->capacity == 0 ? 4096 : c->capacity;
      while (capacity < c->have + (size_t)got) capacity *= 2;
      unsigned char* grown = realloc(c->in, capacity);
      if (grown == NULL) return -1;
      c->in = grown;
      c->capacity = capacity;
    }
    memcpy(c->in + c->have, scratch, (size_t)got);
    c->have += (size_t)got;
    if (Serve(epoll, c) != 0) return -1;
    if (c->have == 0) {
      free(c->in);
      c->in = NULL;
      c->capacity = 0;
    }
  }
}

static void Accept(int epoll) {
  for (;;) {
    int fd = accept4(gListening, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    struct Connection* c = calloc(1, sizeof *c);
    if (c == NULL) {
      close(fd);
      continue;
    }
    c->fd = fd;
    struct epoll_event event = {EPOLLIN | EPOLLRDHUP | EPOLLET, {.ptr = c}};
    if (send(fd, kMinTag, 8, MSG_NOSIGNAL) != 8 ||
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      Close(c);
      continue;
    }
    if (Receive(epoll, c) != 0) Close(c);
  }
}

static void* Loop(void* unused) {
  (void)unused;
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event listen = {EPOLLIN | EPOLLEXCLUSIVE, {.ptr = NULL}};
  if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, gListening, &listen) != 0) return NULL;
  struct epoll_event events[kEvents];
  for (;;) {
    int n = epoll_wait(epoll, events, kEvents, -1);
    for (int i = 0; i < n; ++i) {
      struct Connection* c = events[i].data.ptr;
      if (c == NULL) {
        Accept(epoll);
        continue;
      }
      int failed = 0;
      if ((events[i].events & EPOLLOUT) && c->outHave > 0) failed = Flush(c);
      if (!failed && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        failed = Receive(epoll, c);
      if (failed) Close(c);
    }
  }
  return NULL;
}

static size_t PutKey(unsigned char* out, const char* key) { return MinPutString(out, key); }

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: ref_server SOCKET_PATH\n");
    return 2;
  }
  (void)MinHandshake; /* the client's part of the shared wire helpers */
  (void)MinIsProgress;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  char serverId[64];
  snprintf(serverId, sizeof serverId, "ref_server-%d", (int)getpid());
  size_t at = MinPut32(gHandshake, 7);
  at += MinPut32(gHandshake + at, 3);
  at += PutKey(gHandshake + at, "version");
  at += MinPutInt(gHandshake + at, 300);
  at += PutKey(gHandshake + at, "protocol");
  at += MinPutInt(gHandshake + at, 300);
  at += PutKey(gHandshake + at, "server-id");
  at += MinPutString(gHandshake + at, serverId);
  gHandshakeLength = at;
  /* [0, {"calls": 1, "connections": 1, "pid": PID, "started": DATE, "version": "0.1.0"}] */
  at = MinPut32(gAnswer, 6);
  at += MinPut32(gAnswer + at, 2);
  at += MinPutInt(gAnswer + at, 0);
  at += MinPut32(gAnswer + at, 7);
  at += MinPut32(gAnswer + at, 5);
  at += PutKey(gAnswer + at, "calls");
  at += MinPutInt(gAnswer + at, 1);
  at += PutKey(gAnswer + at, "connections");
  at += MinPutInt(gAnswer + at, 1);
  at += PutKey(gAnswer + at, "pid");
  at += MinPutInt(gAnswer + at, (int32_t)getpid());
  at += PutKey(gAnswer + at, "started");
  at += MinPut32(gAnswer + at, 9);
  at += MinPut32(gAnswer + at, 0x1A2);
  at += MinPut32(gAnswer + at, 0xCB8AC900u);
  at += PutKey(gAnswer + at, "version");
  at += MinPutString(gAnswer + at, "0.1.0");
  gAnswerLength = at;

  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[1]);
  unlink(argv[1]);
  gListening = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (gListening < 0 || bind(gListening, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(gListening, SOMAXCONN) != 0) {
    perror("ref_server: listen");
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, NULL);
  for (int i = 0; i < kThreads; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, Loop, NULL) != 0) return 1;
    pthread_detach(thread);
  }
  printf("ready\n");
  fflush(stdout);
  int signal;
  sigwait(&stop, &signal);
  unlink(argv[1]);
  return 0;
}

#include <pthread.h>

#include "oxcore/system/posix_calls.h"
#include "oxcore/thread/tls.h"

namespace oxcore::thread::tls {

Index Allocate() {
  pthread_key_t key;
  system::posix::CheckCode(pthread_key_create(&key, nullptr), "pthread_key_create");
  return static_cast<Index>(key);
}

void* Get(Index index) { return pthread_getspecific(static_cast<pthread_key_t>(index)); }

void Set(Index index, void* value) {
  system::posix::CheckCode(pthread_setspecific(static_cast<pthread_key_t>(index), value),
                           "pthread_setspecific");
}

namespace {

void DisposeRecord(void* record) { TLS::DisposeThreadRecord(record); }

pthread_key_t ExitKey() {
  static const pthread_key_t key = [] {
    pthread_key_t created;
    system::posix::CheckCode(pthread_key_create(&created, &DisposeRecord), "pthread_key_create");
    return created;
  }();
  return key;
}

}  // namespace

void DisposeAtThreadExit(void* record) {
  system::posix::CheckCode(pthread_setspecific(ExitKey(), record), "pthread_setspecific");
}

}  // namespace oxcore::thread::tls

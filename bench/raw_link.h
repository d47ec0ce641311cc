// Raw byte links for the remote-call comparators: the system's own calls and nothing of the
// library, one implementation per backend (raw_link_posix.cpp: Unix-domain sockets, blocking
// read/send; raw_link_win32.cpp: named pipes, synchronous ReadFile/WriteFile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace oxbench {

class RawLink {
 public:
  virtual ~RawLink() = default;
  // Sends all `n` bytes; false when the link failed.
  virtual bool WriteAll(const void* bytes, std::size_t n) = 0;
  // One read of up to `n` bytes: the count, 0 at the end of the stream or on failure.
  virtual std::size_t ReadSome(void* bytes, std::size_t n) = 0;
  // Reads exactly `n` bytes; false when the stream ended first.
  bool ReadAll(void* bytes, std::size_t n);
};

// A client link to the server of pipe `name` (`\\.\pipe\NAME`); null (with `error` set) when it
// cannot connect.
std::unique_ptr<RawLink> ConnectRawLink(const std::string& name, std::string* error);

// One end of a connected pair whose other end is served by a thread that answers every
// `requestBytes` it reads with `answerBytes` bytes, until this end goes.
std::unique_ptr<RawLink> EchoPair(std::size_t requestBytes, std::size_t answerBytes,
                                  std::string* error);

}  // namespace oxbench

// Test helpers for the object runtime: a counted class that records its destruction, a log
// capture with a fixed clock, text of library strings and descriptions, and a fresh-thread runner.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "oxcore/base/object.h"
#include "oxcore/io/channel.h"

namespace oxcore::data {
class IOXString;
}  // namespace oxcore::data

namespace oxcore::rttest {

// A counted object without a value. Its destructor appends its id to `journal` (when given) and
// then runs `onDestroy` (when set). Make with NewCounted; the creator owns the one reference.
class Counted : public IOXType {
 public:
  Counted(int id, std::vector<int>* journal) noexcept : id_(id), journal_(journal) {}
  ~Counted() override;

  int Id() const noexcept { return id_; }

  std::function<void()> onDestroy;

 private:
  int id_;
  std::vector<int>* journal_;
};

Counted* NewCounted(int id, std::vector<int>* journal);

// Records everything written to it (thread-safe). Make with `new`, drop with Release.
class RecordingChannel final : public io::IOXChannel {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override;
  void Flush() override {}
  void Close() override {}
  io::Handle GetHandle() const override { return io::kInvalidHandle; }

  std::string Text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// For its lifetime the process log writes into a RecordingChannel and reads a fixed clock, so
// every line begins with kLinePrefix followed by the level padded to five columns and a blank.
class LogCapture {
 public:
  static constexpr const char* kLinePrefix = "2001-02-03 04:05:06:007 : ";

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() const;
  // The text cut at every CR LF (the trailing empty piece is dropped).
  std::vector<std::string> Lines() const;
  // kLinePrefix + level ("ERROR", "FATAL", ...) padded to five columns + " ".
  static std::string Prefix(const char* level);

 private:
  RecordingChannel* channel_;  // owned
};

// The code units of a library string, each cut to a byte (test texts are ASCII).
std::string TextOf(const data::IOXString* string);
// What Describe (slot 3) appends for the object.
std::string DescriptionOf(const IOXType* object);
// ClassName of the type as text.
std::string ClassNameOf(const std::type_info& type);
// The C library's rendering of one pointer with `format` ("%p", "%#p").
std::string PointerText(const char* format, const void* pointer);
// The C library's rendering of "%4d %#p" for a trace line (without the line end).
std::string TraceLineText(int number, const void* address);

// Runs `body` on a new thread and joins it. Should the library keep the thread's record (and a
// parked bottom pool) after the thread ends, the leak checker is told that this is on purpose.
void RunOnFreshThread(const std::function<void()>& body);
// The same, started and left to the caller to join.
std::thread StartFreshThread(std::function<void()> body);

}  // namespace oxcore::rttest

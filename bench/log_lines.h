// The two sides of the log row on either backend: threads logging one line each through the
// library, and the same line as the comparator writes it itself. An operation is one line from
// every thread (items: lines).
#pragma once

#include <cstdint>
#include <string>

#include "bench/loop.h"
#include "oxcore/util/log.h"

namespace oxbench::log_lines {

constexpr int kThreads = 16;

// The library side: every thread logs one INFO line per operation to standard error, which the
// caller has pointed at the file; the log's level is INFO meanwhile, then as it was.
inline void LogFromThreads(Loop& loop) {
  using namespace oxcore;
  util::StdStreamLog* log = util::StdStreamLog::Instance();
  const int32_t level = log->GetLevel();
  log->SetLevel(util::kLogInfo);
  loop.SetItemsPerOp(kThreads, "lines");
  loop.RunThreads(kThreads, [] {
    util::LogMessage(util::kLogInfo, "Connection %d closed (the client went away)", 7);
  });
  log->SetLevel(level);
}

// The line the log writes for that message: its prefix (date, time, level), the message, CR LF.
inline std::string Line() {
  return "2027-01-03 01:23:45:678 : INFO  Connection 7 closed (the client went away)\r\n";
}

}  // namespace oxbench::log_lines

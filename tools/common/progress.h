// How nccall shows the progress records of a call on standard error: a live bar on a terminal,
// plain lines otherwise.
//
//   bar:    "\r<task> [########------------]  40%" redrawn in place, erased by Finish
//   plain:  "progress: <task> 40%\n" ("progress: 40%" without a task name)
//
// The percentage is the progress clamped to 0..1 (NaN as 0), times 100, rounded down. Control
// characters in a task name are shown as "?", so a server cannot move the cursor or clear the
// screen; on a bar the name is cut to fit the line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace oxtools {

class ProgressView {
 public:
  static constexpr int kBarCells = 24;
  static constexpr int kDefaultColumns = 80;

  // Writes to `out`; `columns` <= 0 takes kDefaultColumns.
  ProgressView(std::FILE* out, bool bar, int columns);

  void Report(const std::string* task, double progress);
  // Erases a bar that is showing; nothing for plain lines.
  void Finish();

  static int Percent(double progress);
  // The text of one bar (without "\r"), at most columns - 1 characters wide.
  static std::string BarText(const std::string* task, double progress, int columns);
  static std::string PlainLine(const std::string* task, double progress);

 private:
  std::FILE* out_;
  bool bar_;
  int columns_;
  size_t shown_ = 0;  // characters of the bar on screen
};

}  // namespace oxtools

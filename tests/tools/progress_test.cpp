// nccall's progress view: bars on a terminal, plain lines elsewhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

#include "tools/common/progress.h"

namespace oxcore {
namespace {

// Pins the exact text of a progress display: first the two formatters, one for a bar line of a
// given width and one for a plain line, then the bytes a view sends to a stream. Both formatters
// round percentages down, so 0.999 shows 99%, and treat NaN as 0. Control characters in a task
// name turn into question marks.
TEST(NccallProgress, BarsAndPlainLinesShowTheClampedPercentAndASafeTaskName) {
  const std::string task = "copy";
  const std::string hostile = "a\x1b[2Jb\r";
  struct Case {
    const std::string* task;
    double progress;
    const char* bar;
    const char* plain;
  };
  const Case kCases[] = {
      {&task, 0.5, "copy [############------------]  50%", "progress: copy 50%\n"},
      {&task, 0.999, "copy [#######################-]  99%", "progress: copy 99%\n"},
      {nullptr, 1.5, "[########################] 100%", "progress: 100%\n"},
      {nullptr, -1, "[------------------------]   0%", "progress: 0%\n"},
      {&task, std::numeric_limits<double>::quiet_NaN(), "copy [------------------------]   0%",
       "progress: copy 0%\n"},
      {&hostile, 0.25, "a?[2Jb? [######------------------]  25%", "progress: a?[2Jb? 25%\n"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(oxtools::ProgressView::BarText(c.task, c.progress, 80), c.bar);
    EXPECT_EQ(oxtools::ProgressView::PlainLine(c.task, c.progress), c.plain);
  }
  // A long name is cut so the line keeps one column free.
  const std::string longName(100, 'n');
  // Of 60 columns 59 are used. The bar with its percentage takes 31, which leaves 28 for 24
  // letters and "... ".
  const std::string cut = oxtools::ProgressView::BarText(&longName, 0.5, 60);
  EXPECT_EQ(cut.size(), 59u);
  EXPECT_EQ(cut.substr(cut.size() - 31 - 4, 4), "... ");
  // Width counts characters, not bytes: 39 - 31 leaves 8 columns, so four two-byte letters and
  // "... " make 12 bytes.
  const std::string accents = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  EXPECT_EQ(oxtools::ProgressView::BarText(&accents, 0, 40).substr(0, 12),
            "\u00e9\u00e9\u00e9\u00e9... ");
}

TEST(NccallProgress, ABarIsRedrawnInPlaceAndErasedAtTheEnd) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  oxtools::ProgressView view(out, true, 80);
  const std::string longer = "long task";
  const std::string shorter = "t";
  view.Report(&longer, 0.1);
  // This text is 8 characters shorter than the one before, so 8 blanks must cover the old tail.
  view.Report(&shorter, 0.2);
  view.Finish();
  std::rewind(out);
  std::string written;
  for (int c; (c = std::fgetc(out)) != EOF;) written += static_cast<char>(c);
  std::fclose(out);
  const std::string first = "long task [##----------------------]  10%";
  const std::string second = "t [####--------------------]  20%";
  EXPECT_EQ(written, "\r" + first + "\r" + second + std::string(first.size() - second.size(), ' ') +
                         "\r" + std::string(second.size(), ' ') + "\r");
}

}  // namespace
}  // namespace oxcore

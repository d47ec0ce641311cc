#include "tools/common/progress.h"

#include <cmath>

namespace oxtools {

namespace {

// The task name with control characters replaced; cut to at most `limit` characters (whole
// UTF-8 sequences), "..." marking the cut.
std::string Shown(const std::string& task, size_t limit) {
  std::string text;
  size_t characters = 0;
  for (size_t i = 0; i < task.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(task[i]);
    if ((c & 0xC0) != 0x80) ++characters;
    text += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  if (characters <= limit) return text;
  std::string cut;
  size_t kept = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 && ++kept > (limit > 3 ? limit - 3 : 0)) break;
    cut += text[i];
  }
  return cut + "...";
}

size_t CharacterCount(const std::string& text) {
  size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

ProgressView::ProgressView(std::FILE* out, bool bar, int columns)
    : out_(out), bar_(bar), columns_(columns > 0 ? columns : kDefaultColumns) {}

int ProgressView::Percent(double progress) {
  if (!(progress > 0)) return 0;
  if (progress >= 1) return 100;
  return static_cast<int>(std::floor(progress * 100));
}

std::string ProgressView::BarText(const std::string* task, double progress, int columns) {
  if (columns <= 0) columns = kDefaultColumns;
  const int percent = Percent(progress);
  const int filled = percent * kBarCells / 100;
  char tail[16];
  std::snprintf(tail, sizeof tail, "] %3d%%", percent);
  std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(kBarCells - filled), '-') + tail;
  if (task == nullptr || task->empty()) return bar;
  // The line keeps one column free, so the cursor never wraps to the next line.
  const int room = columns - 1 - static_cast<int>(bar.size()) - 1;
  if (room < 4) return bar;
  return Shown(*task, static_cast<size_t>(room)) + " " + bar;
}

std::string ProgressView::PlainLine(const std::string* task, double progress) {
  std::string line = "progress: ";
  if (task != nullptr) line += Shown(*task, static_cast<size_t>(-1)) + " ";
  return line + std::to_string(Percent(progress)) + "%\n";
}

void ProgressView::Report(const std::string* task, double progress) {
  if (!bar_) {
    std::fputs(PlainLine(task, progress).c_str(), out_);
    std::fflush(out_);
    return;
  }
  const std::string text = BarText(task, progress, columns_);
  const size_t width = CharacterCount(text);
  std::string line = "\r" + text;
  if (width < shown_) line += std::string(shown_ - width, ' ');
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
  shown_ = width;
}

void ProgressView::Finish() {
  if (!bar_ || shown_ == 0) return;
  std::fputs(("\r" + std::string(shown_, ' ') + "\r").c_str(), out_);
  std::fflush(out_);
  shown_ = 0;
}

}  // namespace oxtools

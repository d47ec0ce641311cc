#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/thread_state.h"

namespace oxcore::rttest {

int64_t CurrentThreadToken() noexcept { return static_cast<int64_t>(syscall(SYS_gettid)); }

bool ThreadSleeps(int64_t token) noexcept {
  try {
    std::ifstream stat("/proc/self/task/" + std::to_string(token) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "tid (name) state ...": the name may hold blanks and parentheses, so the state follows the
    // last ')'.
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size()) return false;
    const char state = line[end + 2];
    return state == 'S' || state == 'D';
  } catch (...) {
    return false;
  }
}

}  // namespace oxcore::rttest

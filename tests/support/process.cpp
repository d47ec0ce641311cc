// The parts of the child-process helper that do not depend on the platform.
#include "tests/support/process.h"

namespace oxcore::proctest {

bool ChildProcess::Running() { return !Wait(0); }

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         double seconds) {
  std::unique_ptr<ChildProcess> child = ChildProcess::Start(program, arguments);
  ProcessResult result;
  result.finished = child->Wait(seconds);
  if (!result.finished) child->Kill();
  result.exitCode = child->ExitCode();
  result.signalled = child->Signalled();
  result.out = child->Stdout();
  result.err = child->Stderr();
  return result;
}

}  // namespace oxcore::proctest

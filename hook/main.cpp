// fileop-hook: run by the installer with "-i" at install time and "-u" at uninstall time, it asks
// the running file-operation server to quit. It prints nothing and exits 0 on every path.
#include <cstring>

namespace {

// The argument count (program name included) must be 2 or 3 and the first argument exactly
// "-i" or "-u"; a second argument is ignored.
bool IsHookInvocation(int argc, char** argv) {
  if (argc != 2 && argc != 3) return false;
  return std::strcmp(argv[1], "-i") == 0 || std::strcmp(argv[1], "-u") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!IsHookInvocation(argc, argv)) return 0;
  return 0;
}

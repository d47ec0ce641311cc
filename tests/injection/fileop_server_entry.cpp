// fileop-server's own program, with its main under another name, so that the injection test runs
// the whole program, argument handling and all, in a child process of its own.
#define main FileopServerMain
#include "server/main.cpp"
#undef main

/* The minimal Win32 C program of the "no server" row: one CreateFileW on the server's pipe, then
 * exit. It imports KERNEL32 and the C runtime only. */
#include <windows.h>

int main(void) {
  HANDLE pipe = CreateFileW(OXBENCH_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, NULL);
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  return 0;
}

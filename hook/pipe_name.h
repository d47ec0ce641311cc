// The file-operation server's pipe: a build-time constant shared by fileop-hook and
// fileop-server. On POSIX `\\.\pipe\NAME` is the Unix-domain socket NAME in the library's pipe
// directory.
#pragma once

namespace fileop {

inline constexpr char kServerPipeName[] =
    "\\\\.\\pipe\\org.oxcore.filetools.7_0.fileoperationserver";

}  // namespace fileop

// The process limits fileop-server widens at start: on POSIX the soft limit of open descriptors
// goes up to the hard one, so that the server's connections are bounded by its own
// --max-connections and not by a shell's default. Win32 has no such limit for handles.
#pragma once

namespace fileop {

// Raises what it can; a limit that cannot be raised stays as it is (never an error).
void RaiseProcessLimits() noexcept;

}  // namespace fileop

// Who serves a pipe on Win32: the user of the process that owns the server end of the client's
// instance (GetNamedPipeServerProcessId), read from that process's token.
#include "oxcore/win32/win32_calls.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "oxcore/base/allocators.h"
#include "oxcore/data/string.h"
#include "oxcore/io/pipe_internal.h"
#include "oxcore/system/sys_error.h"

namespace oxcore::io {

namespace {

using Text = std::u16string;

// Closes a handle on every way out.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle) noexcept : handle_(handle) {}
  ~ScopedHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE get() const noexcept { return handle_; }

 private:
  HANDLE handle_;
};

HANDLE OpenToken(HANDLE process) {
  HANDLE token = nullptr;
  win32::OxOpenProcessToken(process, TOKEN_QUERY, &token);
  return token;
}

// One class of a token's information, in a block of its own.
class TokenInformation {
 public:
  TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS type) {
    DWORD size = 256;
    for (;;) {
      block_ = base::AllocateUninitializedOrThrow(size);
      DWORD needed = 0;
      if (win32::OxGetTokenInformation(token, type, block_, size, &needed)) return;
      base::FreeMemory(block_);
      block_ = nullptr;
      if (needed <= size) system::ThrowFailedCall("GetTokenInformation", ERROR_INSUFFICIENT_BUFFER);
      size = needed;
    }
  }
  ~TokenInformation() { base::FreeMemory(block_); }
  TokenInformation(const TokenInformation&) = delete;
  TokenInformation& operator=(const TokenInformation&) = delete;

  template <class T>
  const T* As() const noexcept {
    return static_cast<const T*>(block_);
  }

 private:
  void* block_ = nullptr;
};

DWORD SidLength(const SID* sid) noexcept {
  return static_cast<DWORD>(offsetof(SID, SubAuthority)) + sid->SubAuthorityCount * sizeof(DWORD);
}

// This process's account, read once: a process keeps its token for its whole life.
class OwnAccount {
 public:
  OwnAccount() {
    const ScopedHandle token(OpenToken(GetCurrentProcess()));
    const TokenInformation user(token.get(), TokenUser);
    const SID* sid = static_cast<const SID*>(user.As<TOKEN_USER>()->User.Sid);
    std::memcpy(sid_, sid, SidLength(sid));  // a SID has at most 15 subauthorities
  }
  const SID* Sid() const noexcept { return reinterpret_cast<const SID*>(sid_); }

 private:
  alignas(DWORD) BYTE sid_[SECURITY_MAX_SID_SIZE];
};

// Made on first use; a failure is raised again by the next call.
const SID* OwnSid() {
  static const OwnAccount account;
  return account.Sid();
}

bool SameSid(const SID* a, const SID* b) noexcept {
  return SidLength(a) == SidLength(b) && std::memcmp(a, b, SidLength(a)) == 0;
}

// Whether `sid` is S-1-5-<first>[-<second>] (the NT authority's account or group).
bool IsNtSid(const SID* sid, DWORD first, DWORD second = 0, int count = 1) noexcept {
  static const BYTE kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
  if (sid->Revision != 1 || sid->SubAuthorityCount != count) return false;
  if (std::memcmp(sid->IdentifierAuthority.Value, kNtAuthority, sizeof kNtAuthority) != 0)
    return false;
  return sid->SubAuthority[0] == first && (count == 1 || sid->SubAuthority[1] == second);
}

bool IsSystem(const SID* sid) noexcept { return IsNtSid(sid, SECURITY_LOCAL_SYSTEM_RID); }

// Whether the token's groups hold the Administrators group, enabled (a token that runs with the
// rights of an administrator; a filtered one has the group for denying only).
bool IsAdministrator(HANDLE token) {
  const TokenInformation groups(token, TokenGroups);
  const TOKEN_GROUPS* list = groups.As<TOKEN_GROUPS>();
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    const SID* sid = static_cast<const SID*>(list->Groups[i].Sid);
    if (IsNtSid(sid, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2) &&
        (list->Groups[i].Attributes & SE_GROUP_ENABLED) != 0)
      return true;
  }
  return false;
}

Text Decimal(unsigned long long value) {
  Text digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

// "S-1-5-21-...", the SID's standard text.
Text SidText(const SID* sid) {
  unsigned long long authority = 0;
  for (BYTE byte : sid->IdentifierAuthority.Value) authority = authority << 8 | byte;
  Text text = u"S-" + Decimal(sid->Revision) + u"-" + Decimal(authority);
  for (BYTE i = 0; i < sid->SubAuthorityCount; ++i) text += u"-" + Decimal(sid->SubAuthority[i]);
  return text;
}

// The account's "DOMAIN\name", or empty when the system cannot name it.
Text AccountName(const SID* sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  try {
    win32::OxLookupAccountSid(const_cast<SID*>(sid), name, &nameSize, domain, &domainSize);
  } catch (const base::OXException&) {
    return Text();
  }
  Text text = win32::Units(domain);
  if (!text.empty()) text += u'\\';
  return text + win32::Units(name);
}

// A user for messages: "DOMAIN\name (S-...)", or the SID alone.
Text UserText(const SID* sid) {
  const Text name = AccountName(sid);
  return name.empty() ? SidText(sid) : name + u" (" + SidText(sid) + u")";
}

bool SameText(const Text& a, const Text& b) noexcept {
  return CompareStringOrdinal(win32::Wide(a.c_str()), -1, win32::Wide(b.c_str()), -1, TRUE) ==
         CSTR_EQUAL;
}

// Whether `named` names the account `sid`: its SID text, its name or "DOMAIN\name" (case ignored).
bool NamesAccount(const Text& named, const SID* sid) {
  if (named.empty()) return false;
  if (SameText(named, SidText(sid))) return true;
  const Text account = AccountName(sid);
  if (account.empty()) return false;
  const std::size_t slash = account.find(u'\\');
  return SameText(named, account) ||
         (slash != Text::npos && SameText(named, account.substr(slash + 1)));
}

Text TextOf(const data::IOXString* string) {
  Text text;
  for (int32_t i = 0; i < string->Length(); ++i) text += string->CharAt(i);
  return text;
}

}  // namespace

void CheckPipeServer(Handle pipe, data::IOXString* name, data::IOXString* serverUser) {
  ULONG processId = 0;
  if (!GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(pipe), &processId)) {
    const DWORD code = GetLastError();
    // A system that does not keep the server process of a pipe cannot tell who serves it (older
    // Wine versions, pipes of other providers): the check is skipped there.
    if (code == ERROR_CALL_NOT_IMPLEMENTED || code == ERROR_NOT_SUPPORTED ||
        code == ERROR_INVALID_FUNCTION)
      return;
    system::ThrowWin32Error(code, "GetNamedPipeServerProcessId('%@') failed", name);
  }
  if (processId == GetCurrentProcessId()) return;  // served by this very process
  Text server;
  Text own;
  try {
    const ScopedHandle process(win32::OxOpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, processId));
    const ScopedHandle serverToken(OpenToken(process.get()));
    const TokenInformation serverAccount(serverToken.get(), TokenUser);
    const SID* serverSid = static_cast<const SID*>(serverAccount.As<TOKEN_USER>()->User.Sid);
    const SID* ownSid = OwnSid();
    if (SameSid(serverSid, ownSid) || IsSystem(serverSid) || IsAdministrator(serverToken.get()))
      return;
    if (serverUser != nullptr && NamesAccount(TextOf(serverUser), serverSid)) return;
    server = UserText(serverSid);
    own = UserText(ownSid);
  } catch (const system::OXSysError& failure) {
    // Who runs the server cannot be found out (its process refuses to be looked at, or has
    // gone): it is not trusted.
    system::ThrowWin32Error(static_cast<uint32_t>(failure.Code()),
                            "Pipe '%@' is served by process %u, whose user cannot be read (%@)",
                            name, static_cast<unsigned>(processId), failure.Message());
  }
  // Somebody else serves the name (an instance made by another user): nothing is sent to it, not
  // even the stream tag.
  Text accepted = u"the system, an administrator, this process's user " + own;
  if (serverUser != nullptr) accepted += u", the server user '" + TextOf(serverUser) + u"'";
  system::ThrowWin32Error(ERROR_ACCESS_DENIED, "Pipe '%@' is served by %S, not by %S", name,
                          server.c_str(), accepted.c_str());
}

}  // namespace oxcore::io

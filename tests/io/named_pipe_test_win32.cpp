// The Win32 pipe listener against a name that another server holds without having claimed it as
// the listener does (a squatter's own instances): the listener refuses to share the name.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/io/io_exception.h"
#include "oxcore/io/pipe_listener.h"
#include "pipe_test_support.h"

namespace oxcore::io {
namespace {

using pipetest::Text;

std::wstring Wide(const data::IOXString* name) {
  std::wstring text;
  for (int32_t i = 0; i < name->Length(); ++i) text += static_cast<wchar_t>(name->CharAt(i));
  return text;
}

TEST(PipeListenerWin32Test, NameHeldByAServerThatDidNotClaimItIsRefused) {
  struct Case {
    const char* name;
    DWORD instances;  // the squatter's limit
    bool busy;        // its one instance has a client
  };
  const Case kCases[] = {
      {"a free instance", PIPE_UNLIMITED_INSTANCES, false},
      {"a busy instance, more allowed", PIPE_UNLIMITED_INSTANCES, true},
      {"its only instance, busy", 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::AutoReleaseScope pool;
    data::IOXString* name = pipetest::UniquePipeName("squat");
    const std::wstring text = Wide(name);
    const HANDLE squatter = CreateNamedPipeW(text.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                             c.instances, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE client = INVALID_HANDLE_VALUE;
    if (c.busy) {
      client = CreateFileW(text.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
      ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    }
    try {
      PipeListener::Create(name);
      ADD_FAILURE() << "the listener shared the name with the squatter";
    } catch (const OXFileExists& error) {
      EXPECT_NE(Text(error.Message()).find("is already served"), std::string::npos)
          << Text(error.Message());
    } catch (const base::OXException& error) {
      ADD_FAILURE() << "unclear refusal: " << Text(error.Message());
    }
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    CloseHandle(squatter);
  }
}

}  // namespace
}  // namespace oxcore::io

#include "tools/common/program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "oxcore/data/list.h"
#include "oxcore/data/string.h"
#include "oxcore/system/environment.h"
#include "tools/common/scalar_forms.h"

#ifndef OXCORE_VERSION
#define OXCORE_VERSION "0.0.0"
#endif

namespace oxtools {

using namespace oxcore;

namespace {

int gOutputError = 0;  // errno of the first failed write of standard output; 0: none

void NoteOutputError() {
  if (gOutputError == 0) gOutputError = errno != 0 ? errno : EIO;
}

}  // namespace

std::vector<std::string> ProgramArguments() {
  data::IOXList* arguments = system::WinEnvironment::Instance()->GetArguments();
  std::vector<std::string> result;
  for (int32_t i = 1; i < arguments->Count(); ++i) {
    result.push_back(Utf8Of(Cast<data::IOXString>(arguments->Get(static_cast<uint32_t>(i)))));
  }
  return result;
}

std::string OneLine(const base::IOXException& exception) {
  std::string text;
  if (data::IOXString* message = exception.Message()) text = Utf8Of(message);
  if (text.empty()) text = Utf8Of(base::ClassName(typeid(exception)));
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

void WriteOutput(const char* bytes, size_t count) {
  if (gOutputError != 0 || count == 0) return;
  errno = 0;
  if (std::fwrite(bytes, 1, count, stdout) != count) NoteOutputError();
}

void WriteOutput(const std::string& text) { WriteOutput(text.data(), text.size()); }

bool OutputFailed() { return gOutputError != 0; }

int FinishOutput(const char* tool, int status) {
  if (gOutputError == 0) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) NoteOutputError();
  }
  if (gOutputError == 0) return status;
  std::fprintf(stderr, "%s: cannot write output: %s\n", tool, std::strerror(gOutputError));
  return 1;
}

int ReportUsage(const char* tool, const char* usage, const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n%s", tool, problem.c_str(), usage);
  return kExitUsage;
}

void WriteHelp(const char* usage, const std::string& help) {
  WriteOutput(std::string(usage) + "\n" + help);
}

void WriteVersion(const char* tool) { WriteOutput(std::string(tool) + " " OXCORE_VERSION "\n"); }

int RunProgram(const char* tool, int failure, int (*run)()) {
  int status = failure;
  try {
    status = run();
  } catch (const base::IOXException& error) {
    std::fprintf(stderr, "%s: %s\n", tool, OneLine(error).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", tool, error.what());
  }
  return FinishOutput(tool, status);
}

}  // namespace oxtools

// ncdump: shows serialized values (or a captured remote-call stream) with the byte offset of
// every value, and turns typed JSON into the serialized form (see kHelp).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/base/exception.h"
#include "oxcore/io/buffered.h"
#include "oxcore/io/channel.h"
#include "oxcore/io/serializer.h"
#include "tools/common/dump.h"
#include "tools/common/json_form.h"
#include "tools/common/platform.h"
#include "tools/common/program.h"
#include "tools/common/scalar_forms.h"

namespace {

using namespace oxcore;
using namespace oxtools;

constexpr int kExitDone = 0;
constexpr int kExitBadInput = 1;

constexpr char kUsage[] =
    "usage: ncdump [--json] [--stream] [FILE]\n"
    "       ncdump --encode [FILE]\n"
    "       ncdump --help | --version\n";

constexpr char kHelp[] =
    "Reads serialized values from FILE (or standard input when FILE is absent or '-') and\n"
    "prints each with its byte offset.\n"
    "\n"
    "  (default)   one line per value, nested values included: the offset (8 hex digits),\n"
    "              the position ([i] in a list, key or value in a map), the wire type\n"
    "              (null int32 bool double string data list map int64 date) and the value\n"
    "              (a list's or map's element count)\n"
    "  --json      one JSON object per top-level value:\n"
    "              {\"offset\": N, \"size\": N, \"kind\": K, \"value\": typed JSON}\n"
    "  --stream    the input is what one side of a remote-call connection sent: the stream\n"
    "              tag, the handshake map, then records (request, result, error, progress,\n"
    "              closing); the other side's bytes may follow, starting with its own tag\n"
    "  --encode    the other way: reads typed JSON values separated by white space and\n"
    "              writes their serialized form to standard output\n"
    "\n"
    "Typed JSON: JSON's own types, plus {\"$data\": \"<base64>\"}, {\"$date\": \"<ISO 8601>\"},\n"
    "{\"$double\": \"NaN\" | \"Infinity\" | \"-Infinity\"} and {\"$map\": [[key, value], ...]}\n"
    "for maps whose keys are not all strings.\n"
    "\n"
    "Exit status: 0 done, 1 malformed or unreadable input (the message gives the offset and\n"
    "what was expected there) or output that cannot be written, 2 usage.\n"
    "\n"
    "Examples:\n"
    "  ncdump capture.bin\n"
    "  ncdump --stream --json client-side.bin\n"
    "  echo '[\"QuitServer\", {}]' | ncdump --encode | ncdump\n";

struct Options {
  bool json = false;
  bool stream = false;
  bool encode = false;
  bool help = false;
  bool version = false;
  std::string file;  // empty: standard input
};

// Collects what the serializer writes.
class ByteSink final : public io::IOXChannel {
 public:
  static ByteSink* Create() { return AutoRelease(new ByteSink()); }
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    bytes_.insert(bytes_.end(), bytes, bytes + count);
    return count;
  }
  void Flush() override {}
  void Close() override {}
  io::Handle GetHandle() const override { return io::kInvalidHandle; }
  Bytes Take() { return std::move(bytes_); }

 private:
  ByteSink() = default;
  ~ByteSink() override = default;
  Bytes bytes_;
};

int Usage(const std::string& problem) { return ReportUsage("ncdump", kUsage, problem); }

int BadInput(const std::string& problem) {
  std::fprintf(stderr, "ncdump: %s\n", problem.c_str());
  return kExitBadInput;
}

bool ParseOptions(const std::vector<std::string>& arguments, Options* options,
                  std::string* problem) {
  bool fileGiven = false;
  for (const std::string& argument : arguments) {
    if (argument == "--json") {
      options->json = true;
    } else if (argument == "--stream") {
      options->stream = true;
    } else if (argument == "--encode") {
      options->encode = true;
    } else if (argument == "--help" || argument == "-h") {
      options->help = true;
    } else if (argument == "--version") {
      options->version = true;
    } else if (argument.size() > 1 && argument[0] == '-') {
      *problem = "unknown option " + argument;
      return false;
    } else if (fileGiven) {
      *problem = "more than one input file";
      return false;
    } else {
      fileGiven = true;
      if (argument != "-") options->file = argument;
    }
  }
  if (options->encode && (options->json || options->stream)) {
    *problem = "--encode takes neither --json nor --stream";
    return false;
  }
  return true;
}

// Reads the whole input; false (with a message) when it cannot be read.
bool ReadInput(const std::string& file, Bytes* bytes, std::string* problem) {
  std::FILE* in = stdin;
  if (file.empty()) {
    SetBinaryMode(stdin);
  } else {
    in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
      *problem = "cannot open '" + file + "': " + std::strerror(errno);
      return false;
    }
  }
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    bytes->insert(bytes->end(), buffer, buffer + got);
  }
  const bool failed = std::ferror(in) != 0;
  if (in != stdin) std::fclose(in);
  if (failed)
    *problem = "cannot read '" + (file.empty() ? std::string("standard input") : file) + "'";
  return !failed;
}

Json ItemJson(const DumpItem& item) {
  Json json = {{"offset", item.offset}, {"size", item.size}, {"kind", item.kind}};
  if (item.kind == "tag") {
    json["tag"] = item.tag;
    json["protocol"] = item.protocol;
  } else {
    json["value"] = ToJson(item.value.get());
  }
  return json;
}

int Dump(const Options& options, const Bytes& input) {
  Dumper dumper(input, options.stream);
  try {
    for (;;) {
      base::AutoReleaseScope pool;  // one item's values at a time
      DumpItem item;
      if (!dumper.Next(&item)) break;
      if (options.json) {
        WriteOutput(DumpJson(ItemJson(item)) + "\n");
      } else {
        for (const DumpLine& line : item.lines) WriteOutput(LineText(line) + "\n");
      }
      if (OutputFailed()) break;  // reported at the end
    }
  } catch (const DumpError& error) {
    std::fflush(stdout);
    return BadInput(error.what());
  }
  return kExitDone;
}

// nlohmann's message without its "[json.exception...] " prefix.
std::string ParseMessage(const std::exception& error) {
  std::string text = error.what();
  const size_t end = text.find("] ");
  return text[0] == '[' && end != std::string::npos ? text.substr(end + 2) : text;
}

int Encode(const Bytes& input) {
  std::istringstream text(std::string(input.begin(), input.end()));
  io::Serializer* serializer = nullptr;
  ByteSink* sink = ByteSink::Create();
  serializer = io::Serializer::Create(io::BufferedReader::Create(sink, 16),
                                      io::BufferedWriter::Create(sink, 8192));
  for (;;) {
    text >> std::ws;
    if (text.peek() == std::char_traits<char>::eof()) break;
    const long long start = static_cast<long long>(text.tellg());
    Json json;
    try {
      text >> json;
    } catch (const Json::parse_error& error) {
      return BadInput("offset " + std::to_string(start + static_cast<long long>(error.byte) - 1) +
                      ": expected JSON: " + ParseMessage(error));
    } catch (const Json::exception& error) {
      // A number JSON can write but not hold (1e999), and the like.
      return BadInput("value at offset " + std::to_string(start) + ": " + ParseMessage(error));
    }
    try {
      serializer->Serialize(FromJson(json));
    } catch (const FormError& error) {
      return BadInput("value at offset " + std::to_string(start) + ": " + error.what());
    } catch (const base::IOXException& error) {
      return BadInput("value at offset " + std::to_string(start) + ": " + OneLine(error));
    }
  }
  serializer->Flush();
  const Bytes bytes = sink->Take();
  SetBinaryMode(stdout);
  WriteOutput(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return kExitDone;
}

int Run() {
  base::AutoReleaseScope pool;
  Options options;
  std::string problem;
  if (!ParseOptions(ProgramArguments(), &options, &problem)) return Usage(problem);
  if (options.help) {
    WriteHelp(kUsage, kHelp);
    return kExitDone;
  }
  if (options.version) {
    WriteVersion("ncdump");
    return kExitDone;
  }
  Bytes input;
  if (!ReadInput(options.file, &input, &problem)) return BadInput(problem);
  return options.encode ? Encode(input) : Dump(options, input);
}

}  // namespace

int main() { return oxtools::RunProgram("ncdump", kExitBadInput, Run); }

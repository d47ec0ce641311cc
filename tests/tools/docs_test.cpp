// docs/protocol.md stays true: every ```hex block in it is compared with what the library writes.
// A block's first line says what it shows:
//   # value: <typed JSON>             the serialized value (maps keep the JSON's entry order)
//   # tag: <protocol>                 the stream tag
//   # client handshake: <file> <pid>  the client's handshake map as the client writes it
//   # server handshake: <program> <pid>  the handshake map of a live NCServer, as it writes it,
//                                     with the server-id of that program and process
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/map.h"
#include "oxcore/data/string.h"
#include "oxcore/io/named_pipe.h"
#include "oxcore/ncomm/connection.h"
#include "oxcore/ncomm/server.h"
#include "tests/support/ncomm_client_support.h"
#include "tests/support/ncomm_scripted_peer.h"
#include "tools/common/dump.h"
#include "tools/common/json_form.h"
#include "tools/common/ordered_map.h"
#include "tools/common/scalar_forms.h"

#ifndef OXCORE_DOCS_DIR
#error "OXCORE_DOCS_DIR must name the docs folder"
#endif

namespace oxcore {
namespace {

using iotest::Bytes;

struct HexBlock {
  int line;
  std::string header;
  Bytes bytes;
};

std::vector<HexBlock> HexBlocks(const std::string& path) {
  std::ifstream file(path);
  EXPECT_TRUE(file.good()) << path;
  std::vector<HexBlock> blocks;
  std::string text;
  int number = 0;
  bool inside = false;
  while (std::getline(file, text)) {
    ++number;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!inside) {
      if (text == "```hex") {
        inside = true;
        blocks.push_back({number + 1, "", {}});
      }
      continue;
    }
    if (text == "```") {
      inside = false;
    } else if (blocks.back().header.empty()) {
      blocks.back().header = text;
    } else {
      std::istringstream words(text);
      std::string word;
      while (words >> word) {
        blocks.back().bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
      }
    }
  }
  EXPECT_FALSE(inside) << path << ": a hex block is not closed";
  return blocks;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The handshake map a live server writes, in its order, with "server-id" set to
// "<program>-<pid>" (its own names this test program), serialized again.
Bytes ServerHandshake(const std::string& program, uint32_t pid) {
  base::AutoReleaseScope pool;
  data::IOXString* name = nctest::UniquePipeName("docs-handshake");
  Ref<ncomm::NCServer> server(ncomm::NCServer::Create(name, 1));
  server->Start();
  Bytes received;
  {
    Ref<io::WinNamedPipe> pipe(
        io::WinNamedPipe::Open(name, io::WinNamedPipe::kModeRead | io::WinNamedPipe::kModeWrite));
    pipe->SetTimeout(30);
    uint8_t tag[ncomm::kStreamTagSize];
    ncomm::WriteStreamTag(tag, ncomm::kNcommProtocol);
    const Bytes hello =
        iotest::Concat({Bytes(tag, tag + sizeof tag), nctest::ClientHandshake("docs", 1)});
    pipe->Write(hello.data(), static_cast<int32_t>(hello.size()));
    // The tag and the map, whole: read until the dump finds both.
    for (;;) {
      uint8_t chunk[4096];
      const int32_t got = pipe->Read(chunk, sizeof chunk);
      EXPECT_GT(got, 0) << "the server closed before its handshake";
      if (got <= 0) break;
      received.insert(received.end(), chunk, chunk + got);
      try {
        oxtools::Dumper dumper(received, true);
        oxtools::DumpItem tagItem, handshake;
        if (dumper.Next(&tagItem) && dumper.Next(&handshake)) {
          auto* map = Cast<data::IOXMap>(handshake.value.get());
          oxtools::OrderedMap* shown = oxtools::OrderedMap::Create(map->Count());
          data::IOXMap::Pair pair;
          for (data::MapIterator* at = map->Iterator(); at->HasNext();) {
            at->Next(pair);
            const bool id = pair.key->Equals(data::Literal("server-id"));
            shown->PutIfAbsent(
                pair.key,
                id ? oxtools::StringOfUtf8(program + "-" + std::to_string(pid)) : pair.value);
          }
          pipe->Close();
          server->Stop();
          return nctest::Serialized(shown);
        }
      } catch (const oxtools::DumpError&) {
        // Not whole yet.
      }
    }
  }
  server->Stop();
  return {};
}

TEST(ProtocolDoc, EveryHexExampleIsWhatTheLibraryWrites) {
  base::AutoReleaseScope pool;
  const std::vector<HexBlock> blocks = HexBlocks(std::string(OXCORE_DOCS_DIR) + "/protocol.md");
  EXPECT_GE(blocks.size(), 20u);
  int values = 0;
  for (const HexBlock& block : blocks) {
    SCOPED_TRACE("protocol.md line " + std::to_string(block.line) + ": " + block.header);
    Bytes expected;
    if (StartsWith(block.header, "# value: ")) {
      const oxtools::Json json = oxtools::Json::parse(block.header.substr(9));
      expected = nctest::Serialized(oxtools::FromJson(json));
      ++values;
    } else if (StartsWith(block.header, "# tag: ")) {
      uint8_t tag[ncomm::kStreamTagSize];
      ncomm::WriteStreamTag(tag, static_cast<uint32_t>(std::stoul(block.header.substr(7))));
      expected.assign(tag, tag + sizeof tag);
    } else if (StartsWith(block.header, "# client handshake: ")) {
      std::istringstream words(block.header.substr(20));
      std::string file;
      uint32_t pid = 0;
      words >> file >> pid;
      expected = nctest::ClientHandshake(file, pid);
    } else if (StartsWith(block.header, "# server handshake: ")) {
      std::istringstream words(block.header.substr(20));
      std::string program;
      uint32_t pid = 0;
      words >> program >> pid;
      expected = ServerHandshake(program, pid);
    } else {
      ADD_FAILURE() << "unknown block header";
      continue;
    }
    EXPECT_EQ(iotest::Hex(block.bytes), iotest::Hex(expected));
  }
  EXPECT_GE(values, 20);
}

}  // namespace
}  // namespace oxcore

// docs/protocol.md stays true: every ```hex block in it is compared with what the library writes.
// A block's first line says what it shows:
//   # value: <typed JSON>             the serialized value (maps keep the JSON's entry order)
//   # tag: <protocol>                 the stream tag
//   # client handshake: <file> <pid>  the client's handshake map as the client writes it
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "oxcore/base/autorelease_pool.h"
#include "oxcore/ncomm/connection.h"
#include "tests/support/ncomm_client_support.h"
#include "tools/common/forms.h"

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
    } else {
      ADD_FAILURE() << "unknown block header";
      continue;
    }
    EXPECT_EQ(iotest::Hex(block.bytes), iotest::Hex(expected));
  }
  EXPECT_GE(values, 18);
}

}  // namespace
}  // namespace oxcore

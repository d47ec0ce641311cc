// Writes the committed corpora of the fuzz targets, made with the library's own serializer:
//
//   oxfuzz_corpus DIR    DIR/decode/*, DIR/client/*, DIR/server/* (the folders must exist)
//
// scripts/fuzz.sh --corpus remakes fuzz/corpus/ with it.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "oxcore/base/autorelease_pool.h"
#include "oxcore/data/data.h"
#include "oxcore/data/list.h"
#include "oxcore/data/map.h"
#include "oxcore/data/number.h"
#include "oxcore/data/string.h"
#include "oxcore/util/date.h"

using namespace oxcore;
using fuzz::Bytes;

namespace {

IOXType* Str(const char16_t* text) { return data::NewString(kAutoRelease, text); }
IOXType* Int(int64_t value) { return data::NewInt(kAutoRelease, value); }
IOXType* List(std::vector<IOXType*> values) {
  return data::NewList(kAutoRelease, static_cast<int32_t>(values.size()), values.data());
}
data::MutableMap* Map(std::vector<std::pair<IOXType*, IOXType*>> pairs) {
  data::MutableMap* map = data::NewMutableMap(kAutoRelease, 0);
  for (const auto& pair : pairs) map->Put(pair.first, pair.second);
  return map;
}

Bytes Concat(std::vector<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

bool Write(const std::string& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

std::vector<std::pair<const char*, Bytes>> DecodeCorpus() {
  const uint8_t blob[] = {0, 1, 2, 3, 0xFF};
  data::MutableMap* colliding = data::NewMutableMap(kAutoRelease, 0);
  for (int i = 0; i < 24; ++i) colliding->Put(List({Int(i)}), Int(i));  // one Hash, one chain
  IOXType* nested = List({});
  for (int i = 0; i < 12; ++i) nested = List({nested, Int(i)});
  const std::u16string long600(600, u'x');
  const char16_t surrogate[] = {u'a', static_cast<char16_t>(0xD800), u'b', 0};
  return {
      {"null", fuzz::Serialized(data::Nil::Instance())},
      {"int32", fuzz::Serialized(Int(300))},
      {"int64", fuzz::Serialized(Int(int64_t{1} << 40))},
      {"uint64", fuzz::Serialized(data::NewUint(kAutoRelease, UINT64_MAX))},
      {"bool", fuzz::Serialized(data::Bool::Instance(true))},
      {"double", fuzz::Serialized(data::NewDouble(kAutoRelease, -2.5))},
      {"double-subnormal", fuzz::Serialized(data::NewDouble(kAutoRelease, 4.9e-324))},
      {"date", fuzz::Serialized(util::NewDate(kAutoRelease, 2.0009765625))},
      {"string", fuzz::Serialized(Str(u"ab\u00e9\u20ac"))},
      {"string-600", fuzz::Serialized(Str(long600.c_str()))},
      {"string-surrogate", fuzz::Serialized(Str(surrogate))},
      {"data", fuzz::Serialized(data::NewData(kAutoRelease, blob, sizeof blob))},
      {"list", fuzz::Serialized(List({Str(u"ab"), Int(300), data::Nil::Instance()}))},
      {"list-nested", fuzz::Serialized(nested)},
      {"map", fuzz::Serialized(Map({{Str(u"k"), Int(1)}, {Int(2), List({Str(u"v")})}}))},
      {"map-colliding-keys", fuzz::Serialized(colliding)},
      {"map-in-map",
       fuzz::Serialized(Map({{Map({{Str(u"a"), Int(1)}}), fuzz::ServerHandshake()}}))},
  };
}

IOXType* Record(int32_t kind, IOXType* body) { return List({Int(kind), body}); }

std::vector<std::pair<const char*, Bytes>> ClientCorpus() {
  const Bytes opening = Concat({fuzz::StreamTag(), fuzz::Serialized(fuzz::ServerHandshake())});
  IOXType* progress = Record(2, Map({{Str(u"taskname"), Str(u"copy")},
                                     {Str(u"progress"), data::NewDouble(kAutoRelease, 0.25)}}));
  IOXType* result = Record(0, Map({{Str(u"answer"), Int(42)}, {Str(u"list"), List({Int(1)})}}));
  IOXType* error = Record(
      1, Map({{Str(u"errReason"), Str(u"kUnknownCall")}, {Str(u"errWhy"), Str(u"no such call")}}));
  return {
      {"result", Concat({opening, fuzz::Serialized(result)})},
      {"progress-then-result",
       Concat({opening, fuzz::Serialized(progress), fuzz::Serialized(progress),
               fuzz::Serialized(progress), fuzz::Serialized(progress), fuzz::Serialized(result)})},
      {"error", Concat({opening, fuzz::Serialized(error)})},
      {"handshake-only", opening},
      {"handshake-not-a-map", Concat({fuzz::StreamTag(), fuzz::Serialized(List({}))})},
  };
}

std::vector<std::pair<const char*, Bytes>> ServerCorpus() {
  IOXType* version = Int(300);
  const Bytes opening =
      Concat({fuzz::StreamTag(), fuzz::Serialized(Map({{Str(u"version"), version},
                                                       {Str(u"protocol"), version},
                                                       {Str(u"client-id"), Str(u"fuzz")},
                                                       {Str(u"pid"), Int(1)}}))});
  const Bytes closing = fuzz::Serialized(data::Nil::Instance());
  const auto call = [](const char16_t* name, data::MutableMap* params) {
    return fuzz::Serialized(List({Str(name), params}));
  };
  return {
      {"echo", Concat({opening, call(u"Echo", Map({{Str(u"n"), Int(7)}})), closing})},
      {"progress", Concat({opening, call(u"Progress", Map({})), closing})},
      {"fail", Concat({opening, call(u"Fail", Map({})), closing})},
      {"unknown-call", Concat({opening, call(u"NoSuchCall", Map({})), closing})},
      {"several-calls",
       Concat({opening, call(u"Echo", Map({{Str(u"a"), List({Int(1), Str(u"b")})}})),
               call(u"Progress", Map({})), call(u"Echo", Map({})), closing})},
      {"bad-request", Concat({opening, fuzz::Serialized(Int(5)), closing})},
      {"handshake-only", opening},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  base::AutoReleaseScope pool;
  const std::string dir = argv[1];
  const std::pair<const char*, std::vector<std::pair<const char*, Bytes>>> targets[] = {
      {"decode", DecodeCorpus()}, {"client", ClientCorpus()}, {"server", ServerCorpus()}};
  for (const auto& target : targets) {
    for (const auto& input : target.second) {
      const std::string path = dir + "/" + target.first + "/" + input.first;
      if (!Write(path, input.second)) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
        return 1;
      }
    }
  }
  return 0;
}

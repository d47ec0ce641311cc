// The rows of the comparison table (compare.h), in table order: {row, library body, comparator
// body, goal}. The goal is the largest acceptable ratio of the library's time to the
// comparator's, measured side by side in one run.
#include "bench/compare.h"

namespace oxbench::compare {

namespace {

constexpr const char* kNoMsgpack = "msgpack-c/C++ headers not found";
constexpr const char* kNoIcu = "ICU is not built for mingw-w64";

}  // namespace

const std::vector<RowSpec>& Rows() {
  static const std::vector<RowSpec> rows = {
      {"Retain+Release, 1 thread", "Object/Retain+Release counted", "Limit/atomic add+sub", 1.05},
      {"Retain+Release, 8 threads on one object", "Object/Retain+Release counted, 8 threads",
       "Limit/atomic add+sub, 8 threads", 1.20},
      {"Retain+Release vs shared_ptr copy, 2 threads", "Object/Retain+Release counted, 2 threads",
       "std/shared_ptr copy+destroy, 2 threads", 1.10},
      {"AutoRelease+drain, per object", "Pool/AutoRelease+drain 1000 objects",
       "Limit/retain+store, then release, 1000 objects", 1.20},
      // Monitors beside std::mutex, and threads on monitors of their own beside one thread (the
      // goal: at least six times the pairs per second).
      {"Monitor Enter+Exit vs std::mutex, uncontended", "Monitor/Enter+Exit uncontended",
       "std/mutex lock+unlock uncontended", 1.20},
      {"Monitor, 8 threads on own objects / 1",
       "Monitor/Enter+Exit, 8 threads each on an object of its own",
       "Monitor/Enter+Exit, 1 thread on an object of its own", 1 / 6.0},
      {"Monitor vs std::mutex, 8 threads on one", "Monitor/Enter+Exit, 8 threads on one object",
       "std/mutex lock+unlock, 8 threads on one mutex", 1.20},
      // The log from 16 threads into a regular file beside write(2) of the same line (the goal:
      // at least 0.9 of its lines per second).
      {"Log to a file vs write(2), 16 threads", "Log/one line to a file, 16 threads",
       "C/write(2) one line to a file, 16 threads", 1 / 0.9},
      {"Literal of a cached key", "Literal/lookup existing key",
       "std/unordered_set<string_view>::find key", 1.20},
      {"Literal of a cached message text", "Literal/lookup existing message text",
       "std/unordered_set<string_view>::find message text", 1.20},
      {"MutableMap::Get, 10 string keys", "Map/Get 10 string keys",
       "std/unordered_map<u16string,int>::find, 10 keys", 1.10},
      {"MutableMap::Get, 1000 string keys", "Map/Get 1000 string keys",
       "std/unordered_map<u16string,int>::find, 1000 keys", 1.10},
      {"MutableMap::Get, 100000 string keys", "Map/Get 100000 string keys",
       "std/unordered_map<u16string,int>::find, 100000 keys", 1.10},
      {"Map::Get, 1000 string keys", "Map/Map::Get 1000 string keys",
       "std/unordered_map<u16string,int>::find, 1000 keys", 1.10},
      {"MutableMap::Put into a new map, 1000 keys", "Map/Put 1000 string keys into a new map",
       "std/unordered_map<u16string,int>::emplace 1000 into a new map", 1.00},
      {"UTF16Builder append one unit", "Builder/AppendChars one unit", "std/u16string::push_back",
       2.00},
      {"AppendFormat(\"%d \")", "Format/AppendFormat \"%d \"", "C/snprintf \"%d \"", 1.00},

      // The serializer beside msgpack-c/C++ on the same value, and beside memcpy on bulk data.
      {"Serializer encode, representative value", "Serializer/encode representative value",
       "msgpack/pack representative value", 1.00, kNoMsgpack},
      {"Serializer decode, representative value", "Serializer/decode representative value",
       "msgpack/unpack representative value", 1.50, kNoMsgpack},
      {"Serializer encode, list of 1M short strings", "Serializer/encode list of 1M short strings",
       "msgpack/pack list of 1M short strings", 2.00, kNoMsgpack},
      {"Serializer decode, list of 1M short strings", "Serializer/decode list of 1M short strings",
       "msgpack/unpack list of 1M short strings", 1.00, kNoMsgpack},
      // Framing a record (finding its end in the bytes received) beside decoding it.
      {"Record framer, representative value", "Framer/scan representative value",
       "Serializer/decode representative value", 0.25},
      {"Record framer, list of 1M short strings", "Framer/scan list of 1M short strings",
       "Serializer/decode list of 1M short strings", 0.25},
      {"Serializer encode, data 1 KiB", "Serializer/encode data 1 KiB", "C/memcpy 1 KiB", 0},
      {"Serializer encode, data 64 KiB", "Serializer/encode data 64 KiB", "C/memcpy 64 KiB", 0},
      {"Serializer encode, data 1 MiB", "Serializer/encode data 1 MiB", "C/memcpy 1 MiB", 1.10},
      {"Serializer encode, data 16 MiB", "Serializer/encode data 16 MiB", "C/memcpy 16 MiB", 1.10},
      {"Serializer decode, data 1 KiB", "Serializer/decode data 1 KiB", "C/memcpy 1 KiB", 0},
      {"Serializer decode, data 64 KiB", "Serializer/decode data 64 KiB", "C/memcpy 64 KiB", 0},
      {"Serializer decode, data 1 MiB", "Serializer/decode data 1 MiB", "C/memcpy 1 MiB", 1 / 0.8},
      {"Serializer decode, data 16 MiB", "Serializer/decode data 16 MiB", "C/memcpy 16 MiB",
       1 / 0.8},

      // The UTF-8 encoding beside ICU.
      {"UTF-8 -> UTF-16, 1 KiB ASCII", "UTF-8/decode 1 KB ASCII", "ICU/u_strFromUTF8 1 KB ASCII",
       1.00, kNoIcu},
      {"UTF-8 -> UTF-16, 1 KiB mixed", "UTF-8/decode 1 KB mixed", "ICU/u_strFromUTF8 1 KB mixed",
       1.00, kNoIcu},
      {"UTF-16 -> UTF-8, 1 KiB ASCII", "UTF-8/encode 1 KB ASCII", "ICU/u_strToUTF8 1 KB ASCII",
       1.00, kNoIcu},
      {"UTF-16 -> UTF-8, 1 KiB mixed", "UTF-8/encode 1 KB mixed", "ICU/u_strToUTF8 1 KB mixed",
       0.90, kNoIcu},

      // Remote calls: the pooled round trip beside a raw C client of the same server and a raw
      // ping-pong of the same bytes; the pool's and fileop-server's throughput, several threads
      // beside one (the goal: at least 3.2 times the pool's calls per second, three times the
      // server's).
      {"Execute round trip vs raw C client", "NCService/Execute QuitServer, one connection",
       "Raw/C client QuitServer round trip", 1.05},
      {"Execute round trip vs raw ping-pong", "NCService/Execute QuitServer, one connection",
       "Raw/ping-pong of the same bytes", 0},
      {"Raw C client vs raw ping-pong", "Raw/C client QuitServer round trip",
       "Raw/ping-pong of the same bytes", 0},
      {"NCService, 4 threads / 1 over 4 connections",
       "NCService/Execute QuitServer, 4 threads over 4 connections",
       "NCService/Execute QuitServer, 1 thread over 4 connections", 1 / 3.2},
      {"NCService, 8 threads / 1 over 4 connections",
       "NCService/Execute QuitServer, 8 threads over 4 connections",
       "NCService/Execute QuitServer, 1 thread over 4 connections", 1 / 3.2},
      // The server's own ceiling for the rows above: four raw C clients of it from four threads.
      {"NCService, 4 threads vs raw C clients, 4 threads",
       "NCService/Execute QuitServer, 4 threads over 4 connections",
       "Raw/C client QuitServer round trip, 4 threads", 0},
      {"fileop-server GetServerInfo, 4 clients / 1", "fileop-server/GetServerInfo, 4 clients",
       "fileop-server/GetServerInfo, 1 client", 1 / 3.0},
  };
  return rows;
}

}  // namespace oxbench::compare

// A key's content digest: 64 bits from a keyed hash (SipHash-1-3 with a key drawn at random once
// per process) over what a key's Equals compares, for the collision index of the hash table
// (hash_map.h). A key's own Hash is weak on purpose and part of the wire behaviour (a list's and
// a map's is their count, a long string's looks at 16 units), so a peer can give any number of
// keys one Hash; it cannot predict which keys share a digest.
//
// Equal keys have equal digests: numbers equal across kinds (Int 3, Uint 3, Double 3.0; Int -1
// and the Uint with the same 64 bits) digest alike, a list digests its elements in order, a map
// its entries in any order. Only the library's own value classes have a digest; a key of another
// class, or a list or map that holds one, has none, since nothing tells what its Equals compares.
// Internal to the library.
#pragma once

#include <cstdint>

#include "oxcore/base/object.h"

namespace oxcore::impl {

// Writes the digest of `key` and returns true, or returns false when the key has none.
bool KeyDigest(const IOXType* key, uint64_t& digest) noexcept;

}  // namespace oxcore::impl

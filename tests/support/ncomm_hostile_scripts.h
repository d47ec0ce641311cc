// Scripts of servers that break the protocol, for the in-process client and for the built hook:
// garbage, absurd lengths and counts, very deep nesting, and a server that closes at every step.
// Every script either closes the connection itself or waits for the client to close its end, so
// a client that waits beyond the protocol shows as the peer's time-out.
#pragma once

#include <string>
#include <typeinfo>
#include <vector>

#include "tests/support/ncomm_scripted_peer.h"

namespace oxcore::nctest {

struct HostileScript {
  std::string name;
  PeerScript script;
  // The exception classes the library client may raise against it (exact classes).
  std::vector<const std::type_info*> raises;
  // A piece of the message, checked when not empty.
  std::string messagePart;
};

// Made in the caller's autorelease pool.
std::vector<HostileScript> HostileScripts();

}  // namespace oxcore::nctest

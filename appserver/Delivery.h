#pragma once

#include <chrono>
#include <set>
#include <string>

namespace dv::appserver {

// For a stop: waits until everything written to the connections accepted
// on `port` has been acknowledged by their peers, and the connections from
// the peers in `closing` (gRPC's peer texts, "ipv4:127.0.0.1:5000") have
// been closed or their clients have stopped reading, or `until` passes;
// true if so.
bool WaitUntilDelivered(int port, const std::set<std::string>& closing, std::chrono::steady_clock::time_point until);

} // namespace dv::appserver

#pragma once

#include <chrono>
#include <string>

namespace dv::appserver {

// One line to the server's log.
void WarnLine(const std::string& text);

// A line caused by input nobody vouched for (a malformed request, a stalled
// stream, a refused log-on): the first of a kind from an address is logged
// at once, the rest of the minute are counted and summarised as
// "N <what> from ADDRESS in the last minute", so no peer can fill the log.
// `kind` is the summary's noun ("malformed requests").
void LimitedLogLine(const std::string& kind, const std::string& address, const std::string& text);

// Writes the summaries of minutes that have passed at `now`.
void FlushLogSummaries(std::chrono::steady_clock::time_point now);

// Sends libprotobuf's own log lines (one per malformed request) through
// LimitedLogLine instead of straight to stderr. The parser does not know the
// peer, so its complaint waits on the thread until the call whose message
// was parsed claims it with its address.
void InstallProtobufLogHandler();
void ClaimParseComplaint(const std::string& address);

} // namespace dv::appserver

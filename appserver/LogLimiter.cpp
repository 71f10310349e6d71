/*
 * Limits how many log lines one address can cause. LimitedLogLine writes the first line of a kind
 * and counts the rest in a window; FlushLogSummaries must be called regularly to report those
 * counts and remove ended windows. Protobuf complaints are first parked per thread until
 * ClaimParseComplaint supplies the address, and then go through the same limit.
 */
#include "appserver/LogLimiter.h"

#include <QtGlobal>
#include <google/protobuf/stubs/logging.h>
#include <map>
#include <mutex>
#include <vector>

namespace dv::appserver {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::minutes(1);
// Beyond this many addresses at once, the rest share one summary.
constexpr size_t kMaxAddresses = 1000;

struct Window {
    Clock::time_point start;
    int count = 0;
};

std::mutex limiterMutex;
std::map<std::pair<std::string, std::string>, Window> windows; // (kind, address) -> this minute

// One slot per thread, so it needs no lock, but the claim must come from the thread that did the
// parsing.
thread_local std::string parseComplaint;

void MalformedLine(const std::string& address, const std::string& message)
{
    LimitedLogLine("malformed requests", address, "malformed request: " + message.substr(0, 200));
}

void ProtobufLine(google::protobuf::LogLevel level, const char*, int, const std::string& message)
{
    if (level < google::protobuf::LOGLEVEL_WARNING)
        return;
    // A complaint still here was claimed by nobody; it is logged without an address before the new
    // one replaces it.
    if (!parseComplaint.empty())
        MalformedLine("an unknown address", parseComplaint);
    parseComplaint = message;
}

} // namespace

void WarnLine(const std::string& text)
{
    qWarning("docserver: %s", text.c_str());
}

void LimitedLogLine(const std::string& kind, const std::string& address, const std::string& text)
{
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard lock(limiterMutex);
        std::string key = address;
        // The limit counts pairs of kind and address. A pair already in the map keeps its own
        // window even when the map is full.
        if (windows.size() >= kMaxAddresses && !windows.count({kind, key}))
            key = "other addresses";
        Window& w = windows[{kind, key}];
        // A window just created has count 0 and falls through, so its first line is logged. So
        // does one older than a minute, which starts again at 1.
        if (w.count > 0 && now - w.start < kWindow) {
            ++w.count;
            return;
        }
        w.start = now;
        w.count = 1;
    }
    WarnLine(text + " (from " + address + ")");
}

void FlushLogSummaries(Clock::time_point now)
{
    std::vector<std::string> lines;
    {
        std::lock_guard lock(limiterMutex);
        for (auto it = windows.begin(); it != windows.end();) {
            if (now - it->second.start < kWindow) {
                ++it;
                continue;
            }
            // A count of 1 needs no summary: that line was already written in full.
            if (it->second.count > 1)
                lines.push_back(std::to_string(it->second.count) + " " + it->first.first + " from " + it->first.second +
                                " in the last minute");
            it = windows.erase(it);
        }
    }
    for (const std::string& line : lines)
        WarnLine(line);
}

void ClaimParseComplaint(const std::string& address)
{
    if (parseComplaint.empty())
        return;
    MalformedLine(address.empty() ? std::string("an unknown address") : address, parseComplaint);
    parseComplaint.clear();
}

void InstallProtobufLogHandler()
{
    google::protobuf::SetLogHandler(&ProtobufLine);
}

} // namespace dv::appserver

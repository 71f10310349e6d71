#pragma once

#include <QString>
#include <cstdint>
#include <exception>

namespace dv {

// HRESULT-style codes that callers compare.
inline constexpr uint32_t kErrServerUnavailable = 0x800706BA; // RPC server unavailable
inline constexpr uint32_t kErrCannotSupport = 0x800706E4;     // RPC cannot support the request
inline constexpr uint32_t kErrClassNotServed = 0x80040154;    // class not registered
inline constexpr uint32_t kErrAccessDenied = 0x80070005;      // access denied
inline constexpr uint32_t kErrBadHost = 0x800401E4;           // host text cannot be parsed
inline constexpr uint32_t kErrTimeout = 0x800705B4;           // call took too long
inline constexpr uint32_t kErrInvalidArgument = 0x80070057;   // request refused as malformed
inline constexpr uint32_t kErrServerFault = 0x80004005;       // any other failure
inline constexpr uint32_t kErrCancelled = 0x80004004;         // stopped by the caller (progress said stop)
inline constexpr uint32_t kErrCannotWrite = 0x8007001D;       // local file could not be written (disk full, ...)
inline constexpr uint32_t kErrCannotRead = 0x8007001E;        // local file could not be read

// A failed server or component call: the caller catches it where its Part
// says and shows Description().
class ServerError : public std::exception {
public:
    ServerError(uint32_t code, QString description);

    uint32_t Code() const noexcept { return code_; }
    const QString& Description() const noexcept { return description_; }
    const char* what() const noexcept override;

private:
    uint32_t code_;
    QString description_;
    QByteArray what_;
};

} // namespace dv

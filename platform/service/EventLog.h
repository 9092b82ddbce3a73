// The event log of the service framework: syslog, with the event source name
// as the ident of each entry (the service's name, or the program's file name).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace svc {

inline constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;

using EventSourceHandle = std::uintptr_t;

// Never fails on Linux (syslog needs no registration); returns a handle that
// names the source.
EventSourceHandle RegisterEventSource(const std::wstring& sourceName);
// One entry: error type at LOG_ERR, warning at LOG_WARNING, anything else at
// LOG_INFO; category and id have no syslog counterpart. False for an unknown
// handle.
bool ReportEvent(EventSourceHandle source, std::uint16_t eventType, std::uint16_t category, std::uint32_t eventId,
                 const std::wstring& message);
void DeregisterEventSource(EventSourceHandle source);

// Tests: sees every entry (ident, syslog priority, text) as it is written.
using EventLogObserver = std::function<void(const std::string& ident, int priority, const std::string& text)>;
void SetEventLogObserver(EventLogObserver observer);

}  // namespace svc

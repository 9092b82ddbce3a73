// syslog behind the event-log calls of the service framework.
#include "platform/service/EventLog.h"

#include <syslog.h>

#include <map>
#include <mutex>

#include "platform/text/Text.h"

namespace svc {
namespace {

struct EventLogState {
    std::mutex mutex;
    // openlog keeps the ident pointer: the texts live as long as the process.
    std::map<EventSourceHandle, std::string> idents;
    EventSourceHandle last = 0;
    EventSourceHandle opened = 0;
    EventLogObserver observer;
};

EventLogState& State() {
    static EventLogState state;
    return state;
}

int PriorityOf(std::uint16_t eventType) {
    switch (eventType) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    default: return LOG_INFO;
    }
}

}  // namespace

EventSourceHandle RegisterEventSource(const std::wstring& sourceName) {
    EventLogState& s = State();
    std::scoped_lock lock(s.mutex);
    const EventSourceHandle handle = ++s.last;
    s.idents.emplace(handle, WideToUtf8(sourceName));
    return handle;
}

bool ReportEvent(EventSourceHandle source, std::uint16_t eventType, std::uint16_t /*category*/,
                 std::uint32_t /*eventId*/, const std::wstring& message) {
    EventLogState& s = State();
    std::scoped_lock lock(s.mutex);
    auto found = s.idents.find(source);
    if (found == s.idents.end()) {
        return false;
    }
    const std::string text = WideToUtf8(message);
    const int priority = PriorityOf(eventType);
    if (s.opened != source) {
        openlog(found->second.c_str(), LOG_PID, LOG_DAEMON);
        s.opened = source;
    }
    syslog(priority, "%s", text.c_str());
    if (s.observer) {
        s.observer(found->second, priority, text);
    }
    return true;
}

void DeregisterEventSource(EventSourceHandle /*source*/) {
    // The ident text stays: syslog may still hold its pointer.
}

void SetEventLogObserver(EventLogObserver observer) {
    EventLogState& s = State();
    std::scoped_lock lock(s.mutex);
    s.observer = std::move(observer);
}

}  // namespace svc

// Equipment events: the record the server's event list takes, the rule that
// no record is made while the equipment id of the chosen server is not known,
// and the process-wide sender that posts the records from a queue, 500 ms
// apart, each to the server its producer named.
//
// Record: {"created":"<UTC yyyy-mm-ddThh:nn:ss.zzzZ>","event_type":T,
//          "event_level":L,"description":"...","equipment":ID}
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/server/Ceventthread.h"

// Event types and levels the system sends.
inline constexpr int EVENT_TYPE_EXERCISE = 1;
inline constexpr int EVENT_TYPE_SYSTEM = 2;
inline constexpr int EVENT_TYPE_NO_EXERCISES = 8;
inline constexpr int EVENT_LEVEL_WARNING = 2;
inline constexpr int EVENT_LEVEL_INFO = 4;

// The record text (UTF-8 JSON, unformatted), stamped now; nullopt when the
// equipment id is not greater than 0 (no record exists then).
std::optional<std::string> BuildEquipmentEventRecord(int eventType, int eventLevel, std::wstring_view description,
                                                     int equipmentId);

class EquipmentEventCtrl {
public:
    // The one sender of the process; made on first use, from any thread.
    static EquipmentEventCtrl& Instance();
    // At exit: stops and deletes the sender when it was made.
    static void DestroyInstance();
    // At a program's end, on the main thread (whose loop runs meanwhile): the
    // records queued and the batch in hand go out without their pauses until
    // the deadline; a post still running then is cut off; the sender is
    // deleted. Returns the number of records not sent (also logged); 0 when
    // no sender was made.
    static std::size_t DeliverAndDestroyInstance(std::chrono::steady_clock::time_point deadline);

    // Prepares the settings file, reads the account and CA settings and starts
    // the event thread. Tests may give a pause function to watch the pacing.
    explicit EquipmentEventCtrl(EventThread::PauseFunction pause = {});
    ~EquipmentEventCtrl();
    EquipmentEventCtrl(const EquipmentEventCtrl&) = delete;
    EquipmentEventCtrl& operator=(const EquipmentEventCtrl&) = delete;

    // Queues a finished record for the primary server or, with the flag, the
    // second server; the server's address and account are taken now, so the
    // record goes there whatever is queued after it. Any thread.
    void SendEvent(std::string_view record, bool useSecondServer);
    // The same for a record held as wide text.
    void SendEvent(std::wstring_view record, bool useSecondServer);
    // Queues "Exercise ended! " + text (type 1, level 4) for the chosen server
    // with that server's equipment id; nothing when that id is not known.
    // Never throws.
    void SendExerciseEnded(std::wstring_view text, bool useSecondServer);

    EventThread& Thread() { return *eventThread_; }

private:
    // Reads Address, AuthUsername and AuthPassword (into PrimaryUsername and
    // PrimaryPassword) and CaCertificateFile; returns the CA file.
    std::string ReadServerSettings();

    std::unique_ptr<EventThread> eventThread_;
};

// Builds a record for the chosen server with that server's equipment id and
// queues it on the process-wide sender; false (nothing queued) when the id is
// not known or building failed. Never throws. Any thread.
bool QueueEquipmentEvent(int eventType, int eventLevel, std::wstring_view description, bool useSecondServer);
// The same for the server in use (UseSecondaryServer read once).
bool QueueEquipmentEvent(int eventType, int eventLevel, std::wstring_view description);
// The front ends' events: type 2, level 4, to the server in use.
void LogEquipmentEvent(std::wstring_view description);

// Equipment event records and the process-wide sender (see the header).
#include "engine/server/Ceventctrl.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "engine/settings_model/Globals.h"
#include "engine/settings_model/ServerTimes.h"
#include "engine/settings_model/Settings.h"
#include "platform/inifile/IniFile.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/messages/Messages.h"
#include "platform/text/Text.h"

namespace {

constexpr const char* kEventThreadName = "EventThread";
constexpr const wchar_t* kExerciseEndedPrefix = L"Exercise ended! ";

// Guards only the creation of the sender and its move out of instance; the sender itself is used
// without this lock.
std::mutex instanceLock;
std::unique_ptr<EquipmentEventCtrl> instance;

}  // namespace

std::optional<std::string> BuildEquipmentEventRecord(int eventType, int eventLevel, std::wstring_view description,
                                                     int equipmentId)
{
    // An id of 0 or below means the chosen server's equipment id is not known: no record is built
    // and callers queue nothing.
    if (equipmentId <= 0)
        return std::nullopt;
    JsonBodyObject record;
    record.AddText("created", UtcNowText())
        .AddInt("event_type", eventType)
        .AddInt("event_level", eventLevel)
        .AddText("description", description)
        .AddInt("equipment", equipmentId);
    return record.Write();
}

EquipmentEventCtrl& EquipmentEventCtrl::Instance()
{
    // The lock makes only the first caller build the sender, even when several threads ask at
    // once; the reference is returned after the lock is released.
    std::scoped_lock lock(instanceLock);
    if (!instance)
        instance = std::make_unique<EquipmentEventCtrl>();
    return *instance;
}

void EquipmentEventCtrl::DestroyInstance()
{
    std::unique_ptr<EquipmentEventCtrl> ending;
    {
        std::scoped_lock lock(instanceLock);
        // Once the sender is moved out, a later Instance call would build a new one.
        ending = std::move(instance);
    }
    // Destroyed outside the lock: the stop waits for a batch being posted.
    ending.reset();
}

std::size_t EquipmentEventCtrl::DeliverAndDestroyInstance(std::chrono::steady_clock::time_point deadline)
{
    // The pointer is taken under the lock but used after it, so the wait below does not block
    // Instance or DestroyInstance callers.
    EquipmentEventCtrl* sender = nullptr;
    {
        std::scoped_lock lock(instanceLock);
        sender = instance.get();
    }
    std::size_t notSent = 0;
    if (sender != nullptr) {
        EventThread& events = sender->Thread();
        // Finish first, so the queued records and the batch in hand go out without pauses; the
        // main thread's messages keep being handled until the thread ends or the deadline passes,
        // and only then does Abort cut off a running post.
        events.Finish();
        if (!ProcessMessagesUntil([&events] { return !events.Running(); }, deadline))
            events.Abort();
        events.WaitFor();
        // Read after WaitFor, when the count no longer changes.
        notSent = events.NotSentCount();
        if (notSent > 0)
            LogWarning("Stopping: " + std::to_string(notSent) + " equipment event(s) not sent");
    }
    // The thread has ended by now, so the destructor's Stop and WaitFor return at once.
    DestroyInstance();
    return notSent;
}

EquipmentEventCtrl::EquipmentEventCtrl(EventThread::PauseFunction pause)
{
    // The settings file must exist before it is read, and the CA file must be known before the
    // thread is built, because the thread's constructor hands it to its connection.
    EnsureSettingsFile();
    const std::string caFile = ReadServerSettings();
    eventThread_ = std::make_unique<EventThread>(kEventThreadName, caFile, std::move(pause));
    eventThread_->Start();
}

EquipmentEventCtrl::~EquipmentEventCtrl()
{
    // Close only after WaitFor, because the connection belongs to the worker until it has ended.
    eventThread_->Stop();
    eventThread_->WaitFor();
    eventThread_->Close();
}

std::string EquipmentEventCtrl::ReadServerSettings()
{
    // A failed read logs a warning and returns an empty CA file; if it fails before the lock, the
    // stored account is left as it was.
    try {
        const IniFile settings(SettingsFilePath());
        const std::wstring user = settings.ReadString(kSettingsSection, kKeyAuthUsername, L"");
        const std::wstring password = settings.ReadString(kSettingsSection, kKeyAuthPassword, L"");
        const std::wstring caFile = settings.ReadString(kSettingsSection, kKeyCaCertificateFile, L"");
        {
            // The account globals are written under the mutex that guards the server texts.
            std::scoped_lock lock(ServerTextsMutex());
            PrimaryUsername = user;
            PrimaryPassword = password;
        }
        return WideToUtf8(caFile);
    } catch (const std::exception& error) {
        LogWarning(std::string("Equipment events: settings not read: ") + error.what());
        return {};
    }
}

void EquipmentEventCtrl::SendEvent(std::string_view record, bool useSecondServer)
{
    // Address and account are fixed at queue time, so a settings change after this call does not
    // redirect this record.
    const ServerTexts server = ReadServerTexts(useSecondServer);
    eventThread_->Enqueue(std::string(record), EventServer{server.address, server.username, server.password});
}

void EquipmentEventCtrl::SendEvent(std::wstring_view record, bool useSecondServer)
{
    // The UTF-8 temporary lives until the call returns, and the record is copied into the queue
    // before that.
    SendEvent(std::string_view(WideToUtf8(record)), useSecondServer);
}

void EquipmentEventCtrl::SendExerciseEnded(std::wstring_view text, bool useSecondServer)
{
    try {
        // For example, text "Run 3" becomes "Exercise ended! Run 3".
        std::wstring description(kExerciseEndedPrefix);
        description += text;
        const auto record = BuildEquipmentEventRecord(EVENT_TYPE_EXERCISE, EVENT_LEVEL_INFO, description,
                                                      EquipmentIdOf(useSecondServer));
        if (record)
            SendEvent(*record, useSecondServer);
    } catch (const std::exception& error) {
        LogWarning(std::string("Equipment event not queued: ") + error.what());
    }
}

bool QueueEquipmentEvent(int eventType, int eventLevel, std::wstring_view description, bool useSecondServer)
{
    try {
        const auto record =
            BuildEquipmentEventRecord(eventType, eventLevel, description, EquipmentIdOf(useSecondServer));
        if (!record)
            return false;
        // The first call here may build the sender, which also reads the settings and starts the
        // thread.
        EquipmentEventCtrl::Instance().SendEvent(*record, useSecondServer);
        return true;
    } catch (const std::exception& error) {
        LogWarning(std::string("Equipment event not queued: ") + error.what());
        return false;
    }
}

bool QueueEquipmentEvent(int eventType, int eventLevel, std::wstring_view description)
{
    // The flag is loaded once, so the equipment id and the server come from the same choice.
    return QueueEquipmentEvent(eventType, eventLevel, description, UseSecondaryServer.load());
}

void LogEquipmentEvent(std::wstring_view description)
{
    // The result is ignored; a failure has been logged already.
    QueueEquipmentEvent(EVENT_TYPE_SYSTEM, EVENT_LEVEL_INFO, description);
}

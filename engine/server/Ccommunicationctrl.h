// One link to the gym server. A link owns a hidden message window and an
// HTTPS exchange thread; every step of the server protocol is a request the
// link issues and the handling of its answer in OnServerAnswer, and a chain
// runs as long as each step issues the next request. Result codes go to the
// owner's window as WM_COMM_RESULT (code, the link's id read as hex).
//
// Three kinds of link: the start-up link (id "1", port "0") that runs the
// start-up chain; a port's idle link ("FFFF"), which sends nothing; and a
// machine's link (its MachineKey), for card logins and result uploads.
//
// Every request gets a tag; an answer is handled only as the answer of the
// request that asked for it, and an answer to a request that has since been
// replaced by another is dropped.
//
// Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server/Ccommunicationthread.h"
#include "engine/settings_model/Ckelvodravodatamodels.h"
#include "platform/http/Http.h"
#include "platform/messages/Messages.h"
#include "platform/sync/Sync.h"

// Request ids: the step whose answer a link waits for.
inline constexpr int REQ_EQUIPMENT_ASLOGGED = 1001;
inline constexpr int REQ_AVAILABLE_ACTIVITIES = 0;
inline constexpr int REQ_MACHINES = 65;
inline constexpr int REQ_USER_BY_CARD = 1;
inline constexpr int REQ_TRAININGS_TODAY = 2;
inline constexpr int REQ_LAST_VISIT = 3;
inline constexpr int REQ_VISIT_CREATE = 777;
inline constexpr int REQ_VISIT_CLOSE = 778;
inline constexpr int REQ_RESULT_ACTIVITY = 109;
inline constexpr int REQ_RESULT_VISIT_UPDATE = 102;
// No request issued yet.
inline constexpr int REQ_NONE = -1;

// Result codes a link posts to its owner.
inline constexpr WPARAM COMM_START_DONE = 678;
inline constexpr WPARAM COMM_FAILED = -1;
inline constexpr WPARAM COMM_REPLY_QUEUED = 1;
inline constexpr WPARAM COMM_ERROR_REPLY_QUEUED = -11;
inline constexpr WPARAM COMM_VISIT_CLOSED = 11;

// Times the second server may fail during start-up before it is given up for
// the run, so that the ports open on the primary server alone.
inline constexpr int SECOND_SERVER_START_ATTEMPTS = 3;

// The server a link's connection points at.
enum class LinkServer { Primary, Secondary, None };

class CommunicationCtrl {
public:
    // Reads the settings file anew (a settings save reaches every link made
    // after it), makes the link's window and starts its exchange thread on
    // the primary server.
    CommunicationCtrl(std::wstring id, std::string port);
    // Stops the thread (an exchange under way runs to its end), then releases
    // the owner's window (a second release elsewhere does nothing).
    ~CommunicationCtrl();
    CommunicationCtrl(const CommunicationCtrl&) = delete;
    CommunicationCtrl& operator=(const CommunicationCtrl&) = delete;

    void SetOwnerWindow(WindowHandle window);
    void SetPrimaryServer(std::wstring address, std::wstring user, std::wstring password);
    void SetSecondaryServer(std::wstring address, std::wstring user, std::wstring password);

    // --- start-up chain ---------------------------------------------------
    // Asks the server the link points at for this installation's equipment
    // record; the chain then loads the available activities and the machines
    // list and ends with COMM_START_DONE, or with COMM_FAILED at the first
    // step that fails.
    void RequestEquipment();
    void RequestAvailableActivities();
    // Runs the chain on the second server. When the link cannot be pointed at
    // it, or it fails SECOND_SERVER_START_ATTEMPTS times, the second server is
    // dropped for the run and COMM_START_DONE is posted all the same.
    void InitSecondaryServer();
    // At the end of the start-up: the primary server in use again, with its
    // tables active.
    void RestorePrimaryServer();

    // --- server switching -------------------------------------------------
    // Re-point this link at the other server; on success the process-wide
    // server in use and the active tables follow.
    void SwitchToSecondaryServer();
    void SwitchToPrimaryServer();

    // True from a request until its answer has been handled: a retry must not
    // restart a chain that is still running.
    bool RequestPending() const { return answerPending_; }
    int CurrentRequestId() const { return RequestId; }
    LinkServer ConnectedServer() const { return connectedServer_; }
    // The lParam of this link's posts: its id read as a hexadecimal number.
    LPARAM LinkIdNumber() const { return linkIdNumber_; }
    const std::wstring& Id() const { return LinkId; }
    const std::string& PortName() const { return Port; }
    WindowHandle Window() const { return LinkWindow; }
    // The answer of the last exchange handled.
    const std::wstring& LastAnswer() const { return Answer; }

    // The per-machine-type accounts from the settings file (kept, never used
    // by a request).
    struct MachineAccounts {
        std::string BikeUser, BikePass;
        std::string TreadmillUser, TreadmillPass;
        std::string UpperUser, UpperPass;
        std::string CrossUser, CrossPass;
        std::string RecumbentUser, RecumbentPass;
    };
    const MachineAccounts& Accounts() const { return accounts_; }

    // Machine-type tables.
    static int ActivityCodeForMachine(std::string_view machineType);
    static std::wstring MachineName(std::string_view machineType);

    // Limits of this link's exchanges (tests shorten them).
    void SetExchangeTimeouts(const HttpTimeouts& timeouts);

private:
    void ReadServerSettings(std::wstring& address, std::string& user, std::string& password);
    void OnServerAnswer(const WindowMessage& message);
    void HandleAnswer();

    // Issuing a request: sets RequestId, tags the request and hands it over.
    void IssueGet(int requestId, std::string_view head, std::string_view tail);
    void IssueSend(int requestId, std::string_view head, std::string_view tail, std::string_view method,
                   std::string_view body);
    std::uint64_t NextTag();
    void PostResult(WPARAM code);

    // Start-up steps.
    void HandleEquipmentAnswer();
    void HandleAvailableActivitiesAnswer();
    void HandleMachinesAnswer();
    // COMM_FAILED for a start-up step, counting the second server's failures.
    void ReportStartupFailure();
    void DropSecondServer();
    void StartupDebugLine(std::wstring_view label, std::wstring_view message) const;

    bool Reconnect(LinkServer target);
    static bool IsStartupRequest(int requestId);

    WindowHandle LinkWindow = NullWindow;
    std::unique_ptr<webPerson> Person;
    std::wstring Answer;
    MachineAccounts accounts_;
    std::unique_ptr<CommunicationThread> Thread;
    int RequestId = REQ_NONE;
    std::string Card;
    std::wstring LinkId;
    std::string MachineType;
    WindowHandle OwnerWindow = NullWindow;
    // Guards Replies and Persons; taken before the thread's exchange lock
    // when both are held.
    CriticalSection Lock;
    std::deque<std::string> Replies;
    std::vector<std::unique_ptr<webPerson>> Persons;
    std::string Frame;
    bool VisitFollows = false;
    std::wstring VisitPath;
    std::wstring VisitJson;
    std::string Port;
    std::wstring PrimaryHost, SecondaryHost, PrimaryUser, SecondaryUser, PrimaryPass, SecondaryPass;

    std::string caCertificateFile_;
    LPARAM linkIdNumber_ = 0;
    // The tag of the request whose answer the link waits for.
    std::uint64_t requestTag_ = 0;
    std::uint64_t lastTag_ = 0;
    bool answerPending_ = false;
    // The status class of the answer being handled.
    int answerStatus_ = 0;
    LinkServer connectedServer_ = LinkServer::Primary;
    // The start-up chain on the second server: running, and its failures.
    bool secondChainActive_ = false;
    int secondChainFailures_ = 0;
};

// The HTTPS exchange thread of one server link: the link puts one request
// (method, path, body) into a one-slot mailbox, the thread sends it to the
// server its connection points at and posts WM_COMM_RESULT to the link's
// window: 0 when an answer with a body arrived (whatever its status), -1 when
// the exchange failed or the answer had no body, with the HTTP status class
// (200 for any 2xx) as lParam.
//
// Every request carries a tag chosen by the link; the outcome of each exchange
// is kept with its tag until the link takes it, so an answer is always handled
// as the answer of the request that asked for it.
//
// The caller (the main thread) never waits for an exchange: a request or a
// reconnect handed over while an exchange runs waits in the mailbox and is
// taken when that exchange has ended (its answer then belongs to a replaced
// request, which the tags tell).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/Http.h"
#include "platform/messages/Messages.h"
#include "platform/sync/Sync.h"
#include "platform/thread/Thread.h"

// One finished exchange as the link takes it.
struct ExchangeOutcome {
    std::uint64_t Tag = 0;   // the tag of the request it answers
    bool Succeeded = false;  // an answer with a body arrived
    int StatusClass = 0;     // the status value posted with it
    long AnswerStatus = 0;   // the status code of the answer; 0 when none arrived
    std::wstring Answer;     // the answer, decoded from UTF-8; empty on failure
    // Why no answer arrived (HttpFailure::None when one did), the connection
    // layer's words for it, and where a redirect pointed: for the log line.
    HttpFailure Failure = HttpFailure::None;
    std::string Reason;
    std::string Location;
};

// The WM_COMM_RESULT wParam values a link thread posts.
inline constexpr WPARAM COMM_EXCHANGE_DONE = 0;
inline constexpr WPARAM COMM_EXCHANGE_FAILED = -1;

class CommunicationThread : public TThread {
public:
    // Made suspended: the owner calls Start. `caCertificateFile` (PEM, empty =
    // the system store) is the CA the connection trusts. The thread takes
    // over `linkWindow` and releases it in its destructor.
    CommunicationThread(WindowHandle linkWindow, std::wstring host, std::wstring user, std::wstring password,
                        std::string name, std::string caCertificateFile = {});
    ~CommunicationThread() override;

    // A GET of head + tail.
    void Get(std::string_view head, std::string_view tail, std::uint64_t tag = 0, bool linkLogsFailure = false);
    // A request with a method and a body (the body goes out only with PUT and
    // POST). With `linkLogsFailure` the connection does not log the
    // request's failure: the link says it without what the path may carry
    // (a member's card).
    void Send(std::string_view head, std::string_view tail, std::string_view method, std::string_view body,
              std::uint64_t tag = 0, bool linkLogsFailure = false);
    // Points the connection at another server from the next exchange on (an
    // exchange under way ends on the old one); false when the host cannot be
    // used (empty or malformed), and then every exchange fails until a later
    // reconnect succeeds.
    bool Reconnect(std::wstring host, std::wstring user, std::wstring password);
    // Asks the thread to end after the exchange under way (if any).
    void Stop();
    // After the thread has ended: drops the connection and what is left.
    void Close();

    // The oldest finished exchange whose outcome has not been taken; one per
    // WM_COMM_RESULT posted, in posting order.
    std::optional<ExchangeOutcome> TakeOutcome();

    // Limits of the exchanges (tests shorten them).
    void SetTimeouts(const HttpTimeouts& timeouts);
    // Off: the link logs failed exchanges itself (see
    // HttpConnection::SetFailuresLogged).
    void SetFailuresLogged(bool logged) { failuresLogged_.store(logged); }
    const std::string& ThreadName() const { return threadName_; }

protected:
    void Execute() override;

private:
    struct Request {
        std::string Method;
        std::string Path;
        std::string Body;
        std::uint64_t Tag = 0;
        bool LinkLogsFailure = false;
    };
    struct Account {
        std::wstring Host;
        std::wstring User;
        std::wstring Password;
    };

    void PutIntoMailbox(Request request, std::string logText);
    bool OpenSession(const Account& account);
    // One exchange; `status` keeps the last status class read across calls,
    // the outcome's AnswerStatus gets the answer's code (0 without one).
    // `outcome` gets the answer or why there was none.
    bool DoRequest(const Request& request, int& status, ExchangeOutcome& outcome);
    void Deliver(ExchangeOutcome outcome);
    void LogOutgoing(const std::string& logText) const;

    WindowHandle linkWindow_;
    const std::string threadName_;

    // Guards the mailbox only, and only while it is filled or emptied: never
    // held during an exchange.
    std::mutex mailboxLock_;
    std::optional<Request> mailbox_;
    std::optional<Account> newAccount_;  // a reconnect not yet applied
    ManualResetEvent wakeEvent_{false};
    // Used by the worker alone once it runs.
    HttpConnection connection_;
    // The connection logs failures itself, but for a request whose link logs
    // it (LinkLogsFailure).
    std::atomic<bool> failuresLogged_{true};
    std::atomic<int> status_{200};  // the last status class read; kept between exchanges

    std::mutex outcomesLock_;
    std::deque<ExchangeOutcome> outcomes_;
};

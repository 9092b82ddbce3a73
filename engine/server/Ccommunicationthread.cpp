// The HTTPS exchange thread of a server link (see the header). The thread
// itself does nothing but exchanges; the link judges the answers.
#include "engine/server/Ccommunicationthread.h"

#include <exception>
#include <utility>

#include "engine/readers/DebugOutput.h"
#include "platform/datetime/DateTime.h"
#include "platform/log/Log.h"
#include "platform/text/Text.h"

namespace {

// The status value a thread starts with, before any answer.
constexpr int kInitialStatusClass = 200;
// An unresolvable host counts as a failure of this status class.
constexpr int kNameNotResolvedStatusClass = 400;

int StatusClassOf(long statusCode)
{
    // The first digit of a three-digit code, times 100.
    return static_cast<int>(statusCode / 100) * 100;
}

std::string JoinPath(std::string_view head, std::string_view tail)
{
    std::string path(head);
    path += tail;
    return path;
}

}  // namespace

CommunicationThread::CommunicationThread(WindowHandle linkWindow, std::wstring host, std::wstring user,
                                         std::wstring password, std::string name, std::string caCertificateFile)
    : linkWindow_(linkWindow), threadName_(std::move(name)), status_(kInitialStatusClass)
{
    SetName("link " + threadName_);
    SetPriority(tpLowest);
    SetReturnValue(0);
    connection_.SetCaCertificateFile(caCertificateFile);
    // A failure here leaves the thread without a connection: every exchange
    // fails until a reconnect succeeds.
    OpenSession(Account{std::move(host), std::move(user), std::move(password)});
}

CommunicationThread::~CommunicationThread()
{
    // The worker must be gone before the members it uses.
    Stop();
    WaitFor();
    DeallocateHWnd(linkWindow_);
}

bool CommunicationThread::OpenSession(const Account& account)
{
    return connection_.Open(WideToUtf8(account.Host), WideToUtf8(account.User), WideToUtf8(account.Password));
}

void CommunicationThread::Get(std::string_view head, std::string_view tail, std::uint64_t tag, bool linkLogsFailure)
{
    Request request{"GET", JoinPath(head, tail), std::string(), tag, linkLogsFailure};
    std::string logText = request.Path;
    PutIntoMailbox(std::move(request), std::move(logText));
}

void CommunicationThread::Send(std::string_view head, std::string_view tail, std::string_view method,
                               std::string_view body, std::uint64_t tag, bool linkLogsFailure)
{
    Request request{std::string(method), JoinPath(head, tail), std::string(body), tag, linkLogsFailure};
    std::string logText = request.Path + " JSON:" + request.Body;
    PutIntoMailbox(std::move(request), std::move(logText));
}

void CommunicationThread::PutIntoMailbox(Request request, std::string logText)
{
    const std::uint64_t tag = request.Tag;
    bool accepted = false;
    {
        std::scoped_lock lock(mailboxLock_);
        accepted = !Terminated();
        if (accepted) {
            // One slot: a request not yet taken is replaced, never sent.
            mailbox_ = std::move(request);
            wakeEvent_.Set();
        }
    }
    LogOutgoing(logText);
    if (!accepted) {
        // A worker that has ended would never answer: fail the request now,
        // so the link is not left waiting.
        LogWarning("Server link " + threadName_ + ": exchange thread has ended; request not sent");
        ExchangeOutcome failed;
        failed.Tag = tag;
        failed.StatusClass = status_.load();
        failed.Failure = HttpFailure::Transport;
        failed.Reason = "exchange thread has ended";
        Deliver(std::move(failed));
    }
}

bool CommunicationThread::Reconnect(std::wstring host, std::wstring user, std::wstring password)
{
    const bool usable = HttpConnection::IsUsableAddress(WideToUtf8(host));
    std::scoped_lock lock(mailboxLock_);
    // Applied by the worker before its next exchange: the connection is never
    // changed under a running one, and the caller does not wait for it.
    newAccount_ = Account{std::move(host), std::move(user), std::move(password)};
    wakeEvent_.Set();
    return usable;
}

void CommunicationThread::Stop()
{
    Terminate();
    // A server that hangs must not hold the stop for its time-outs.
    connection_.Abort();
    wakeEvent_.Set();
}

void CommunicationThread::Close()
{
    connection_.Close();
    std::scoped_lock lock(mailboxLock_, outcomesLock_);
    mailbox_.reset();
    newAccount_.reset();
    outcomes_.clear();
}

std::optional<ExchangeOutcome> CommunicationThread::TakeOutcome()
{
    std::scoped_lock lock(outcomesLock_);
    if (outcomes_.empty())
        return std::nullopt;
    ExchangeOutcome outcome = std::move(outcomes_.front());
    outcomes_.pop_front();
    return outcome;
}

void CommunicationThread::SetTimeouts(const HttpTimeouts& timeouts)
{
    connection_.SetTimeouts(timeouts);  // never waits for an exchange
}

void CommunicationThread::Execute()
{
    while (!Terminated()) {
        wakeEvent_.WaitFor(INFINITE_WAIT);
        if (Terminated())
            break;

        std::optional<Request> request;
        std::optional<Account> account;
        {
            std::scoped_lock lock(mailboxLock_);
            request = std::move(mailbox_);
            mailbox_.reset();
            account = std::move(newAccount_);
            newAccount_.reset();
            wakeEvent_.Reset();
        }
        if (account)
            OpenSession(*account);  // a host it refuses leaves no connection
        if (!request)
            continue;

        int status = status_.load();
        ExchangeOutcome done;
        done.Tag = request->Tag;
        done.StatusClass = status;
        try {
            done.Succeeded = DoRequest(*request, status, done);
        } catch (const std::exception& error) {
            // Fails this exchange alone; the thread goes on serving.
            LogError("Server link " + threadName_ + ": exchange aborted: " + error.what());
            done.Succeeded = false;
            done.AnswerStatus = 0;
            done.Answer.clear();
            done.Failure = HttpFailure::Transport;
            done.Reason = std::string("exchange aborted: ") + error.what();
        }
        status_.store(status);
        done.StatusClass = status;
        Deliver(std::move(done));
    }
}

bool CommunicationThread::DoRequest(const Request& request, int& status, ExchangeOutcome& outcome)
{
    std::wstring& answer = outcome.Answer;
    long& statusCode = outcome.AnswerStatus;
    answer.clear();
    statusCode = 0;
    connection_.SetFailuresLogged(failuresLogged_.load() && !request.LinkLogsFailure);
    HttpResult result = connection_.Exchange(request.Method, request.Path, request.Body);
    outcome.Failure = result.Failure;
    outcome.Reason = result.Reason;
    outcome.Location = result.Location;
    if (!result.Ok) {
        if (result.Failure == HttpFailure::NameNotResolved)
            status = kNameNotResolvedStatusClass;
        // The connection layer (or the link) logs why. An answer too large to read
        // still has its status: a PUT the server took stays taken.
        statusCode = result.StatusCode;
        return false;
    }
    statusCode = result.StatusCode;
    if (result.StatusCode > 0)
        status = StatusClassOf(result.StatusCode);
    if (result.Body.empty())
        return false;  // an answer without a body counts as failed
    answer = Utf8ToWide(result.Body);
    return true;
}

void CommunicationThread::Deliver(ExchangeOutcome outcome)
{
    const WPARAM wParam = outcome.Succeeded ? COMM_EXCHANGE_DONE : COMM_EXCHANGE_FAILED;
    const LPARAM lParam = outcome.StatusClass;
    {
        std::scoped_lock lock(outcomesLock_);
        outcomes_.push_back(std::move(outcome));
    }
    if (linkWindow_ != NullWindow)
        PostMessage(linkWindow_, WM_COMM_RESULT, wParam, lParam);
}

void CommunicationThread::LogOutgoing(const std::string& logText) const
{
    if (!DebugOutputEnabled())
        return;
    const std::string time = FormatDateTime(UserLocaleFormatSettings().LongTimeFormat, Now());
    DebugLine(DebugMemo::ServerData, Utf8ToWide(threadName_ + " thread:" + time + " OUT: " + logText));
}

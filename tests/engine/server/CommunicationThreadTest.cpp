// The HTTPS exchange thread against a local HTTPS server: what it sends, the
// outcome and status class it posts for each kind of answer, certificates
// always verified, the one-slot mailbox and the end of the thread.
#include "engine/server/Ccommunicationthread.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/text/Text.h"
#include "tests/engine/server/ServerTestSupport.h"

namespace {

using namespace server_test;

// Fixture shared by every test: a captured log and debug stream, a local HTTPS server, a recording
// window whose messages the tests read, and results_, the count of window messages the tests have
// already taken.
class CommunicationThreadTest : public testing::Test {
protected:
    // A thread on `address`, started unless asked otherwise. It takes over
    // the recording window.
    std::unique_ptr<CommunicationThread> MakeThread(const std::string& address,
                                                    const std::string& ca = LocalHttpsServer::CaFile(),
                                                    bool start = true)
    {
        // Every thread gets the same user and password, which the header test checks and the log
        // test searches for; "0F01" is the prefix the debug lines are expected to start with.
        auto thread = std::make_unique<CommunicationThread>(window_->Handle(), Utf8ToWide(address), L"gym-user",
                                                            L"s3cret-pass", "0F01", ca);
        // Passing start as false lets a test queue requests before the worker runs, as the
        // replacement test does.
        if (start)
            thread->Start();
        return thread;
    }

    // Waits for the next WM_COMM_RESULT and takes its outcome.
    ExchangeOutcome NextOutcome(CommunicationThread& thread)
    {
        // Each call waits for one message more than the tests have taken and reads that next
        // message. For example, after two outcomes results_ is 2, so it waits for three messages
        // and reads index 2.
        const std::size_t seen = results_;
        EXPECT_TRUE(window_->WaitForMessages(seen + 1));
        results_ = window_->Messages().size();
        const WindowMessage& message = window_->Messages().at(seen);
        EXPECT_EQ(message.Msg, WM_COMM_RESULT);
        // The window message only announces a result; the outcome itself is taken from the thread,
        // which should hold one once the message has arrived.
        auto outcome = thread.TakeOutcome();
        EXPECT_TRUE(outcome.has_value());
        // A missing outcome returns a default one, so the caller's checks fail instead of reading
        // an empty optional.
        if (!outcome)
            return {};
        // The message carries what the outcome says.
        EXPECT_EQ(message.WParam, outcome->Succeeded ? COMM_EXCHANGE_DONE : COMM_EXCHANGE_FAILED);
        EXPECT_EQ(message.LParam, outcome->StatusClass);
        return *outcome;
    }

    // Built with true, the capture collects debug lines, which the JSON debug-line test reads; the
    // capture built with false in the no-sink test gets none.
    CapturedOutput output_{true};
    LocalHttpsServer server_;
    // Held by pointer so a test can put in a new window, since each thread takes its window down
    // when it ends.
    std::unique_ptr<RecordingWindow> window_ = std::make_unique<RecordingWindow>();
    std::size_t results_ = 0;
};

// One canned answer and what the outcome must show for it; statusClass is the hundreds class, so
// 201 gives 200 and 404 gives 400.
struct AnswerCase {
    const char* what;
    CannedAnswer answer;
    bool succeeded;
    int statusClass;
    std::wstring answerText;
};

TEST_F(CommunicationThreadTest, StatusClassAndBodyRules)
{
    // Success needs a body, not a 2xx code: 204, and 200 with an empty body, fail with class 200.
    // 404 and 500 with a body succeed with their class. The 301 yields class 300 with its own
    // body, because its Location is not followed.
    const AnswerCase cases[] = {
        {"200 with a body", {200, "[1]"}, true, 200, L"[1]"},
        {"201 with a body", {201, "{\"id\":5}"}, true, 200, L"{\"id\":5}"},
        {"204 without a body", {204}, false, 200, L""},
        {"200 without a body", {200, ""}, false, 200, L""},
        {"404 with a body", {404, "{\"detail\":\"Not found.\"}"}, true, 400, L"{\"detail\":\"Not found.\"}"},
        {"500 with a body", {500, "oops"}, true, 500, L"oops"},
        {"301 with a body is not followed",
         CannedAnswer(301, "moved").With("Location", "https://127.0.0.1:1/elsewhere"), true, 300, L"moved"},
        {"a body that is not JSON", {200, "not json"}, true, 200, L"not json"},
    };
    // One thread serves every case in turn, so each case also shows the thread is ready for the
    // next request.
    auto thread = MakeThread(server_.Address());
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The request log is cleared per case so the count of one at the end of the loop belongs
        // to this case alone.
        server_.ClearRequests();
        server_.SetAnswer("GET", "mach-api/case/", c.answer);
        // Prefix and suffix are joined into "mach-api/case/", the target the canned answer waits
        // on, and tag 42 must come back in the outcome.
        thread->Get("mach-api/", "case/", 42);
        const ExchangeOutcome outcome = NextOutcome(*thread);
        EXPECT_EQ(outcome.Tag, 42u);
        EXPECT_EQ(outcome.Succeeded, c.succeeded);
        EXPECT_EQ(outcome.StatusClass, c.statusClass);
        EXPECT_EQ(outcome.Answer, c.answerText);
        EXPECT_EQ(server_.RequestCount(), 1u);  // a redirect is never followed
    }
}

// After a refused connection, the failed outcome still reports the class of the last answer
// received (400) with an empty answer.
TEST_F(CommunicationThreadTest, FailedExchangeKeepsTheLastStatusClass)
{
    auto thread = MakeThread(server_.Address());
    server_.SetAnswer("GET", "mach-api/a/", {404, "{}"});
    thread->Get("mach-api/", "a/");
    EXPECT_EQ(NextOutcome(*thread).StatusClass, 400);
    server_.Stop();  // refused from now on
    thread->Get("mach-api/", "a/");
    const ExchangeOutcome failed = NextOutcome(*thread);
    EXPECT_FALSE(failed.Succeeded);
    EXPECT_EQ(failed.StatusClass, 400);
    EXPECT_TRUE(failed.Answer.empty());
}

// The .invalid name never resolves, so no answer exists, yet the outcome reports class 400.
TEST_F(CommunicationThreadTest, UnresolvableHostFailsWithStatusClass400)
{
    auto thread = MakeThread("no-such-host.invalid");
    thread->Get("mach-api/", "machines/");
    const ExchangeOutcome outcome = NextOutcome(*thread);
    EXPECT_FALSE(outcome.Succeeded);
    EXPECT_EQ(outcome.StatusClass, 400);
}

TEST_F(CommunicationThreadTest, UntrustedCertificatesFailWithoutRetryAndSayWhy)
{
    struct CertificateCase {
        const char* what;
        ServerCertificate certificate;
        bool useTestCa;
    };
    // The first three certificates fail against the test CA. The last is the one the test CA
    // signed, and it fails only because an empty CA path is passed.
    const CertificateCase cases[] = {
        {"signed by another CA", ServerCertificate::OtherCa, true},
        {"expired", ServerCertificate::Expired, true},
        {"for another name", ServerCertificate::WrongName, true},
        {"test CA not named in the settings", ServerCertificate::Trusted, false},
    };
    for (const CertificateCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each thread releases its window when it goes: a fresh one per case.
        window_ = std::make_unique<RecordingWindow>();
        results_ = 0;
        LocalHttpsServer untrusted(c.certificate);
        untrusted.SetDefaultAnswer({200, "[]"});
        // The log capture lives across all cases, so only the certificate lines added by this case
        // are counted.
        const std::size_t reasonsBefore = output_.LogLinesContaining("certificate");
        auto thread = MakeThread(untrusted.Address(), c.useTestCa ? LocalHttpsServer::CaFile() : std::string());
        thread->Get("mach-api/", "machines/");
        const ExchangeOutcome outcome = NextOutcome(*thread);
        EXPECT_FALSE(outcome.Succeeded);
        // Nothing was sent with the checks switched off: the request never
        // reached the server.
        EXPECT_EQ(untrusted.RequestCount(), 0u);
        EXPECT_GT(output_.LogLinesContaining("certificate"), reasonsBefore) << "a log line says why";
        thread.reset();
    }
}

TEST_F(CommunicationThreadTest, SendsAuthenticationAndJsonHeaders)
{
    server_.SetAnswer("PUT", "mach-api/visits/12/", {200, "{}"});
    auto thread = MakeThread(server_.Address());
    // The two-byte UTF-8 sequence in the body must reach the server byte for byte.
    thread->Send("mach-api/visits/", "12/", "PUT", "{\"a\":\"\xC3\xA9\"}");
    EXPECT_TRUE(NextOutcome(*thread).Succeeded);
    ASSERT_EQ(server_.RequestCount(), 1u);
    const RecordedRequest request = server_.Requests()[0];
    EXPECT_EQ(request.Method, "PUT");
    EXPECT_EQ(request.Target, "mach-api/visits/12/");
    EXPECT_EQ(request.Body, "{\"a\":\"\xC3\xA9\"}");
    // The expected header is built from the same user and password given in MakeThread.
    EXPECT_EQ(request.Header("Authorization"), BasicAuthorization("gym-user", "s3cret-pass"));
    EXPECT_EQ(request.Header("User-Agent"), "KELVO Quintar Interface");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("Accept"), "application/json");
}

TEST_F(CommunicationThreadTest, GetSendsNoBodyAndItsDebugLineEndsInJson)
{
    server_.SetAnswer("GET", "mach-api/equipments/?aslogged=1/", {200, "[]"});
    auto thread = MakeThread(server_.Address());
    // A GET with a body argument sends no body, but the debug line still shows the text after
    // "JSON:".
    thread->Send("mach-api/equipments/?aslogged=1/", "", "GET", "{\"ignored\":1}");
    EXPECT_TRUE(NextOutcome(*thread).Succeeded);
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.Requests()[0].Method, "GET");
    EXPECT_TRUE(server_.Requests()[0].Body.empty());

    // A second GET with an empty body checks that its debug line ends right after "JSON:".
    thread->Send("mach-api/equipments/?aslogged=1/", "", "GET", "");
    NextOutcome(*thread);
    const auto lines = output_.DebugLines(DebugMemo::ServerData);
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 is a starts-with test on the thread's prefix.
    EXPECT_EQ(lines[0].rfind(L"0F01 thread:", 0), 0u) << WideToUtf8(lines[0]);
    EXPECT_NE(lines[0].find(L" OUT: mach-api/equipments/?aslogged=1/ JSON:{\"ignored\":1}"), std::wstring::npos);
    EXPECT_TRUE(lines[1].ends_with(L" OUT: mach-api/equipments/?aslogged=1/ JSON:")) << WideToUtf8(lines[1]);
}

TEST_F(CommunicationThreadTest, NoDebugLineWithoutADebugSink)
{
    // A second capture built without a debug sink must see no ServerData line even while an
    // exchange runs.
    CapturedOutput service(false);
    server_.SetAnswer("GET", "mach-api/machines/", {200, "[]"});
    auto thread = MakeThread(server_.Address());
    thread->Get("mach-api/", "machines/");
    NextOutcome(*thread);
    EXPECT_TRUE(service.DebugLines(DebugMemo::ServerData).empty());
}

TEST_F(CommunicationThreadTest, SecondRequestBeforeTheWorkerWakesReplacesTheFirst)
{
    server_.SetDefaultAnswer({200, "[]"});
    // The thread is not started, so both requests below land in its one-slot mailbox before the
    // worker looks.
    auto thread = MakeThread(server_.Address(), LocalHttpsServer::CaFile(), false);
    thread->Get("mach-api/", "first/", 1);
    // This request overwrites tag 1 in the slot; only tag 2 is sent and answered.
    thread->Get("mach-api/", "second/", 2);
    thread->Start();
    const ExchangeOutcome outcome = NextOutcome(*thread);
    EXPECT_EQ(outcome.Tag, 2u);
    // Nothing more arrives for the replaced request.
    ProcessMessagesFor(std::chrono::milliseconds(300));
    EXPECT_EQ(window_->Messages().size(), 1u);
    EXPECT_EQ(RequestLines(server_), (std::vector<std::pair<std::string, std::string>>{{"GET", "mach-api/second/"}}));
}

TEST_F(CommunicationThreadTest, LongAnswerIsDecodedWholeAsUtf8)
{
    // 4500 bytes and more, with two-byte characters across every 2000-byte
    // boundary a reader might use.
    std::string body = "[\"";
    // Each round adds four bytes ("x" plus a two-byte sequence). Starting from two bytes, the loop
    // stops at 4602, and the closing bracket and quote bring the body to 4604.
    while (body.size() < 4600)
        body += "x\xC3\xA9";
    body += "\"]";
    server_.SetAnswer("GET", "mach-api/long/", {200, body});
    auto thread = MakeThread(server_.Address());
    thread->Get("mach-api/", "long/");
    const ExchangeOutcome outcome = NextOutcome(*thread);
    ASSERT_TRUE(outcome.Succeeded);
    EXPECT_EQ(outcome.Answer, Utf8ToWide(body));
    // A multibyte sequence split between reads would decode to U+FFFD, so its absence shows the
    // body was decoded as one piece.
    EXPECT_EQ(outcome.Answer.find(L'\xFFFD'), std::wstring::npos);
}

TEST_F(CommunicationThreadTest, ReconnectPointsTheNextExchangeAtAnotherServer)
{
    LocalHttpsServer other;
    other.SetDefaultAnswer({200, "[]"});
    server_.SetDefaultAnswer({200, "[]"});
    auto thread = MakeThread(server_.Address());
    // Reconnect swaps address and credentials; the next exchange must go to the other server with
    // the new Authorization.
    ASSERT_TRUE(thread->Reconnect(Utf8ToWide(other.Address()), L"second", L"pw2"));
    thread->Get("mach-api/", "machines/");
    EXPECT_TRUE(NextOutcome(*thread).Succeeded);
    EXPECT_EQ(server_.RequestCount(), 0u);
    ASSERT_EQ(other.RequestCount(), 1u);
    EXPECT_EQ(other.Requests()[0].Header("Authorization"), BasicAuthorization("second", "pw2"));

    // A reconnect that fails leaves no connection: the next exchange fails
    // without reaching any server.
    EXPECT_FALSE(thread->Reconnect(L"", L"x", L"y"));
    thread->Get("mach-api/", "machines/");
    EXPECT_FALSE(NextOutcome(*thread).Succeeded);
    EXPECT_EQ(other.RequestCount(), 1u);
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(CommunicationThreadTest, RequestsAndReconnectsNeverWaitForARunningExchange)
{
    LocalHttpsServer other;
    other.SetDefaultAnswer({200, "[2]"});
    server_.SetAnswer("GET", "mach-api/slow/", CannedAnswer(200, "[1]").After(std::chrono::seconds(4)));
    auto thread = MakeThread(server_.Address());
    thread->Get("mach-api/", "slow/", 1);
    // Waiting until the server has the slow request makes sure the exchange is running when the
    // reconnect and new requests arrive.
    ASSERT_TRUE(server_.WaitForRequests(1, kDeadline));

    // The caller is the main thread: handing over takes no exchange time.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(thread->Reconnect(Utf8ToWide(other.Address()), L"second", L"pw2"));
    thread->Get("mach-api/", "first/", 2);
    thread->Get("mach-api/", "next/", 3);  // replaces the one not yet taken
    // The slow answer takes 4 s, so staying under 2 s shows neither Reconnect nor Get waited for
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // The running exchange ends on its own server; then the waiting request
    // goes to the new one.
    const ExchangeOutcome slow = NextOutcome(*thread);
    EXPECT_EQ(slow.Tag, 1u);
    EXPECT_EQ(slow.Answer, L"[1]");
    const ExchangeOutcome next = NextOutcome(*thread);
    EXPECT_EQ(next.Tag, 3u);
    EXPECT_EQ(next.Answer, L"[2]");
    EXPECT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(RequestLines(other), (std::vector<std::pair<std::string, std::string>>{{"GET", "mach-api/next/"}}));
    EXPECT_EQ(other.Requests()[0].Header("Authorization"), BasicAuthorization("second", "pw2"));
}

TEST_F(CommunicationThreadTest, HangingServerFailsAfterTheReceiveLimit)
{
    server_.SetAnswer("GET", "mach-api/slow/", CannedAnswer(200, "[]").After(std::chrono::seconds(10)));
    auto thread = MakeThread(server_.Address());
    // The server answers after 10 s while the 300 ms limits are far shorter, so the exchange must
    // fail instead of waiting.
    thread->SetTimeouts(HttpTimeouts{std::chrono::seconds(5), std::chrono::milliseconds(300),
                                     std::chrono::milliseconds(300)});
    thread->Get("mach-api/", "slow/");
    EXPECT_FALSE(NextOutcome(*thread).Succeeded);
}

TEST_F(CommunicationThreadTest, StopOnAnIdleThreadEndsItWithoutAnExchange)
{
    auto thread = MakeThread(server_.Address());
    // Stop on an idle worker ends it without posting any result; WaitFor returns once it has
    // ended.
    thread->Stop();
    thread->WaitFor();
    EXPECT_FALSE(thread->Running());
    EXPECT_EQ(server_.RequestCount(), 0u);
    EXPECT_TRUE(window_->Messages().empty());

    // A request to a thread that has ended fails at once instead of waiting
    // for ever.
    thread->Get("mach-api/", "machines/", 9);
    // An ended thread still posts a failed outcome carrying the request's tag, without contacting
    // the server.
    const ExchangeOutcome outcome = NextOutcome(*thread);
    EXPECT_FALSE(outcome.Succeeded);
    EXPECT_EQ(outcome.Tag, 9u);
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(CommunicationThreadTest, DeletingWhileAnExchangeRunsWaitsForItsEnd)
{
    server_.SetAnswer("GET", "mach-api/slow/", CannedAnswer(200, "[]").After(std::chrono::milliseconds(400)));
    auto thread = MakeThread(server_.Address());
    thread->Get("mach-api/", "slow/");
    ASSERT_TRUE(server_.WaitForRequests(1, kDeadline));
    // The exchange is under way before the reset, so the destructor must wait for it to end.
    thread.reset();  // returns only when the exchange has ended
    // The window was released with the thread: the result is never delivered.
    ProcessMessagesFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(window_->Messages().empty());
    // IsWindow reports false once the thread has destroyed the window handed to it.
    EXPECT_FALSE(IsWindow(window_->Handle()));
}

TEST_F(CommunicationThreadTest, NoSecretInAnyLogOrDebugLine)
{
    server_.SetAnswer("POST", "mach-api/visits/", {201, "{}"});
    auto thread = MakeThread(server_.Address());
    thread->Send("mach-api/visits/", "", "POST", "{}");
    NextOutcome(*thread);
    // With the server stopped, the second POST takes the failure path, so its log lines are
    // searched as well.
    server_.Stop();
    thread->Send("mach-api/visits/", "", "POST", "{}");
    NextOutcome(*thread);
    EXPECT_FALSE(output_.AnyLineContains("s3cret-pass"));
    EXPECT_FALSE(output_.AnyLineContains("Authorization"));
    // substr(6) skips the six-character scheme prefix, so the search looks for the encoded
    // credentials alone.
    EXPECT_FALSE(output_.AnyLineContains(BasicAuthorization("gym-user", "s3cret-pass").substr(6)));
}

}  // namespace

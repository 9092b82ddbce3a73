// Reads a message list into the member's mails.
#include "engine/readers/Mailparser.h"

#include <stdexcept>

#include "engine/readers/ReaderSupport.h"

using namespace readers_detail;

namespace {

// All six keys are read through Child, so a missing or unreadable key throws. That throw ends the
// whole ParseMails loop, not just this message.
std::unique_ptr<WebMail> ReadMail(const JsonNode& element)
{
    auto mail = std::make_unique<WebMail>();
    mail->id = JsonInt(Child(element, "id"));
    mail->SetSubject(JsonTextUtf8(Child(element, "subject")));
    mail->SetBody(JsonText(Child(element, "body")));
    mail->SetSenderFullname(JsonTextUtf8(Child(element, "sender_fullname")));
    mail->SetSentAt(JsonTextUtf8(Child(element, "sent_at")));
    mail->SetReadAt(JsonTextUtf8(Child(element, "read_at")));
    return mail;
}

}  // namespace

bool ParseMails(webPerson* current_person, const JsonNode& answer)
{
    try {
        // A message is read before the member is checked. An empty answer therefore succeeds even
        // with no member. The first message read without a member throws and is logged as "Mails
        // unreadable".
        for (std::size_t i = 0; i < ChildCount(answer); ++i) {
            auto mail = ReadMail(ChildAt(answer, i));
            if (!current_person)
                throw std::runtime_error("no member to take the message");
            current_person->mails.push_back(std::move(mail));
        }
        return true;
    } catch (const std::exception& error) {
        LogUnreadable("Mails", error);
        return false;
    } catch (...) {
        LogUnreadable("Mails");
        return false;
    }
}

bool ParseMailsText(webPerson* current_person, std::string_view answer_text)
{
    const auto answer = ParseAnswer("Mails", answer_text);
    return answer && ParseMails(current_person, *answer);
}

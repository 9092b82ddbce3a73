// How log lines and kept records name a member's card and a result: one
// wording, with the card never spelt out in full.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// A member's card number as a log line may show it: its last two
// characters, the others as '*' ("******4d"); control characters masked.
std::string CardForLog(std::string_view card);

// What names one result (UploadStep::What and the lines about a result).
struct ResultName {
    std::string_view Card{};   // as the frame gives it; shown by CardForLog
    std::string_view Machine{};  // the link's id (the machine key)
    std::string_view Port{};     // shown when given
    // The visit activity and visit it is put on, once its member is known.
    struct VisitActivity {
        int Activity = 0;
        int Visit = 0;
    };
    std::optional<VisitActivity> On{};
    // Acknowledged with no member listed: the server is still to name them.
    bool MemberToBeNamed = false;
};

// "card ******4d at machine 0101 (port ttyUSB0), visit activity 7 of visit 9"
// (the port, the visit activity and the last words only when given).
std::string ResultText(const ResultName& result);

// A result's text as a kept record holds it, with every card it names shown
// as CardForLog shows it: a record written by an older program may hold the
// whole card. A text already shown so comes back unchanged.
std::string ResultTextMasked(std::string_view what);

#include "engine/settings_model/LogNames.h"

#include <algorithm>

#include "platform/text/Text.h"

namespace {

constexpr std::string_view kCardWord = "card ";

}  // namespace

std::string CardForLog(std::string_view card)
{
    // A card number is short; a longer text is no card and is not spelt out.
    constexpr std::size_t kLongestShown = 32;
    constexpr std::size_t kShownTail = 2;
    const std::size_t length = std::min(card.size(), kLongestShown);
    if (card.size() <= kShownTail)
        return std::string(card.size(), '*');
    return std::string(length - kShownTail, '*') + ControlsMasked(std::string(card.substr(card.size() - kShownTail)));
}

std::string ResultText(const ResultName& result)
{
    std::string text = std::string(kCardWord) + CardForLog(result.Card) + " at machine " + std::string(result.Machine);
    if (!result.Port.empty())
        text += " (port " + std::string(result.Port) + ")";
    if (result.On)
        text += ", visit activity " + std::to_string(result.On->Activity) + " of visit " + std::to_string(result.On->Visit);
    if (result.MemberToBeNamed)
        text += ", its member to be named by the server";
    return text;
}

std::string ResultTextMasked(std::string_view what)
{
    // Every text of a result starts "card <card> "; the word is looked for
    // anywhere, so that a text of another shape shows no card either.
    std::string shown;
    std::size_t from = 0;
    while (from < what.size()) {
        std::size_t word = what.find(kCardWord, from);
        while (word != std::string_view::npos && word != 0 && what[word - 1] != ' ')
            word = what.find(kCardWord, word + 1);
        if (word == std::string_view::npos)
            break;
        const std::size_t card = word + kCardWord.size();
        const std::size_t end = std::min(what.find(' ', card), what.size());
        shown.append(what.substr(from, card - from));
        shown += CardForLog(what.substr(card, end - card));
        from = end;
    }
    shown.append(what.substr(std::min(from, what.size())));
    return shown;
}

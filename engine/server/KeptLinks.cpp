// Links kept past their port's close, and the engine's end (see the header).
#include "engine/server/KeptLinks.h"

#include <algorithm>
#include <utility>

#include "engine/machine_link/MachineKey.h"
#include "engine/server/Ccommunicationctrl.h"
#include "engine/server/CcommunicationctrlShared.h"
#include "platform/log/Log.h"
#include "platform/messages/Messages.h"
#include "platform/text/Text.h"

namespace {

// A machine link that goes to KeptLinks, instead of being deleted, when its
// controller lets it go.
class KeptLink : public MachineLink {
public:
    // The wrapped link's CommunicationCtrl side is cached and registered as live, so FindLink and
    // RouteResult see it while its port is open; a link of another kind gives nullptr, which
    // AddLive ignores and Take deletes.
    KeptLink(std::unique_ptr<MachineLink> link, KeptLinks& keeper)
        : link_(std::move(link)), server_(dynamic_cast<CommunicationCtrl*>(link_.get())), keeper_(keeper) {
        keeper_.AddLive(server_);
    }
    // The link leaves the live list before Take judges it, so it is never in both the live list
    // and the kept list at once.
    ~KeptLink() override {
        keeper_.RemoveLive(server_);
        keeper_.Take(std::move(link_), server_);
    }
    KeptLink(const KeptLink&) = delete;
    KeptLink& operator=(const KeptLink&) = delete;

    // Every call goes unchanged to the wrapped link; only what happens at destruction differs.
    void LoginByCard(const std::string& card, const MachineFrame& loginFrame, const std::string& machineType,
                     std::string& reply) override {
        link_->LoginByCard(card, loginFrame, machineType, reply);
    }
    bool UploadResult(const MachineFrame& resultFrame) override { return link_->UploadResult(resultFrame); }
    std::string PopMachineReply() override { return link_->PopMachineReply(); }
    LPARAM LinkIdNumber() const override { return link_->LinkIdNumber(); }
    void SetOwnerWindow(WindowHandle window) override { link_->SetOwnerWindow(window); }
    bool HasWorkPending() const override { return link_->HasWorkPending(); }

private:
    std::unique_ptr<MachineLink> link_;
    // Null when the wrapped link is no CommunicationCtrl. keeper_ is used in the destructor, so
    // the KeptLinks must outlive every KeptLink.
    CommunicationCtrl* server_;
    KeptLinks& keeper_;
};

}  // namespace

// --------------------------------------------------------------- KeptLinks

namespace {

// For example, a link with three persons gives "3 listed member(s)".
std::string ListedMembers(const CommunicationCtrl& server) {
    return std::to_string(server.PersonCount()) + " listed member(s)";
}

std::string MachineOf(const CommunicationCtrl& server) {
    return "machine " + WideToUtf8(server.Id()) + " (port " + server.PortName() + ")";
}

}  // namespace

// Without a clock, steady_clock::now is used; KeptAt and the MemberOnlyLimit check both read this
// clock.
KeptLinks::KeptLinks(KeptLinkBounds bounds, SteadyNow now)
    : bounds_(bounds), now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })) {}

KeptLinks::~KeptLinks() { ReleaseAll(); }

// Finished means nothing is left to send: uploads settled and no request pending. Done also needs
// no listed members. An entry with no CommunicationCtrl counts as both.
bool KeptLinks::Finished(const Kept& kept) {
    return kept.Server == nullptr || (kept.Server->UploadsSettled() && !kept.Server->RequestPending());
}

bool KeptLinks::Done(const Kept& kept) {
    return Finished(kept) && (kept.Server == nullptr || kept.Server->PersonCount() == 0);
}

// A link that holds no results but still lists members; only these are released for room or after
// MemberOnlyLimit.
bool KeptLinks::MemberOnly(const Kept& kept) {
    return kept.Server != nullptr && kept.Server->PendingUploadCount() == 0 && kept.Server->PersonCount() > 0;
}

void KeptLinks::Take(std::unique_ptr<MachineLink> link, CommunicationCtrl* server) {
    if (!link) {
        return;
    }
    // A link with neither pending results nor listed members, or with no CommunicationCtrl to ask,
    // is deleted here and never kept.
    if (server == nullptr || (server->PendingUploadCount() == 0 && server->PersonCount() == 0)) {
        link.reset();
        return;
    }
    // Its controller's window is gone.
    link->SetOwnerWindow(NullWindow);
    if (server->PendingUploadCount() > 0) {
        LogInfo("Port " + server->PortName() + " closed: the server link of machine " + WideToUtf8(server->Id()) +
                " stays until its " + std::to_string(server->PendingUploadCount()) + " result(s) are delivered");
    } else {
        LogInfo("Port " + server->PortName() + " closed: the server link of machine " + WideToUtf8(server->Id()) +
                " stays for its " + ListedMembers(*server) + " until their results come");
    }
    Hold(std::move(link), server);
}

void KeptLinks::Hold(std::unique_ptr<MachineLink> link, CommunicationCtrl* server, bool recovering) {
    // Appended at the end, so the list stays in the order links were kept; KeptAt starts the
    // MemberOnlyLimit clock, and RecoveringCount counts the entries flagged recovering.
    links_.push_back(Kept{std::move(link), server, now_(), recovering});
    std::vector<Kept> released;
    // A link that MakeRoom drops is deleted when released goes out of scope, after links_ is
    // settled.
    MakeRoom(released);
}

void KeptLinks::MakeRoom(std::vector<Kept>& released) {
    // Drops member-only links, first kept first, until the count fits MaxLinks. When none is left
    // to drop, the list stays above the bound: with MaxLinks 4 and five links that all hold
    // results, nothing is released.
    while (links_.size() > bounds_.MaxLinks) {
        // Kept first is kept longest.
        const auto oldest = std::find_if(links_.begin(), links_.end(), MemberOnly);
        if (oldest == links_.end()) {
            return;  // only links with results: never dropped for room
        }
        LogWarning("Kept server links full (" + std::to_string(bounds_.MaxLinks) + "): the server link of " +
                   MachineOf(*oldest->Server) + ", kept longest, is released; its " + ListedMembers(*oldest->Server) +
                   " go");
        released.push_back(std::move(*oldest));
        links_.erase(oldest);
    }
}

std::size_t KeptLinks::RecoveringCount() const {
    return static_cast<std::size_t>(
        std::count_if(links_.begin(), links_.end(), [](const Kept& kept) { return kept.Recovering; }));
}

namespace {

bool IsLinkOf(const CommunicationCtrl* server, const std::wstring& id, const PortIdentity& port) {
    return server != nullptr && server->Id() == id && SamePort(server->PortOf(), port);
}

// A link of the machine that may have served this port: the port's own, or
// one kept under its name from another USB socket (the adapter may have
// moved), never one of another port of the same interface.
bool MayBeLinkOf(const CommunicationCtrl* server, const std::wstring& id, const PortIdentity& port) {
    return server != nullptr && server->Id() == id && MayBeSamePort(server->PortOf(), port);
}

// An empty card lists nobody, so a lookup without a card matches by machine and port alone.
bool ListsCard(const CommunicationCtrl& server, const std::string& card) {
    return !card.empty() && server.ListsCard(card);
}

}  // namespace

// Open links are searched before kept ones; both need the exact id and the same port.
CommunicationCtrl* KeptLinks::FindLink(const std::wstring& id, const PortIdentity& port) const {
    const auto live = std::find_if(live_.begin(), live_.end(),
                                   [&](const CommunicationCtrl* server) { return IsLinkOf(server, id, port); });
    if (live != live_.end()) {
        return *live;
    }
    const auto kept =
        std::find_if(links_.begin(), links_.end(), [&](const Kept& held) { return IsLinkOf(held.Server, id, port); });
    return kept == links_.end() ? nullptr : kept->Server;
}

void KeptLinks::AddLive(CommunicationCtrl* server) {
    if (server != nullptr) {
        live_.push_back(server);
    }
}

// Only the first match is removed; a pointer not in the list is ignored.
void KeptLinks::RemoveLive(CommunicationCtrl* server) {
    const auto found = std::find(live_.begin(), live_.end(), server);
    if (found != live_.end()) {
        live_.erase(found);
    }
}

// Among the kept links of this machine on this or a possibly-same port, the first on the same port
// that lists the card wins at once. Otherwise the first that lists the card wins, even from
// another socket, else the first on the same port, else end(). For example, with A on another
// socket listing the card and B on this port not listing it, A is chosen, since the member's
// results belong there.
std::vector<KeptLinks::Kept>::const_iterator KeptLinks::Choose(const std::wstring& id, const PortIdentity& port,
                                                              const std::string& card) const {
    auto ofPort = links_.end();
    auto listing = links_.end();
    for (auto it = links_.begin(); it != links_.end(); ++it) {
        if (!MayBeLinkOf(it->Server, id, port)) {
            continue;
        }
        const bool samePort = SamePort(it->Server->PortOf(), port);
        const bool lists = ListsCard(*it->Server, card);
        if (samePort && lists) {
            return it;
        }
        if (lists && listing == links_.end()) {
            listing = it;
        }
        if (samePort && ofPort == links_.end()) {
            ofPort = it;
        }
    }
    return listing != links_.end() ? listing : ofPort;
}

CommunicationCtrl* KeptLinks::FindKept(const std::wstring& id, const PortIdentity& port,
                                       const std::string& card) const {
    const auto chosen = Choose(id, port, card);
    return chosen == links_.end() ? nullptr : chosen->Server;
}

// Returns the link to deliver through and whether it lists the member. The order is: the link the
// result came to, the machine's own link of this port, then a kept link and then a live link whose
// member logged in at this port. The fallback, from else own, may be null.
ResultRoute KeptLinks::RouteResult(const std::wstring& id, const PortIdentity& port, const std::string& card,
                                   CommunicationCtrl* from) const {
    if (from != nullptr && ListsCard(*from, card)) {
        return {from, true};
    }
    CommunicationCtrl* own = FindLink(id, port);
    if (own != nullptr && ListsCard(*own, card)) {
        return {own, true};
    }
    // Another link of the machine whose member logged in at a port that may
    // have been this one (adapters that swapped sockets: the login took the
    // link of the socket's other adapter), kept first.
    const auto lists = [&](const CommunicationCtrl* server) {
        return server != nullptr && server->Id() == id && server->ListsCardLoggedAt(card, port);
    };
    const auto kept = std::find_if(links_.begin(), links_.end(), [&](const Kept& held) { return lists(held.Server); });
    if (kept != links_.end()) {
        return {kept->Server, true};
    }
    const auto live = std::find_if(live_.begin(), live_.end(), lists);
    if (live != live_.end()) {
        return {*live, true};
    }
    // No link knows the member: the link the result came to, else the
    // machine's link of this port, looks them up on the server.
    return {from != nullptr ? from : own, false};
}

// Returns the id of a kept link with another id that SameMachineAddress matches to this one, on
// the same port and still with work pending; empty when there is none.
std::wstring KeptLinks::AddressHolder(const std::wstring& id, const PortIdentity& port) const {
    for (const Kept& kept : links_) {
        const CommunicationCtrl* server = kept.Server;
        if (server != nullptr && server->Id() != id && SameMachineAddress(WideToUtf8(server->Id()), WideToUtf8(id)) &&
            SamePort(server->PortOf(), port) && server->HasWorkPending()) {
            return server->Id();
        }
    }
    return {};
}

// Makes the same choice as FindKept, takes the link out of the list, and moves it to the new port;
// the log notes the earlier port when its name differs.
std::unique_ptr<MachineLink> KeptLinks::TakeBack(const std::wstring& id, const PortIdentity& port,
                                                 const std::string& card) {
    const auto chosen = Choose(id, port, card);
    if (chosen == links_.end()) {
        return nullptr;
    }
    // Choose gives a const_iterator; its offset gives the mutable iterator that erase and the move
    // need.
    const auto found = links_.begin() + (chosen - links_.cbegin());
    CommunicationCtrl& server = *found->Server;
    const std::string before = server.PortName();
    LogInfo("Port " + port.Name + ": the kept server link of machine " + WideToUtf8(id) + " is used again (" +
            std::to_string(server.PendingUploadCount()) + " result(s), " + ListedMembers(server) + ")" +
            (before == port.Name ? std::string() : ", it served this machine on port " + before));
    // Set before handing the link back, so its later results carry the port it now serves.
    server.SetPort(port);
    std::unique_ptr<MachineLink> link = std::move(found->Link);
    links_.erase(found);
    return link;
}

void KeptLinks::ReleaseFinished() {
    const auto now = now_();
    std::vector<Kept> released;
    for (auto it = links_.begin(); it != links_.end();) {
        // For example, with a 30-minute limit, a finished link kept 31 minutes with two members
        // and no results is released with a warning. A Done link is released without one.
        const bool expired = Finished(*it) && MemberOnly(*it) && now - it->KeptAt > bounds_.MemberOnlyLimit;
        if (expired) {
            LogWarning("Kept server link of " + MachineOf(*it->Server) + " released after " +
                       std::to_string(std::chrono::duration_cast<std::chrono::minutes>(now - it->KeptAt).count()) +
                       " min without their results: its " + ListedMembers(*it->Server) + " go");
        }
        if (expired || Done(*it)) {
            released.push_back(std::move(*it));
            it = links_.erase(it);
        } else {
            ++it;
        }
    }
    // Trimming to MaxLinks happens after the expired and done links are gone, so fewer member-only
    // links are dropped for room.
    MakeRoom(released);
    // Deleted outside the list: a link's destructor waits for its thread.
    released.clear();
}

bool KeptLinks::AllFinished() const {
    return std::all_of(links_.begin(), links_.end(), [](const Kept& kept) { return Finished(kept); });
}

// Every kept link is first told RetryUploadsNow. Returns true at once when all have already
// finished; otherwise it pumps messages until all finish or the deadline passes, returning
// ProcessMessagesUntil's result. Only Finished is asked, so listed members do not hold up the
// stop.
bool KeptLinks::DeliverBefore(std::chrono::steady_clock::time_point deadline) {
    for (const Kept& kept : links_) {
        if (kept.Server != nullptr) {
            kept.Server->RetryUploadsNow();
        }
    }
    if (AllFinished()) {
        return true;
    }
    LogInfo("Stopping: waiting for " + std::to_string(links_.size()) + " server link(s) to deliver their results");
    return ProcessMessagesUntil([this] { return AllFinished(); }, deadline);
}

void KeptLinks::ReleaseAll() {
    // The links are moved out first, so links_ is already empty while their destructors run and
    // wait.
    std::vector<Kept> ending = std::move(links_);
    links_.clear();
    ending.clear();
}

// ------------------------------------------------------ KeepingLinkFactory

std::unique_ptr<MachineLink> KeepingLinkFactory::MakeLink(const std::wstring& id, const std::string& portName,
                                                          WindowHandle ownerWindow) {
    // Made by port name alone, with no PortIdentity set, yet wrapped so it still goes to the
    // keeper when released.
    std::unique_ptr<MachineLink> link = makeLinks_.MakeLink(id, portName, ownerWindow);
    if (!link) {
        return nullptr;
    }
    return std::make_unique<KeptLink>(std::move(link), keeper_);
}

std::unique_ptr<MachineLink> KeepingLinkFactory::MakeMachineLink(const std::wstring& id, const PortIdentity& port,
                                                                 const std::string& card, WindowHandle ownerWindow) {
    // A kept link of this machine, port or card comes first, so its pending results and listed
    // members carry over to the new controller.
    if (std::unique_ptr<MachineLink> kept = TakeKeptLink(id, port, card, ownerWindow)) {
        return kept;
    }
    std::unique_ptr<MachineLink> link = makeLinks_.MakeLink(id, port.Name, ownerWindow);
    if (!link) {
        return nullptr;
    }
    // Its results carry the port's USB interface and place.
    if (auto* server = dynamic_cast<CommunicationCtrl*>(link.get())) {
        server->SetPort(port);
    }
    return std::make_unique<KeptLink>(std::move(link), keeper_);
}

std::unique_ptr<MachineLink> KeepingLinkFactory::TakeKeptLink(const std::wstring& id, const PortIdentity& port,
                                                              const std::string& card, WindowHandle ownerWindow) {
    std::unique_ptr<MachineLink> link = keeper_.TakeBack(id, port, card);
    if (!link) {
        return nullptr;
    }
    // Take set the owner window to NullWindow, so the new controller's window is given back here.
    link->SetOwnerWindow(ownerWindow);
    // Back to the kept links when this controller lets it go.
    return std::make_unique<KeptLink>(std::move(link), keeper_);
}

// Looks without taking: the link stays in the kept list.
MachineLink* KeepingLinkFactory::KeptLinkFor(const std::wstring& id, const PortIdentity& port,
                                             const std::string& card) {
    return keeper_.FindKept(id, port, card);
}

MachineLink* KeepingLinkFactory::ResultLink(const std::wstring& id, const PortIdentity& port,
                                            const std::string& card) {
    // A routed link is used even when it does not list the member. RouteResult gets no link the
    // result came to, so a link is made only when the machine has no link of this port at all.
    if (CommunicationCtrl* routed = keeper_.RouteResult(id, port, card).Link) {
        return routed;
    }
    // A link of its own, kept until the member is found and the result
    // delivered, or the server said it cannot take it.
    std::unique_ptr<MachineLink> made = makeLinks_.MakeLink(id, port.Name, NullWindow);
    // A made link that is no CommunicationCtrl is deleted as `made` leaves scope, and null is
    // returned.
    auto* server = dynamic_cast<CommunicationCtrl*>(made.get());
    if (server == nullptr) {
        return nullptr;
    }
    server->SetPort(port);
    LogInfo("Port " + port.Name + ": a server link of machine " + WideToUtf8(id) +
            " is made for a result whose member no link lists");
    // Held unwrapped, so the returned pointer is owned by the keeper and stays valid only until
    // the keeper releases it.
    keeper_.Hold(std::move(made), server);
    return server;
}

std::wstring KeepingLinkFactory::KeptAddressHolder(const std::wstring& id, const PortIdentity& port) const {
    return keeper_.AddressHolder(id, port);
}

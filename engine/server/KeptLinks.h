// Results must not go down with their port, in either front end. When a
// port closes (its device pulled out, the program ending), the results its
// port thread has acknowledged but not yet handed over still go to their
// machine's link (the port controller hands them over as it is deleted),
// and a machine's link that holds results the server has not taken yet is
// kept, running, until they are delivered. A link that lists a member at
// its machine (the login reply went out, the result is still to come) is
// kept too, for a bounded time: when the port comes back, its new controller
// takes the machine's kept link back, so the member's result still has the
// link that knows the member. The port is known by the USB interface its
// adapter gives it and its place on that interface, else by its name
// (SamePort): an adapter back in its socket under other names takes its
// links back, each port its own, and moves them to the new names; a kept
// link that lists the member's card goes first, also one kept under the
// port's name from another socket (the adapter moved), never one of another
// port of the same interface. While
// a kept link of the port lists a member or holds a result, its machine's
// address stays its own: a machine of another type there is not answered.
// Where a result goes is decided here alone (RouteResult), for the port
// controllers, the links and the results an earlier run left.
// At the program's end every such
// link tries its waiting results once more at once (the server may be back),
// with no retry pause, and those links and the equipment events still queued
// get until a deadline; a result still not delivered then stays kept on disk
// for the next start (ResultSpool.h), an event not sent is counted.
//
// Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/machine_link/MachineLink.h"

class CommunicationCtrl;

// How long a link whose port closed is kept for its listed members alone: far
// longer than any exercise (a session on a machine ends within two hours), so
// a member's result after a port glitch always finds it, yet a member who
// never sends a result (the machine switched off) does not hold a link, its
// thread and its window for the program's life.
inline constexpr std::chrono::hours KEPT_MEMBER_LINK_LIMIT{4};
// The most kept links: all machine links of one port (one per address) fit,
// each kept link holds a thread. When full, the member-only link kept longest
// goes; a link with results is never dropped for room.
inline constexpr std::size_t MAX_KEPT_LINKS = 256;

// The bounds of the links kept for their members (tests shorten them).
struct KeptLinkBounds {
    std::chrono::steady_clock::duration MemberOnlyLimit = KEPT_MEMBER_LINK_LIMIT;
    std::size_t MaxLinks = MAX_KEPT_LINKS;
};

// Where a result goes (KeptLinks::RouteResult).
struct ResultRoute {
    CommunicationCtrl* Link = nullptr;
    bool ListsMember = false;
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The machine links of closed ports that still have results to deliver or
// members listed.
class KeptLinks {
public:
    explicit KeptLinks(KeptLinkBounds bounds = {}, SteadyNow now = {});
    // Waits for the kept links' exchanges to end (their destructors do).
    ~KeptLinks();
    KeptLinks(const KeptLinks&) = delete;
    KeptLinks& operator=(const KeptLinks&) = delete;

    // Takes a link whose port has closed: kept when `server` still holds
    // results not taken by the server or lists a member, else deleted now.
    // It posts to no window while kept.
    void Take(std::unique_ptr<MachineLink> link, CommunicationCtrl* server);
    // Keeps a link as it is: one that Take found worth keeping, or one made
    // to send results an earlier run left (`recovering`: counted by
    // RecoveringCount until a port takes it back or it is released).
    void Hold(std::unique_ptr<MachineLink> link, CommunicationCtrl* server, bool recovering = false);
    // The kept link of this machine (its MachineKey) for this port, taken
    // out of the kept links for a new controller of the port, and moved to
    // the port's name; none: nullptr. Its results keep their order and their
    // records on disk. Of the machine's kept links of the port, or with its
    // name from another USB interface, the one of the port (SamePort) that
    // lists `card`, else one that lists it, else the one of the port.
    std::unique_ptr<MachineLink> TakeBack(const std::wstring& id, const PortIdentity& port,
                                          const std::string& card = {});
    // The link TakeBack would give, left kept.
    CommunicationCtrl* FindKept(const std::wstring& id, const PortIdentity& port, const std::string& card) const;
    // Where a result of this machine (its MachineKey), port and card goes:
    // the link that lists its member, which is `from` (the link it came
    // to), the machine's link of this port (live, else kept), a kept link of
    // the machine whose member logged in at a port that may have been this
    // one (MayBeSamePort), else such a link of another open port; with
    // ListsMember false where none lists the member: `from`, else the
    // machine's link of this port, which finds the member on the server
    // (nullptr when there is neither). The one rule for the port
    // controllers, the links and the results an earlier run left.
    ResultRoute RouteResult(const std::wstring& id, const PortIdentity& port, const std::string& card,
                            CommunicationCtrl* from = nullptr) const;
    // The id of a kept link of the port at the address of `id` (its last two
    // hex digits), of another machine, that still has work; "" when none.
    std::wstring AddressHolder(const std::wstring& id, const PortIdentity& port) const;
    // Deletes the kept links that have delivered everything and list no
    // member, or list members only and were kept longer than the limit, and
    // makes room down to the most kept links (each release of a listed
    // member is logged).
    void ReleaseFinished();
    // At a stop: every kept link tries the results that wait out a retry
    // pause now, then the links get until the deadline to deliver them,
    // while the main loop runs; a link whose try fails stops there. True
    // when all have ended in time.
    bool DeliverBefore(std::chrono::steady_clock::time_point deadline);
    // True when no kept link has a result left to try or an exchange.
    bool AllFinished() const;
    // Deletes every kept link (a link logs the results it drops).
    void ReleaseAll();
    std::size_t Count() const { return links_.size(); }
    // Kept links made for results an earlier run left, not yet taken back.
    std::size_t RecoveringCount() const;

    // The one link of this machine (its MachineKey) and port: an open port's
    // (live), else a kept one; nullptr when there is none. A result of that
    // machine and port goes there, so that no second link for them hides the
    // one that lists its member.
    CommunicationCtrl* FindLink(const std::wstring& id, const PortIdentity& port) const;
    // The links of open ports, as their controllers hold them (KeepingLinkFactory's).
    void AddLive(CommunicationCtrl* server);
    void RemoveLive(CommunicationCtrl* server);

private:
    struct Kept {
        std::unique_ptr<MachineLink> Link;
        CommunicationCtrl* Server = nullptr;  // the same object as Link
        std::chrono::steady_clock::time_point KeptAt;
        bool Recovering = false;
    };
    // Nothing left to deliver (members listed do not count).
    static bool Finished(const Kept& kept);
    // Nothing left to deliver, and no member listed.
    static bool Done(const Kept& kept);
    // No result left, members listed: kept only for them, within the bounds.
    static bool MemberOnly(const Kept& kept);
    // Releases member-only links, kept longest first, while more than the
    // most are kept; moves them to `released`.
    void MakeRoom(std::vector<Kept>& released);
    // The kept link FindKept names; end() when none.
    std::vector<Kept>::const_iterator Choose(const std::wstring& id, const PortIdentity& port,
                                             const std::string& card) const;

    KeptLinkBounds bounds_;
    SteadyNow now_;
    // Kept first, first.
    std::vector<Kept> links_;
    // The links of open ports (not owned).
    std::vector<CommunicationCtrl*> live_;
};

// Makes the machine links of the port controllers with the server link's own
// factory, and hands each one to KeptLinks when its controller deletes it.
class KeepingLinkFactory : public MachineLinkFactory {
public:
    KeepingLinkFactory(MachineLinkFactory& makeLinks, KeptLinks& keeper) : makeLinks_(makeLinks), keeper_(keeper) {}

    // A new link, kept when its controller lets it go.
    std::unique_ptr<MachineLink> MakeLink(const std::wstring& id, const std::string& portName,
                                          WindowHandle ownerWindow) override;
    // The machine's kept link of this port when there is one, else a new one.
    std::unique_ptr<MachineLink> MakeMachineLink(const std::wstring& id, const PortIdentity& port,
                                                 const std::string& card, WindowHandle ownerWindow) override;
    std::unique_ptr<MachineLink> TakeKeptLink(const std::wstring& id, const PortIdentity& port,
                                              const std::string& card, WindowHandle ownerWindow) override;
    MachineLink* KeptLinkFor(const std::wstring& id, const PortIdentity& port, const std::string& card) override;
    // The routed link (KeptLinks::RouteResult), else a new link, kept, that
    // finds the member on the server.
    MachineLink* ResultLink(const std::wstring& id, const PortIdentity& port, const std::string& card) override;
    std::wstring KeptAddressHolder(const std::wstring& id, const PortIdentity& port) const override;
    // Port thread: the making factory's (it touches nothing kept here).
    bool KeepAcknowledged(MachineFrame& frame, const PortIdentity& port) override {
        return makeLinks_.KeepAcknowledged(frame, port);
    }
    void LoginAccepted(const MachineFrame& login, const PortIdentity& port) override {
        makeLinks_.LoginAccepted(login, port);
    }
    void PortOpened() override { makeLinks_.PortOpened(); }

private:
    MachineLinkFactory& makeLinks_;
    KeptLinks& keeper_;
};

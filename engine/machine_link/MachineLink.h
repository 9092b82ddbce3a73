// What a port controller needs of a server link, and how it gets one.
//
// The port controller hands every card login and every result frame of a
// machine to that machine's server link and sends back the replies the link
// queues. It sees the link only through this interface, so the real link
// (CommunicationCtrl, adapted in the front ends' wiring) and a scripted one
// in the tests are interchangeable.
//
// Every call is made on the main thread. A link posts WM_COMM_RESULT to the
// owner window it was made with: wParam a result code (COMM_REPLY_QUEUED,
// COMM_ERROR_REPLY_QUEUED, ...), lParam its LinkIdNumber(). Deleting a link
// releases that window.
#pragma once

#include <memory>
#include <string>

#include "engine/machine_link/PortIdentity.h"
#include "engine/machine_link/Serialdataparser.h"
#include "platform/messages/Messages.h"

class MachineLink {
public:
    virtual ~MachineLink() = default;

    // A card login at the link's machine. `card` is the card number, lower
    // case; `loginFrame` the frame as received with the protocol version it
    // was read under; `machineType` its two characters. When the link can
    // answer at once (the same card with the same frame shortly after the
    // member was read) `reply` receives that reply frame; otherwise it is
    // left empty and the reply, when one comes, is queued and announced with
    // WM_COMM_RESULT.
    virtual void LoginByCard(const std::string& card, const MachineFrame& loginFrame,
                             const std::string& machineType, std::string& reply) = 0;

    // A result frame of the link's machine, already acknowledged to it.
    // False when the link could not take it (a frame its decoding cannot
    // read); the controller logs that.
    virtual bool UploadResult(const MachineFrame& resultFrame) = 0;

    // The oldest reply frame the link has queued, removed from its queue;
    // "" when none waits.
    virtual std::string PopMachineReply() = 0;

    // The link's id read as a hexadecimal number: the lParam of its posts.
    virtual LPARAM LinkIdNumber() const = 0;

    // The window the link posts to and releases when it is deleted;
    // NullWindow: it posts nothing more and releases nothing.
    virtual void SetOwnerWindow(WindowHandle window) = 0;

    // True while deleting the link would lose something: a member listed at
    // the machine (the login reply went out, the result is still to come), a
    // result not yet delivered, an exchange under way, a login waiting for
    // one, or a reply not yet handed out. The controller never closes such a
    // link before its port.
    virtual bool HasWorkPending() const = 0;
};

class MachineLinkFactory {
public:
    virtual ~MachineLinkFactory() = default;

    // A new link with this id ("FFFF" for a port's idle link, else the
    // machine's MachineKey), for this port, posting to `ownerWindow`.
    virtual std::unique_ptr<MachineLink> MakeLink(const std::wstring& id, const std::string& portName,
                                                  WindowHandle ownerWindow) = 0;

    // The link for a machine's first login on this port (`card`, lower
    // case): the machine's kept link of the port (TakeKeptLink) when there
    // is one, else a new link, which knows the port's USB interface and place.
    virtual std::unique_ptr<MachineLink> MakeMachineLink(const std::wstring& id, const PortIdentity& port,
                                                         const std::string& /*card*/, WindowHandle ownerWindow) {
        return MakeLink(id, port.Name, ownerWindow);
    }

    // The link an earlier controller had for this machine on this port (by
    // its USB interface and place, or its name), kept since that controller went (it
    // may list the member whose result comes now), posting to `ownerWindow`
    // from now on; nullptr when none is kept. Of several, the one that lists
    // `card` ("" for none) goes first.
    virtual std::unique_ptr<MachineLink> TakeKeptLink(const std::wstring& /*id*/, const PortIdentity& /*port*/,
                                                      const std::string& /*card*/, WindowHandle /*ownerWindow*/) {
        return nullptr;
    }

    // The link TakeKeptLink would give, left where it is and posting
    // nowhere: for a result of a machine whose address another machine
    // holds on the port now. nullptr when none is kept.
    virtual MachineLink* KeptLinkFor(const std::wstring& /*id*/, const PortIdentity& /*port*/,
                                     const std::string& /*card*/) {
        return nullptr;
    }

    // Where a result of this machine goes when the port has no link of the
    // machine to take it (another machine holds its address here, or none
    // was ever made): the link that lists the member of `card`, else one
    // that finds the member on the server; it stays where it is, posting
    // nowhere. nullptr when none can be had.
    virtual MachineLink* ResultLink(const std::wstring& id, const PortIdentity& port, const std::string& card) {
        return KeptLinkFor(id, port, card);
    }

    // Called on the port's thread as a result frame is acknowledged: the
    // frame kept on disk as it came (`frame.kept_record` and its stamps set)
    // before the main thread gets to it, so that a power cut while the main
    // thread is busy loses nothing. Never waits on the disk; nothing when no
    // results are kept. False when the machine sent this very result before
    // and it was acknowledged then (the machine missed that acknowledgement):
    // the copy is taken nowhere (logged here).
    virtual bool KeepAcknowledged(MachineFrame& /*frame*/, const PortIdentity& /*port*/) { return true; }

    // The port has opened, before its thread reads a frame (main thread):
    // the copies it judges may wait for a read of what was acknowledged
    // elsewhere (a hand-over under way).
    virtual void PortOpened() {}

    // Called on the port's thread as a login frame is accepted: a new
    // exercise begins at that machine, which sends no earlier result again,
    // so the results it was acknowledged before count as copies no more.
    virtual void LoginAccepted(const MachineFrame& /*login*/, const PortIdentity& /*port*/) {}

    // A kept link of this port, of another machine at the address of `id`
    // (its last two hex digits), that still has work (a listed member, a
    // result): its id, and the address is not free for `id`; "" when none.
    virtual std::wstring KeptAddressHolder(const std::wstring& /*id*/, const PortIdentity& /*port*/) const {
        return {};
    }
};

// Whether a server answers again: a link that holds results after a failed
// try waits here for the next answer of their server to any request (a login
// step, a visit close, an equipment event, another link's upload), and is
// then woken once, so that its held results are tried at once rather than
// at the end of their pauses. Servers are known by their address as the
// settings give it. Safe from any thread; the wake-ups are posts to the
// links' windows, handled on the main thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/messages/Messages.h"

// Posted to a waiting link's window when its server answered.
inline constexpr unsigned WM_COMM_SERVER_ANSWERS = WM_APP + 603;

namespace server_answers {

// An exchange with the server at `address` was answered with a 2xx status:
// each link waiting for it is woken once, and waits no longer.
void Answered(const std::string& address);
// The link of `window` holds results for the server at `address` until it
// answers again; its wake-up carries `which` (the link's name for that
// server) as its wParam.
void Wait(const std::string& address, WindowHandle window, WPARAM which);
// The link of `window` goes: it waits for no server any more.
void StopWaiting(WindowHandle window);
// Links waiting (for the tests' eyes).
std::size_t WaitingCount();

}  // namespace server_answers

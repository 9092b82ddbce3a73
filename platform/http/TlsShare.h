// What the HTTPS connections of one process share, so that a new connection
// (a machine's first login opens one) costs about what a kept one does:
// - the trusted authorities, read and parsed once per CA setting and not
//   again for every TLS connection (the system store is some 150
//   certificates, tens of ms to parse);
// - libcurl's share of TLS sessions and DNS answers, so that a further
//   connection to a server resumes its TLS session instead of a full
//   handshake.
// Kept apart per CA setting: a session verified under one set of
// authorities is never resumed by a connection that trusts another set.
// The connections themselves are not shared: libcurl (7.88) does not
// support one connection pool used by threads that run at once, and each
// HttpConnection keeps its own easy handle.
// Internal to platform/http; thread-safe.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace tls_share {

class Trust;

// The shared state of connections that trust `caFile` ("" = the system
// store: libcurl's built-in CA bundle and folder). Made on first use, which
// may take tens of ms (call it on the thread of the exchange, never the main
// thread); made afresh when the file has been changed or replaced since.
// Null when the authorities cannot be read: `file` then names the file
// tried and `why` says what went wrong.
std::shared_ptr<const Trust> TrustFor(const std::string& caFile, std::string& file, std::string& why);

// Points an easy handle at `trust`: the handle's TLS connections check
// certificates against its authorities and keep their sessions in its
// share. Needed again after every curl_easy_reset. The handle must be
// cleaned up, or pointed at another trust, before `trust` is released.
// False when libcurl refuses (a TLS backend other than OpenSSL).
bool Apply(CURL* handle, const Trust& trust);

}  // namespace tls_share

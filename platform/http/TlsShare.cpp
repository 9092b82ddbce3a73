// Shared TLS state on libcurl's share interface and OpenSSL's certificate
// store; see TlsShare.h. libcurl is built on OpenSSL here, so the store
// handed to each new TLS context is one OpenSSL can use.
#include "platform/http/TlsShare.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace tls_share {

namespace {

// What tells a CA file's content apart from the one read before: a file
// edited in place changes size or time, one renamed into place its inode.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

// libcurl's built-in CA bundle and folder: what it trusts when no file is
// named (either may be empty).
struct SystemStore {
    std::string file;
    std::string folder;
};

const SystemStore& BuiltInStore() {
    static const SystemStore store = [] {
        SystemStore found;
        if (CURL* probe = curl_easy_init()) {
            char* file = nullptr;
            char* folder = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) {
                found.file = file;
            }
            if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr) {
                found.folder = folder;
            }
            curl_easy_cleanup(probe);
        }
        return found;
    }();
    return store;
}

// The last OpenSSL error as text; the thread's error queue is left empty,
// so that libcurl never reads it as its own.
std::string OpenSslErrorText(const char* fallback) {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? std::string(fallback) + " (" + reason + ")" : std::string(fallback);
}

}  // namespace

class Trust {
public:
    Trust() = default;
    Trust(const Trust&) = delete;
    Trust& operator=(const Trust&) = delete;
    ~Trust() {
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
        X509_STORE_free(store);
    }

    FileStamp stamp;
    X509_STORE* store = nullptr;
    // Null when libcurl could not make one: connections then go unshared.
    CURLSH* share = nullptr;
    // One lock per kind of shared data, as libcurl asks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

std::mutex& LockFor(curl_lock_data data, void* trust) {
    auto& locks = static_cast<Trust*>(trust)->locks;
    const auto index = static_cast<std::size_t>(data);
    return locks[index < locks.size() ? index : 0];
}

// libcurl pairs every lock call with an unlock call of its own, so no guard
// object can span the two.
void LockData(CURL*, curl_lock_data data, curl_lock_access, void* trust) { LockFor(data, trust).lock(); }
void UnlockData(CURL*, curl_lock_data data, void* trust) { LockFor(data, trust).unlock(); }

CURLSH* MakeShare(Trust& trust) {
    CURLSH* share = curl_share_init();
    if (share == nullptr) {
        return nullptr;
    }
    const bool made = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockData) == CURLSHE_OK &&
                      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockData) == CURLSHE_OK &&
                      curl_share_setopt(share, CURLSHOPT_USERDATA, &trust) == CURLSHE_OK &&
                      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
                      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!made) {
        curl_share_cleanup(share);
        return nullptr;
    }
    return share;
}

// The store as libcurl would build it for one connection: the file, the
// folder (looked into as certificates are needed), trusted certificates
// tried first in a chain, and an intermediate that is trusted enough to end one.
X509_STORE* ReadStore(const std::string& file, const std::string& folder, std::string& why) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        why = OpenSslErrorText("no memory for a certificate store");
        return nullptr;
    }
    if (!file.empty() && X509_STORE_load_file(store, file.c_str()) != 1) {
        why = OpenSslErrorText("no certificate could be read from it");
        X509_STORE_free(store);
        return nullptr;
    }
    if (!folder.empty() && X509_STORE_load_path(store, folder.c_str()) != 1) {
        why = OpenSslErrorText(("the certificate folder \"" + folder + "\" cannot be used").c_str());
        X509_STORE_free(store);
        return nullptr;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

CURLcode InstallStore(CURL*, void* sslContext, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

struct Registry {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<const Trust>> byCaFile;
};

Registry& TheRegistry() {
    // Never destroyed: a link thread may still ask while the process ends.
    static Registry* const registry = new Registry;
    return *registry;
}

}  // namespace

std::shared_ptr<const Trust> TrustFor(const std::string& caFile, std::string& file, std::string& why) {
    const SystemStore& system = BuiltInStore();
    file = caFile.empty() ? system.file : caFile;
    if (file.empty() && system.folder.empty()) {
        why = "libcurl names no system certificate store";
        return nullptr;
    }
    FileStamp stamp;
    if (!file.empty()) {
        struct stat facts {};
        if (::stat(file.c_str(), &facts) != 0) {
            why = std::strerror(errno);
            return nullptr;
        }
        stamp = {facts.st_dev, facts.st_ino, facts.st_size, facts.st_mtim};
    }

    Registry& registry = TheRegistry();
    // Held while a store is read: the threads that wait want the same one.
    std::scoped_lock lock(registry.lock);
    auto& known = registry.byCaFile[caFile];
    if (known && known->stamp == stamp) {
        return known;
    }
    auto made = std::make_shared<Trust>();
    made->stamp = stamp;
    made->store = ReadStore(file, system.folder, why);
    if (made->store == nullptr) {
        return nullptr;
    }
    made->share = MakeShare(*made);
    known = made;
    return made;
}

bool Apply(CURL* handle, const Trust& trust) {
    // The store replaces what libcurl would read for every connection.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, InstallStore) != CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, trust.store) != CURLE_OK) {
        return false;
    }
    if (trust.share != nullptr) {
        curl_easy_setopt(handle, CURLOPT_SHARE, trust.share);
    }
    return true;
}

}  // namespace tls_share

// Test certificates made at test time with the OpenSSL API: a test CA, an
// unrelated CA, and server certificates for 127.0.0.1/localhost (trusted,
// from the other CA, expired, for a wrong name). Written as PEM files into a
// private temp folder that is removed when the process exits.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/https/LocalHttpsServer.h"

namespace {

// Validity windows are counted in seconds from now, 86400 per day.
constexpr long ONE_DAY_SECONDS = 24L * 60 * 60;
constexpr long VALID_DAYS = 30;
// These are subject alternative names in OpenSSL config syntax. The kinds meant to match name both
// the loopback address and localhost; WrongName lists only a host the tests never connect to.
constexpr const char* SERVER_NAMES = "IP:127.0.0.1,DNS:localhost";
constexpr const char* WRONG_NAMES = "DNS:not-this-host.example";

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Every failure throws, so a half-made set of files is never handed out; Get's static
// initialization is then tried again on its next call.
void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificates: ") + what);
    }
}

Key MakeKey() {
    // Each certificate gets a fresh P-256 elliptic-curve key.
    Key key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key generation");
    return key;
}

// Builds one X.509 v3 extension from its config text. The context names the issuer and subject,
// which the authority key identifier needs in order to copy the issuer's subject key identifier.
// X509_add_ext stores a copy, so the local extension is freed.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by issuerKey (issuer == nullptr: self-signed CA).
Cert MakeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const char* names,
              long notBeforeSeconds, long notAfterSeconds) {
    // Serial numbers count up across calls. In the order Make uses, the two CAs get 1 and 2 and
    // the four server certificates 3 to 6, so no two certificates share an issuer and serial.
    static long serial = 1;
    Cert cert(X509_new());
    Check(cert != nullptr, "X509_new");
    // Version value 2 means X.509 version 3, which the extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Offsets are relative to the current time; negative ones put the date in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterSeconds);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kelvo test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // For a CA, the issuer name is its own subject, which makes it self-signed.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // CA certificates may sign others. Server certificates may not, and are limited to TLS server
    // use for the given names.
    if (issuer == nullptr) {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        AddExtension(cert.get(), signer, NID_subject_alt_name, names);
        AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers every field and extension set above; a
    // self-signed CA signs with its own key.
    Check(X509_sign(cert.get(), issuer != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

void WriteCert(const std::string& path, X509* cert) {
    FILE* file = std::fopen(path.c_str(), "w");
    Check(file != nullptr, "open certificate file");
    // The file is closed before the result is checked, so a failed write does not leave it open.
    const bool ok = PEM_write_X509(file, cert) == 1;
    std::fclose(file);
    Check(ok, "write certificate");
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    Check(file != nullptr, "open key file");
    // No cipher or password is given, so the key is written unencrypted and the server can load it
    // without a prompt.
    const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    Check(ok, "write key");
}

std::string MakeTempFolder() {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used unless it is unset or empty. mkdtemp fills in the XXXXXX in place and makes
    // the folder accessible only to its owner.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvo-testca-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr, "temp folder");
    return pattern;
}

// Removes the folder at process exit.
struct FolderRemover {
    std::string folder;
    ~FolderRemover() {
        std::error_code ignored;
        // The error-code form keeps this destructor from throwing at exit.
        std::filesystem::remove_all(folder, ignored);
    }
};

}  // namespace

struct TestCertificatesMaker {
    static TestCertificates* Make() {
        // The object is never deleted, so the reference Get returns stays valid until the process
        // ends.
        auto* made = new TestCertificates();
        made->Folder = MakeTempFolder();
        // A function-local static is made once and destroyed at exit, which removes the folder and
        // every file written below.
        static FolderRemover remover{made->Folder};
        const std::string& dir = made->Folder;

        // The keys and CA certificates are freed when Make returns; only their files remain.
        const Key caKey = MakeKey();
        const Cert ca = MakeCert("Kelvo test CA", caKey.get(), nullptr, nullptr, nullptr, -ONE_DAY_SECONDS,
                                 VALID_DAYS * ONE_DAY_SECONDS);
        const Key otherKey = MakeKey();
        const Cert other = MakeCert("Unrelated test CA", otherKey.get(), nullptr, nullptr, nullptr,
                                    -ONE_DAY_SECONDS, VALID_DAYS * ONE_DAY_SECONDS);
        made->CaFile = dir + "/ca.pem";
        made->OtherCaFile = dir + "/other-ca.pem";
        WriteCert(made->CaFile, ca.get());
        WriteCert(made->OtherCaFile, other.get());

        struct Kind {
            ServerCertificate kind;
            const char* file;
            X509* issuer;
            EVP_PKEY* issuerKey;
            const char* names;
            long notBefore;
            long notAfter;
        };
        // Expired runs from three days ago to two days ago, so it ended two days before now. The
        // others start one day back and run 30 days (2,592,000 seconds) ahead.
        const Kind kinds[] = {
            {ServerCertificate::Trusted, "trusted", ca.get(), caKey.get(), SERVER_NAMES, -ONE_DAY_SECONDS,
             VALID_DAYS * ONE_DAY_SECONDS},
            {ServerCertificate::OtherCa, "other", other.get(), otherKey.get(), SERVER_NAMES, -ONE_DAY_SECONDS,
             VALID_DAYS * ONE_DAY_SECONDS},
            {ServerCertificate::Expired, "expired", ca.get(), caKey.get(), SERVER_NAMES, -3 * ONE_DAY_SECONDS,
             -2 * ONE_DAY_SECONDS},
            {ServerCertificate::WrongName, "wrongname", ca.get(), caKey.get(), WRONG_NAMES, -ONE_DAY_SECONDS,
             VALID_DAYS * ONE_DAY_SECONDS},
        };
        for (const Kind& k : kinds) {
            const Key key = MakeKey();
            const Cert cert = MakeCert("127.0.0.1", key.get(), k.issuer, k.issuerKey, k.names, k.notBefore,
                                       k.notAfter);
            const std::string certFile = dir + "/" + k.file + "-cert.pem";
            const std::string keyFile = dir + "/" + k.file + "-key.pem";
            WriteCert(certFile, cert.get());
            WriteKey(keyFile, key.get());
            // Files are named after the kind, e.g. trusted-cert.pem and trusted-key.pem.
            made->servers_[k.kind] = {certFile, keyFile};
        }
        return made;
    }
};

const TestCertificates& TestCertificates::Get() {
    // Made once per process; the object lives to the end (its folder goes at exit).
    static const TestCertificates* certificates = TestCertificatesMaker::Make();
    return *certificates;
}

// at() throws std::out_of_range for a kind not listed in Make; all four enum values are listed.
std::string TestCertificates::CertFile(ServerCertificate kind) const { return servers_.at(kind).first; }

std::string TestCertificates::KeyFile(ServerCertificate kind) const { return servers_.at(kind).second; }

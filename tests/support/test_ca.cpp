/*
 * Builds a throwaway certificate authority with OpenSSL and issues server certificates from it as
 * PEM files. The singleton's constructor makes a temporary directory, generates the trusted
 * authority in memory and writes only its certificate to disk. Requests for a leaf go through one
 * mutex-guarded cache in the shared state: a miss generates a key, signs a certificate and writes
 * both files, and a hit returns the earlier paths. The second, untrusted authority comes into
 * being on the first request for it. An OpenSSL failure along the way surfaces as
 * std::runtime_error.
 */
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/posix/base/host_handles.h"
#include "platform/unique_handle.h"
#include "support/release_server.h"

namespace quorvane::test {

namespace {

// The OpenSSL objects of a certificate, owned the way the layer owns its host resources.
using Key = UniqueHandle<layer::HostResourceTraits<EVP_PKEY*, nullptr, EVP_PKEY_free>>;
using Certificate = UniqueHandle<layer::HostResourceTraits<X509*, nullptr, X509_free>>;
using Extension =
    UniqueHandle<layer::HostResourceTraits<X509_EXTENSION*, nullptr, X509_EXTENSION_free>>;
using BigNumber = UniqueHandle<layer::HostResourceTraits<BIGNUM*, nullptr, BN_free>>;
using Bio = UniqueHandle<layer::HostResourceTraits<BIO*, nullptr, BIO_free>>;

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test CA: ") + what + " failed");
    }
}

Key makeKey() {
    Key key(EVP_EC_gen("P-256"));
    require(key.valid(), "EVP_EC_gen");
    return key;
}

// The context hands OpenSSL the subject and issuer certificates, from which it computes the key
// identifier extensions. The public key must therefore be set on the certificate before this is
// called.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    require(extension.valid(), "X509V3_EXT_conf_nid");
    require(X509_add_ext(cert, extension.get(), -1) == 1, "X509_add_ext");
}

// A v3 certificate for `key` named `commonName`; self-signed when `issuer` is null.
Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                            EVP_PKEY* issuerKey, bool isCa, const std::string& hostName) {
    Certificate cert(X509_new());
    require(cert.valid(), "X509_new");
    require(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");

    unsigned char serial[16];
    require(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    // Clearing the top bit turns a first byte of 0xff into 0x7f, which leaves up to 127 random
    // bits.
    serial[0] &= 0x7f;  // a positive serial number
    const BigNumber serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
    require(
        serialNumber.valid() &&
            BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");

    // A day of slack before now keeps clocks that differ a little from rejecting it.
    require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600) != nullptr, "notBefore");
    require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 365 * 24 * 3600) != nullptr,
            "notAfter");

    X509_NAME* name = X509_get_subject_name(cert.get());
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                       -1, -1, 0) == 1,
            "subject name");
    // When self-signed, the certificate is its own issuer, so its subject name has to be filled in
    // before the issuer name is copied from it.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    require(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");
    require(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");

    // The subject key identifier goes first: "keyid:always" takes the issuer's identifier, and for
    // a self-signed certificate that is the extension just added here.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, ("DNS:" + hostName).c_str());
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above; a later change would invalidate it.
    require(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
            "X509_sign");
    return cert;
}

// Writes the certificate when `cert` is given and otherwise the private key, unencrypted, so a
// call passes one of them and null for the other.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    const Bio file(BIO_new_file(path.c_str(), "w"));
    require(file.valid(), "opening a PEM file");
    const bool ok = cert != nullptr ? PEM_write_bio_X509(file.get(), cert) == 1
                                    : PEM_write_bio_PrivateKey(file.get(), key, nullptr, nullptr, 0,
                                                               nullptr, nullptr) == 1;
    // The flush brings out an error in writing buffered data here, while it can still be reported.
    require(ok && BIO_flush(file.get()) == 1, "writing a PEM file");
}

struct Authority {
    Key key;
    Certificate cert;
};

Authority makeAuthority(const std::string& commonName) {
    Authority authority{makeKey(), {}};
    authority.cert = makeCertificate(authority.key.get(), commonName, nullptr, nullptr, true, "");
    return authority;
}

// File names hold only characters that are safe in a path component.
std::string fileSafe(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!plain) {
            c = '_';
        }
    }
    return out;
}

}  // namespace

struct TestCa::State {
    // Kept so that the destructor can tell the process that made the directory from a forked copy.
    pid_t creator = ::getpid();
    std::string directory;
    std::string caFile;
    Authority trusted;
    std::mutex mutex;
    std::unique_ptr<Authority> untrusted;  // made when first needed
    std::map<std::string, Leaf> leaves;    // by "trusted/" or "untrusted/" and host name

    Leaf leaf(const std::string& hostName, bool trustedIssuer) {
        // Held through generation and file writing, so that two threads asking for the same name
        // cannot both write its files; the second waits and gets the cached paths.
        std::lock_guard lock(mutex);
        // The prefix keeps the two issuers apart: "trusted/a.test" and "untrusted/a.test" are
        // separate entries for one host.
        const std::string key = (trustedIssuer ? "trusted/" : "untrusted/") + hostName;
        if (auto found = leaves.find(key); found != leaves.end()) {
            return found->second;
        }
        if (!trustedIssuer && untrusted == nullptr) {
            untrusted = std::make_unique<Authority>(makeAuthority("Quorvane Untrusted Test CA"));
        }
        const Authority& issuer = trustedIssuer ? trusted : *untrusted;
        const Key leafKey = makeKey();
        const Certificate cert = makeCertificate(leafKey.get(), hostName, issuer.cert.get(),
                                                 issuer.key.get(), false, hostName);
        const std::string stem =
            directory + "/" + (trustedIssuer ? "leaf-" : "untrusted-leaf-") + fileSafe(hostName);
        Leaf leaf{stem + ".crt", stem + ".key"};
        writePem(leaf.certFile, cert.get(), nullptr);
        writePem(leaf.keyFile, nullptr, leafKey.get());
        // The entry is added only after both files are written, so a failure that throws earlier
        // leaves nothing cached and the next call for the name starts over.
        return leaves.emplace(key, leaf).first->second;
    }
};

TestCa::TestCa() : state_(std::make_unique<State>()) {
    // A writable array, since mkdtemp replaces the six X characters in place with the name it
    // chose.
    char pattern[] = "/tmp/quorvane-test-ca-XXXXXX";
    require(::mkdtemp(pattern) != nullptr, "mkdtemp");
    state_->directory = pattern;
    state_->caFile = state_->directory + "/ca.crt";
    state_->trusted = makeAuthority("Quorvane Test CA");
    writePem(state_->caFile, state_->trusted.cert.get(), nullptr);
}

TestCa::~TestCa() {
    // A forked child that ends normally must not take the files from its parent.
    if (::getpid() == state_->creator) {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove_all(state_->directory, ignored);
    }
}

const TestCa& TestCa::instance() {
    // The language makes this initialization run once even when threads race for it, and the
    // object is destroyed at normal process exit, which triggers the cleanup.
    static const TestCa ca;
    return ca;
}

const std::string& TestCa::caFile() const {
    return state_->caFile;
}

TestCa::Leaf TestCa::leafFor(const std::string& hostName) const {
    // Allowed in a const method although it may fill the cache, because constness does not extend
    // through the unique_ptr to the state.
    return state_->leaf(hostName, true);
}

TestCa::Leaf TestCa::untrustedLeafFor(const std::string& hostName) const {
    return state_->leaf(hostName, false);
}

}  // namespace quorvane::test

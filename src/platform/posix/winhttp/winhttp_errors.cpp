/*
 * Translates the way a curl transfer ended into what a WinHTTP caller expects: an error code and,
 * for a failed secure connection, the bits for its status callback. When a transfer fails,
 * Transfer::failAsEnded takes OpenSSL's verdict from curl, calls certificateNames if curl refused
 * the peer, and hands both results to secureFailureFlags. That function uses winHttpErrorFromCurl
 * as its filter, so moving a curl code into or out of the secure group also changes whether the
 * callback is told. No state is kept between calls.
 */
#include "platform/posix/winhttp/winhttp_errors.h"

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string_view>

#include "platform/posix/base/host_handles.h"

#include "platform/posix/winhttp/win32_winhttp.h"

namespace quorvane::layer {

DWORD winHttpErrorFromCurl(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return ERROR_SUCCESS;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_WINHTTP_TIMEOUT;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERROR_WINHTTP_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_WINHTTP_CANNOT_CONNECT;
        case CURLE_URL_MALFORMAT:
            return ERROR_WINHTTP_INVALID_URL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return ERROR_WINHTTP_SECURE_FAILURE;
        case CURLE_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case CURLE_FAILED_INIT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_UNKNOWN_OPTION:
        case CURLE_NOT_BUILT_IN:
        // A callback that stops the transfer ends up here, so Transfer::endedWith looks first at
        // the reason the callback stored; otherwise an oversized head would be reported as an
        // internal error.
        case CURLE_WRITE_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
            return ERROR_WINHTTP_INTERNAL_ERROR;
        default:
            // Everything else ends the exchange on the wire: a reset, a short body, nothing sent.
            return ERROR_WINHTTP_CONNECTION_ERROR;
    }
}

bool certificateNames(CURL* easy, const std::string& host) {
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
        info->num_of_certs < 1) {
        return true;
    }
    // The server's own certificate comes first, as PEM text in its "Cert:" field.
    constexpr std::string_view kField = "Cert:";
    for (const curl_slist* field = info->certinfo[0]; field != nullptr; field = field->next) {
        std::string_view text = field->data;
        if (!text.starts_with(kField)) {
            continue;
        }
        text.remove_prefix(kField.size());
        // The BIO reads curl's memory in place, without a copy, so the easy handle must outlive
        // it. The length is passed because the view is what bounds the text.
        const OpenSslBio pem(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        const OpenSslCertificate certificate(
            pem.valid() ? PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr) : nullptr);
        // A certificate that cannot be parsed counts as naming the host. X509_check_host returns 1
        // for a match, 0 for none and a negative value on error, so an error counts as a mismatch.
        return !certificate.valid() ||
               X509_check_host(certificate.get(), host.data(), host.size(), 0, nullptr) == 1;
    }
    return true;
}

DWORD secureFailureFlags(CURLcode code, long verifyResult, bool named) {
    // A timeout, for example, yields 0, and failAsEnded then sends no notification.
    if (winHttpErrorFromCurl(code) != ERROR_WINHTTP_SECURE_FAILURE) {
        return 0;
    }
    if (code != CURLE_PEER_FAILED_VERIFICATION) {
        // The handshake itself failed: no certificate was judged.
        return WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR;
    }
    // The chain's verdict goes before the name, and one bit is returned: an expired certificate
    // for another host gives 0x20 alone.
    switch (verifyResult) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
            return WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
        case X509_V_ERR_CERT_REVOKED:
            return WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
        // In these cases the chain could not be traced to a trusted issuer.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
        case X509_V_ERR_INVALID_PURPOSE:
            return WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;
        // With a verdict of X509_V_OK, a certificate for another host gives 0x10, and one that
        // names the host gives 0x02.
        default:
            // curl checks the name itself after the chain and records no verdict of its own.
            return named ? WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT
                         : WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
    }
}

}  // namespace quorvane::layer

#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/posix/base/win32_base.h"

namespace quorvane::layer {

// The ERROR_WINHTTP_* code that WinHTTP reports for the failure curl describes with `code`.
DWORD winHttpErrorFromCurl(CURLcode code);

// The WINHTTP_CALLBACK_STATUS_FLAG_* bits that WinHTTP's secure-failure notification carries for
// a transfer that curl ended with `code`, `verifyResult` being OpenSSL's verdict on the peer's
// certificate chain (CURLINFO_SSL_VERIFYRESULT) and `named` whether the certificate names the
// host; 0 when the failure is not one of a secure connection.
DWORD secureFailureFlags(CURLcode code, long verifyResult, bool named);

// Whether the server certificate that curl kept (CURLOPT_CERTINFO) names `host`; true when
// there is none to judge, so that no fault of its name is claimed then.
bool certificateNames(CURL* easy, const std::string& host);

}  // namespace quorvane::layer

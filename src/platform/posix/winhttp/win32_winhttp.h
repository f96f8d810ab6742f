/*
 * Gives the program WinHTTP's types, constants and prototypes on POSIX, where curl carries the
 * traffic. Handles are made in a chain, WinHttpOpen, then WinHttpConnect, then WinHttpOpenRequest,
 * each call taking the handle from the one before. The request is then sent, its response received
 * and its body read, in that order; the transfer refuses a step out of turn with
 * ERROR_WINHTTP_INCORRECT_HANDLE_STATE. The numbers are those of the Windows API, so they must
 * keep their values.
 */
#pragma once

// WinHTTP: URL splitting, sessions, connections, requests, headers and body reads. Only the
// tests call WinHttpQueryOption, to read back what the program set.

#include "platform/posix/base/win32_base.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;

// Counting starts at 1, so a zeroed URL_COMPONENTS names neither scheme.
enum INTERNET_SCHEME { INTERNET_SCHEME_HTTP = 1, INTERNET_SCHEME_HTTPS = 2 };

// Each text part is a pointer with its own length. By WinHTTP's convention a pointer may lead into
// the caller's URL, with no terminator after the part, so read it by its length.
struct URL_COMPONENTS {
    DWORD dwStructSize;
    LPWSTR lpszScheme;
    DWORD dwSchemeLength;
    INTERNET_SCHEME nScheme;
    LPWSTR lpszHostName;
    DWORD dwHostNameLength;
    INTERNET_PORT nPort;
    LPWSTR lpszUserName;
    DWORD dwUserNameLength;
    LPWSTR lpszPassword;
    DWORD dwPasswordLength;
    LPWSTR lpszUrlPath;
    DWORD dwUrlPathLength;
    LPWSTR lpszExtraInfo;
    DWORD dwExtraInfoLength;
};
using LPURL_COMPONENTS = URL_COMPONENTS*;

inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

inline constexpr DWORD ICU_ESCAPE = 0x80000000;
inline constexpr DWORD ICU_DECODE = 0x10000000;

// These are alternatives, not bits: 3 does not mean 1 combined with 2.
inline constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY = 4;

// All of these are plain nullptr, so the compiler does not notice when one is passed in another's
// place.
#define WINHTTP_NO_PROXY_NAME nullptr
#define WINHTTP_NO_PROXY_BYPASS nullptr
#define WINHTTP_NO_REFERER nullptr
#define WINHTTP_DEFAULT_ACCEPT_TYPES nullptr
#define WINHTTP_NO_ADDITIONAL_HEADERS nullptr
#define WINHTTP_NO_REQUEST_DATA nullptr
#define WINHTTP_HEADER_NAME_BY_INDEX nullptr
#define WINHTTP_NO_OUTPUT_BUFFER nullptr
#define WINHTTP_NO_HEADER_INDEX nullptr

inline constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;

// The transfer adds the resolve limit to the connect limit, because curl has one timer for both:
// 5000 and 10000 give 15000 ms in all. If only the connect limit is positive, it stands alone.
inline constexpr DWORD WINHTTP_OPTION_RESOLVE_TIMEOUT = 2;
inline constexpr DWORD WINHTTP_OPTION_CONNECT_TIMEOUT = 3;
inline constexpr DWORD WINHTTP_OPTION_SEND_TIMEOUT = 5;
inline constexpr DWORD WINHTTP_OPTION_RECEIVE_TIMEOUT = 6;
// Limits the whole wait for the response head, while the receive limit starts again whenever bytes
// arrive. With 30 s for receive and 90 s here, a server sending one header line every 20 s never
// trips the first but is cut off by the second.
inline constexpr DWORD WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT = 7;
inline constexpr DWORD WINHTTP_OPTION_DISABLE_FEATURE = 63;
inline constexpr DWORD WINHTTP_OPTION_SECURE_PROTOCOLS = 84;
inline constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY = 88;
inline constexpr DWORD WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS = 89;
inline constexpr DWORD WINHTTP_OPTION_DISABLE_GLOBAL_POOLING = 195;
// From here to the TLS bits stand values stored under the options above, not option numbers.
inline constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_NEVER = 0;
inline constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP = 1;
inline constexpr DWORD WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS = 2;
inline constexpr DWORD WINHTTP_DISABLE_REDIRECTS = 0x00000002;
// Protocol bits are combined with OR: TLS 1.2 and 1.3 together are 0x800 | 0x2000 = 0x2800.
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 = 0x00000080;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 = 0x00000200;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 = 0x00000800;
inline constexpr DWORD WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 = 0x00002000;

inline constexpr DWORD WINHTTP_QUERY_CONTENT_TYPE = 1;
inline constexpr DWORD WINHTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr DWORD WINHTTP_QUERY_LAST_MODIFIED = 11;
inline constexpr DWORD WINHTTP_QUERY_VERSION = 18;
inline constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD WINHTTP_QUERY_STATUS_TEXT = 20;
inline constexpr DWORD WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;
inline constexpr DWORD WINHTTP_QUERY_CONTENT_ENCODING = 29;
inline constexpr DWORD WINHTTP_QUERY_LOCATION = 33;
inline constexpr DWORD WINHTTP_QUERY_ETAG = 54;
inline constexpr DWORD WINHTTP_QUERY_CONTENT_RANGE = 68;
// The header's name comes from the name argument. At 0xFFFF this fills the low 16 bits, so the
// flags below can still be added: a numeric status code is 19 | 0x20000000 = 0x20000013.
inline constexpr DWORD WINHTTP_QUERY_CUSTOM = 65535;
inline constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
inline constexpr DWORD WINHTTP_QUERY_FLAG_REQUEST_HEADERS = 0x80000000;

inline constexpr DWORD ERROR_WINHTTP_OUT_OF_HANDLES = 12001;
// Covers curl's own connect timer as well as the send, receive and response limits that the
// transfer watches itself.
inline constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_WINHTTP_INVALID_OPTION = 12009;
inline constexpr DWORD ERROR_WINHTTP_OPTION_NOT_SETTABLE = 12011;
inline constexpr DWORD ERROR_WINHTTP_SHUTDOWN = 12012;
inline constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
inline constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr DWORD ERROR_WINHTTP_SECURE_CERT_CN_INVALID = 12038;
inline constexpr DWORD ERROR_WINHTTP_SECURE_INVALID_CA = 12045;
inline constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
// Reading the body also fails with this when the head gives it no single length; the head itself
// stays readable.
inline constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_WINHTTP_INVALID_QUERY_REQUEST = 12154;
inline constexpr DWORD ERROR_WINHTTP_REDIRECT_FAILED = 12156;
// Never given by this layer; Wine gives it for a failed handshake.
inline constexpr DWORD ERROR_WINHTTP_SECURE_CHANNEL_ERROR = 12157;
// Curl's TLS and certificate failures share this one code; the bits given to the status callback
// tell them apart.
inline constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;
inline constexpr DWORD ERROR_WINHTTP_HEADER_SIZE_OVERFLOW = 12182;

// Status callbacks, in the synchronous mode alone: called on the caller's thread while a call
// that makes the progress runs. Only the name a request is about to resolve (the proxy's when
// one is used, else the server's) and the reasons a secure connection failed are reported.
#ifndef CALLBACK
#define CALLBACK
#endif
using WINHTTP_STATUS_CALLBACK = void(CALLBACK*)(HINTERNET handle, DWORD_PTR context,
                                                DWORD internetStatus, LPVOID statusInformation,
                                                DWORD statusInformationLength);
// An all-ones pointer marks failure because nullptr is a valid answer, meaning that no callback
// was set before. Compare with this before putting a returned callback back.
#define WINHTTP_INVALID_STATUS_CALLBACK (reinterpret_cast<WINHTTP_STATUS_CALLBACK>(-1))

// Each status is a single bit, so the same values serve as the status passed to the callback and
// as parts of the mask that chooses notifications.
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_RESOLVING_NAME = 0x00000001;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_NAME_RESOLVED = 0x00000002;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_SECURE_FAILURE = 0x00010000;
inline constexpr DWORD WINHTTP_CALLBACK_FLAG_RESOLVE_NAME =
    WINHTTP_CALLBACK_STATUS_RESOLVING_NAME | WINHTTP_CALLBACK_STATUS_NAME_RESOLVED;
inline constexpr DWORD WINHTTP_CALLBACK_FLAG_SECURE_FAILURE =
    WINHTTP_CALLBACK_STATUS_SECURE_FAILURE;
// These bits arrive in the DWORD that statusInformation points to when the status is
// SECURE_FAILURE. Their values overlap the statuses above, so check the status first. The DWORD is
// a local of the transfer, so copy it before the callback returns.
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED = 0x00000001;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT = 0x00000002;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED = 0x00000004;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA = 0x00000008;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID = 0x00000010;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID = 0x00000020;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE = 0x00000040;
inline constexpr DWORD WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR = 0x80000000;

// Returns the callback it replaces. A null callback also clears the mask, and a nonzero reserved
// fails with ERROR_INVALID_PARAMETER, leaving the old callback in place.
WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                 DWORD notificationFlags, DWORD_PTR reserved);

BOOL WinHttpCrackUrl(LPCWSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTS urlComponents);
HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass,
                      DWORD flags);
// The transfer treats a limit of zero or less as no limit of its own.
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout);
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength);
BOOL WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength);
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT serverPort,
                         DWORD reserved);
HINTERNET WinHttpOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR objectName,
                             LPCWSTR version, LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags);
// Blocks until the connection stands and the request has begun to go out. Once a transfer has
// failed, later steps on it repeat the same error instead of trying again.
BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, DWORD_PTR context);
BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved);
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                         LPDWORD bufferLength, LPDWORD index);
// A call may return fewer bytes than asked for while more are still to come. For a nonzero size,
// success with zero bytes marks the end of the body.
BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead);
BOOL WinHttpCloseHandle(HINTERNET handle);

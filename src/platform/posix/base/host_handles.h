#pragma once

// The host resources that the layer holds, as scope objects of the program's one handle
// template: each kind by its type, the value that holds none and the call that gives it back.

#include <curl/curl.h>
#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_handle.h"

namespace quorvane::layer {

// Giving a resource back never disturbs errno (nor, through the template, the thread's last
// error), so that a failure can still be reported after the resources of the call are gone.
template <typename Resource, Resource none, auto giveBack>
struct HostResourceTraits {
    using Value = Resource;
    static Value empty() noexcept { return none; }
    static void close(Value value) noexcept {
        const int saved = errno;
        static_cast<void>(giveBack(value));
        errno = saved;
    }
};

inline void unmapSemaphore(sem_t* semaphore) {
    ::munmap(semaphore, sizeof(sem_t));
}

using ScopedFd = UniqueHandle<HostResourceTraits<int, -1, ::close>>;
using HostDirectory = UniqueHandle<HostResourceTraits<DIR*, nullptr, ::closedir>>;
// The process-shared semaphore of an event, mapped from its file.
using MappedSemaphore = UniqueHandle<HostResourceTraits<sem_t*, nullptr, unmapSemaphore>>;
using CurlEasy = UniqueHandle<HostResourceTraits<CURL*, nullptr, curl_easy_cleanup>>;
using CurlMulti = UniqueHandle<HostResourceTraits<CURLM*, nullptr, curl_multi_cleanup>>;
using CurlList = UniqueHandle<HostResourceTraits<curl_slist*, nullptr, curl_slist_free_all>>;
using CurlUrl = UniqueHandle<HostResourceTraits<CURLU*, nullptr, curl_url_cleanup>>;
// Memory that curl hands out, such as the parts of a URL.
using CurlText = UniqueHandle<HostResourceTraits<char*, nullptr, curl_free>>;
using EvpDigestContext = UniqueHandle<HostResourceTraits<EVP_MD_CTX*, nullptr, EVP_MD_CTX_free>>;
using OpenSslBio = UniqueHandle<HostResourceTraits<BIO*, nullptr, BIO_free>>;
using OpenSslCertificate = UniqueHandle<HostResourceTraits<X509*, nullptr, X509_free>>;

}  // namespace quorvane::layer

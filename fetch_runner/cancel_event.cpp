#include "fetch_runner/cancel_event.h"

#include <array>
#include <cstddef>

#include "common/setup_interface.h"
#include "fetch_runner/failure_text.h"
#include "platform/win32.h"

namespace quorvane::runner {

namespace {

// Only SYSTEM and Administrators may signal, or even open, the cancel event.
constexpr const wchar_t* kCancelEventSddl = L"O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
// A name that is taken was chosen by someone else, who could then signal or watch our
// cancellation; with 128 random bits a second clash means someone takes every name we try.
constexpr int kEventNameTries = 4;
constexpr std::size_t kEventIdBytes = 16;

std::wstring randomEventName() {
    std::array<UCHAR, kEventIdBytes> bytes{};
    if (::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
        return {};
    }
    std::wstring name(kCancelEventPrefix);
    static const wchar_t digits[] = L"0123456789abcdef";
    for (const UCHAR byte : bytes) {
        name += digits[byte >> 4];
        name += digits[byte & 0xF];
    }
    return name;
}

}  // namespace

CancelEvent createCancelEvent(std::string& failure, const std::wstring& firstName) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kCancelEventSddl, SDDL_REVISION_1,
                                                                descriptor.put(), nullptr)) {
        failure = withCode("cannot build the event's security descriptor", ::GetLastError());
        return {};
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    for (int attempt = 0; attempt < kEventNameTries; ++attempt) {
        std::wstring name = attempt == 0 && !firstName.empty() ? firstName : randomEventName();
        if (name.empty()) {
            failure = "no random bytes for the event's name";
            return {};
        }
        EventHandle event(::CreateEventW(&attributes, TRUE, FALSE, name.c_str()));
        const DWORD error = ::GetLastError();
        if (event.valid() && error != ERROR_ALREADY_EXISTS) {
            return {std::move(event), std::move(name)};
        }
        const bool taken = error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED ||
                           error == ERROR_INVALID_HANDLE;
        if (error == ERROR_INVALID_OWNER) {
            // The descriptor makes Administrators the owner, which only an elevated process or
            // SYSTEM may give an object.
            failure = withCode("cannot create the cancel event", error) +
                      ": only an administrator's elevated process or SYSTEM may create it; run "
                      "it elevated (Run as administrator)";
            return {};
        }
        if (!taken) {
            failure = withCode("cannot create the cancel event", error);
            return {};
        }
    }
    failure = "each of " + std::to_string(kEventNameTries) +
              " random names for the cancel event was already taken; another program is "
              "occupying them";
    return {};
}

}  // namespace quorvane::runner

/*
 * Checks the behaviour of Windows events that cooperating processes depend on: telling creation
 * from opening, access rights fixed at opening, and the lifetime of a named event. The tests make
 * events through scope objects that close their handles, so a name becomes free again once the
 * last handle to it is gone. Waits use a timeout of zero and so only sample the state. Where a
 * test is about the last error, it first sets a different value, so that a call which leaves the
 * error untouched is noticed.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "support/sddl.h"

namespace quorvane::test {
namespace {

// A name of this test and moment, so that runs at the same time on one machine keep apart.
std::wstring eventName() {
    // The test name is copied character by character into the wide name, which suits it because
    // gtest builds it from a C++ identifier.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return L"Local\\QuorvaneEventTest-" + std::wstring(test.begin(), test.end()) + L"-" +
           std::to_wstring(::GetTickCount64());
}

// The launcher's descriptor for the cancel event: SYSTEM and Administrators only.
constexpr wchar_t kLauncherSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

TEST(NamedEvent, CreationTellsANewEventFromAnExistingOne) {
    const std::wstring name = eventName();
    struct Case {
        const char* name;
        bool withDescriptor;
    };
    const Case cases[] = {{"default security", false}, {"the launcher's descriptor", true}};
    // Both cases use the same name. The handles of the first case close at the end of its pass, so
    // the event is gone and the second case can again expect a new one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to outlive both creations, because the attributes below hold just a pointer to it.
        const LocalMemory<PSECURITY_DESCRIPTOR> descriptor = descriptorFromSddl(kLauncherSddl);
        ASSERT_TRUE(descriptor.valid());
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
        SECURITY_ATTRIBUTES* security = c.withDescriptor ? &attributes : nullptr;

        ::SetLastError(ERROR_INVALID_FUNCTION);
        const EventHandle first(::CreateEventW(security, TRUE, FALSE, name.c_str()));
        ASSERT_TRUE(first.valid()) << ::GetLastError();
        // A new event has to set the last error to zero explicitly; this is the half of the answer
        // that tells the caller it came first.
        EXPECT_EQ(::GetLastError(), ERROR_SUCCESS);

        ::SetLastError(ERROR_INVALID_FUNCTION);
        const EventHandle second(::CreateEventW(security, TRUE, FALSE, name.c_str()));
        ASSERT_TRUE(second.valid()) << ::GetLastError();
        // The call still succeeds and returns a usable handle, so the last error is the only sign
        // that the event existed before.
        EXPECT_EQ(::GetLastError(), ERROR_ALREADY_EXISTS);
        EXPECT_NE(second.get(), first.get());

        // Both handles reach one event.
        EXPECT_EQ(::WaitForSingleObject(second.get(), 0), WAIT_TIMEOUT);
        ASSERT_TRUE(::SetEvent(first.get()));
        // Signalling through one handle must be seen through the other. The second wait shows that
        // the first did not consume the signal, as it would with an auto-reset event.
        EXPECT_EQ(::WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0);
        EXPECT_EQ(::WaitForSingleObject(second.get(), 0), WAIT_OBJECT_0) << "manual reset";
        ASSERT_TRUE(::ResetEvent(second.get()));
        EXPECT_EQ(::WaitForSingleObject(first.get(), 0), WAIT_TIMEOUT);
    }
}

// A descriptor with a null DACL and an event without a name are both made; an unnamed event
// is signalled and reset as any other.
TEST(NamedEvent, NullDaclsAndUnnamedEventsAreMade) {
    const LocalMemory<PSECURITY_DESCRIPTOR> nullDacl = descriptorFromSddl(L"D:NO_ACCESS_CONTROL");
    ASSERT_TRUE(nullDacl.valid());
    // Must stay in scope together with the descriptor it points to, since two table rows refer to
    // it.
    SECURITY_ATTRIBUTES everyone{sizeof everyone, nullDacl.get(), FALSE};
    const std::wstring name = eventName();
    struct Case {
        const char* name;
        SECURITY_ATTRIBUTES* security;
        const wchar_t* eventName;
    };
    const Case cases[] = {
        {"a null DACL", &everyone, name.c_str()},
        {"no name", nullptr, nullptr},
        {"an empty name", nullptr, L""},
        {"no name, a null DACL", &everyone, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::SetLastError(ERROR_INVALID_FUNCTION);
        const EventHandle event(::CreateEventW(c.security, TRUE, FALSE, c.eventName));
        ASSERT_TRUE(event.valid()) << ::GetLastError();
        // An empty name has to behave like no name at all: the call reports a new event and not
        // one shared with an earlier row.
        EXPECT_EQ(::GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
        ASSERT_TRUE(::SetEvent(event.get()));
        EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
        ASSERT_TRUE(::ResetEvent(event.get()));
        EXPECT_EQ(::WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
    }
    // Two unnamed events are two events.
    const EventHandle first(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const EventHandle second(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(first.valid() && second.valid());
    ASSERT_TRUE(::SetEvent(first.get()));
    // The first event is signalled, so a timeout here shows that the two handles do not share an
    // object.
    EXPECT_EQ(::WaitForSingleObject(second.get(), 0), WAIT_TIMEOUT);
}

TEST(NamedEvent, OpeningFindsOnlyAnExistingEventWithTheAccessAskedFor) {
    const std::wstring name = eventName();
    ::SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(::OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(::GetLastError(), ERROR_FILE_NOT_FOUND);

    const EventHandle created(::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_TRUE(created.valid()) << ::GetLastError();
    // Asks for the right to wait and nothing more; the event's creator holds full access, so any
    // refusal below comes from this handle's own rights.
    const EventHandle waitOnly(::OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    ASSERT_TRUE(waitOnly.valid()) << ::GetLastError();
    EXPECT_EQ(::WaitForSingleObject(waitOnly.get(), 0), WAIT_TIMEOUT);
    EXPECT_FALSE(::SetEvent(waitOnly.get()));
    EXPECT_EQ(::GetLastError(), ERROR_ACCESS_DENIED);
    // The refused call must not have changed the event.
    EXPECT_EQ(::WaitForSingleObject(created.get(), 0), WAIT_TIMEOUT);

    ASSERT_TRUE(::SetEvent(created.get()));
    EXPECT_EQ(::WaitForSingleObject(waitOnly.get(), 0), WAIT_OBJECT_0);
}

// OpenEventW fails with null, CreateFileW with INVALID_HANDLE_VALUE: a scope object of its kind
// owns nothing after either answer, and its end leaves the call's error readable. An empty event
// is null, never INVALID_HANDLE_VALUE, which on Windows is the current process's pseudo-handle.
TEST(NamedEvent, AFailedCallLeavesNoHandle) {
    const std::wstring name = eventName();
    struct Case {
        const char* name;
        // The lambda's handle goes out of scope before it returns, so the caller sees the last
        // error as it is after the scope object has ended. The lambdas capture nothing, which lets
        // them convert to this plain function pointer.
        bool (*ownsAfterCall)(const std::wstring& name);
        DWORD error;
    };
    const Case cases[] = {
        {"opening a missing event",
         [](const std::wstring& missing) {
             const EventHandle handle(::OpenEventW(SYNCHRONIZE, FALSE, missing.c_str()));
             return handle.valid();
         },
         ERROR_FILE_NOT_FOUND},
        {"opening a missing file",
         [](const std::wstring&) {
             const FileHandle handle(::CreateFileW(L"no-such-directory\\no-such-file", GENERIC_READ,
                                                   0, nullptr, OPEN_EXISTING, 0, nullptr));
             return handle.valid();
         },
         ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(c.ownsAfterCall(name));
        // Would show zero, the value set before the call, or some other code if ending an empty
        // scope object touched the last error.
        EXPECT_EQ(::GetLastError(), c.error);
    }
    EXPECT_EQ(EventHandle{}.get(), nullptr);
    EXPECT_EQ(ProcessHandle{}.get(), nullptr);
}

// A named event lives as long as some handle to it is open, whoever made it.
TEST(NamedEvent, AnOpenedHandleOutlivesTheCreatorsHandle) {
    const std::wstring name = eventName();
    // Kept as a raw handle because the test closes it by hand while the other handle stays open.
    HANDLE created = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(created, nullptr) << ::GetLastError();
    const EventHandle opened(::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str()));
    ASSERT_TRUE(opened.valid()) << ::GetLastError();
    ASSERT_TRUE(::CloseHandle(created));
    EXPECT_EQ(::WaitForSingleObject(opened.get(), 0), WAIT_TIMEOUT);
    // The opened handle asked for the right to modify as well as to wait, so it can drive the
    // event alone once the creator's handle is closed.
    ASSERT_TRUE(::SetEvent(opened.get()));
    EXPECT_EQ(::WaitForSingleObject(opened.get(), 0), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace quorvane::test

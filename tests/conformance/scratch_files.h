#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.h"

namespace quorvane::test {

// Names of scratch files and directories in the current directory, private to the running test and
// deleted before and after it. The current directory is the build tree on both builds, so the same
// relative names work against the layer and under Wine.
class ScratchFiles : public ::testing::Test {
  protected:
    ~ScratchFiles() override {
        for (const std::wstring& name : names_) {
            remove(name);
        }
    }

    // A scratch name for `name`, absent when first handed out.
    std::wstring scratch(const std::wstring& name) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::wstring path = L"qf-";
        for (const char* c = test->name(); *c != '\0'; ++c) {
            path += static_cast<wchar_t>(*c);
        }
        path += L"-" + name;
        remove(path);
        names_.push_back(path);
        return path;
    }

    // Creates `path` holding `bytes`.
    static void create(const std::wstring& path, const std::string& bytes) {
        const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
        DWORD written = 0;
        EXPECT_TRUE(
            ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        ::CloseHandle(file);
    }

    // The whole content of `path`, or "<error N>" when it cannot be opened.
    static std::string contents(const std::wstring& path) {
        const HANDLE file =
            ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return "<error " + std::to_string(::GetLastError()) + ">";
        }
        std::string bytes(4096, '\0');
        DWORD read = 0;
        ::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
        ::CloseHandle(file);
        bytes.resize(read);
        return bytes;
    }

  private:
    // A test may have left a file or an empty directory under the name.
    static void remove(const std::wstring& path) {
        ::DeleteFileW(path.c_str());
        ::RemoveDirectoryW(path.c_str());
    }

    std::vector<std::wstring> names_;
};

}  // namespace quorvane::test

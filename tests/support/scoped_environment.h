#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::test {

// Sets environment variables for its lifetime (an empty value unsets one) and gives every one
// its earlier value back at the end. Children started meanwhile inherit them.
class ScopedEnvironment {
  public:
    explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* earlier = std::getenv(name.c_str());
            saved_.emplace_back(
                name, earlier != nullptr ? std::optional<std::string>(earlier) : std::nullopt);
            put(name, value.empty() ? std::nullopt : std::optional<std::string>(value));
        }
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            put(it->first, it->second);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    // Only `https_proxy` and `no_proxy` as given; every other proxy variable unset.
    static std::vector<std::pair<std::string, std::string>> proxies(const std::string& https,
                                                                    const std::string& none = {}) {
        return {{"https_proxy", https}, {"HTTPS_PROXY", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""},
                {"http_proxy", ""},     {"no_proxy", none},  {"NO_PROXY", ""}};
    }

  private:
    static void put(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quorvane::test

// Mode selection and the download-mode options. Input lines are the arguments after the program
// name. Only the URL-check mode goes through runDriver: the other modes would touch the machine,
// so their shapes go straight to parseDownloadOptions, which opens nothing. Every outcome is a
// success or the one failure the contract names, and the process-wide records start fresh for
// each input.

#include "common/download_context.h"
#include "common/failure.h"
#include "common/release_descriptor.h"
#include "fuzz/fuzz_input.h"
#include "run/command_line.h"
#include "run/driver.h"
#include "run/failure_line.h"

using quorvane::fuzz::require;

namespace {

// Whatever an argument holds, the failure's line on standard error stays one line of text with
// the exit status and the code at its end.
void checkLine(const quorvane::Failure& failure) {
    const std::string line = quorvane::failureLine(failure);
    const std::string end = " (exit " + std::to_string(static_cast<int>(failure.kind)) + ", code " +
                            std::to_string(failure.code) + ")\n";
    require(line.starts_with("quorvane-fetch: ") && line.ends_with(end));
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        require(c >= 0x20 && c != 0x7F);
    }
}

void checkUrlMode(const std::vector<const wchar_t*>& argv) {
    const std::wstring url = argv[2];
    try {
        require(quorvane::runDriver(3, argv.data()) == 0);
        require(url == quorvane::descriptor().releaseUrl);
    } catch (const quorvane::Failure& failure) {
        checkLine(failure);
        require(failure.kind == quorvane::FailureKind::Configuration);
        require(url != quorvane::descriptor().releaseUrl);
    }
}

void checkDownloadOptions(const std::vector<const wchar_t*>& argv) {
    const int argc = static_cast<int>(argv.size()) - 1;
    try {
        quorvane::parseDownloadOptions(argc, argv.data());
    } catch (const quorvane::Failure& failure) {
        checkLine(failure);
        require(failure.kind == quorvane::FailureKind::FileSystem && failure.code == 87 &&
                !failure.retryable);
        return;
    }
    const quorvane::DownloadContext& ctx = quorvane::context();
    require(argc % 2 == 1 && !ctx.cacheDir.empty() && !ctx.statusPath.empty());
    const std::wstring_view prefix = L"Local\\QuorvaneDownloadCancel-";
    const std::wstring_view name = ctx.cancelEventName;
    require(name.starts_with(prefix) && name.size() > prefix.size() &&
            name.size() <= prefix.size() + 64);
    require(name.substr(prefix.size()).find_first_not_of(L"0123456789abcdefABCDEF") ==
            std::wstring_view::npos);
    require(!ctx.cancelEvent.valid() && !ctx.lockHandle.valid() && !ctx.cacheDirHandle.valid() &&
            ctx.paths.validatorPath.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const quorvane::ReleaseDescriptor kFresh = quorvane::descriptor();
    quorvane::descriptor() = kFresh;
    quorvane::context() = quorvane::DownloadContext{};

    std::vector<std::wstring> arguments = quorvane::fuzz::lines(data, size);
    arguments.insert(arguments.begin(), L"quorvane-fetch");
    std::vector<const wchar_t*> argv;
    for (const std::wstring& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);
    if (arguments.size() == 3 && std::wstring_view(argv[1]) == L"--validate-url-only") {
        checkUrlMode(argv);
    } else {
        checkDownloadOptions(argv);
    }
    return 0;
}

#pragma once

namespace quorvane {

// Parses the download-mode option pairs ("--cache-dir", "--status", "--cancel-event", any order,
// a later one replacing an earlier one) into the context's cacheDir, statusPath and
// cancelEventName, then checks the required combination, the build settings and the cancel
// event name. Any violation throws Failure{FileSystem, 87}; nothing is opened.
void parseDownloadOptions(int argc, const wchar_t* const* argv);

}  // namespace quorvane

#pragma once

namespace quorvane {

// Returns when descriptor().downloadUrl is exactly the compiled-in release URL. Otherwise throws
// Failure{Configuration}: WinHTTP's error code when the URL cannot be split, else 87.
// Touches no file and no network.
void checkReleaseUrl();

}  // namespace quorvane

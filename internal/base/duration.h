// Durations in the notation of the command line and the logs:
// "90s", "1h30m", "300ms", "1.5h" in; "10m0s", "1h30m0s", "1.5s", "500ms" out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view s);
std::string FormatDuration(Duration d);

}  // namespace base

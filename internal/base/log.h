// The process logger: "YYYY/MM/DD HH:MM:SS " in the local zone, then the
// message, one write(2) per line under a lock, to stderr.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace base {

void Log(std::string_view msg);

template <class... A>
void Logf(fmt::format_string<A...> f, A&&... a) {
  Log(fmt::format(f, std::forward<A>(a)...));
}

// Logs the message and ends the process with status 1 at once.
[[noreturn]] void Fatal(std::string_view msg);

// Tests point the logger at another descriptor.
void SetLogFd(int fd);

}  // namespace base

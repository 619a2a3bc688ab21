// Sockets and addresses for both transports: resolving, listening
// sockets, address text, and the per-address connection limit.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "internal/transport/internal.h"

namespace transport {

// Closes the descriptor already owned, if any, before taking fd, so an Fd owns at most one.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Lowers the first letter of the system text so it reads well after a prefix such as "socket: ".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "";
}

uint16_t SockAddr::port() const {
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

void SockAddr::setPort(uint16_t p) {
  if (ss.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(p);
  else
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(p);
}

// Splits at the last colon so IPv6 hosts keep theirs: "[::1]:8080" gives host "::1", port "8080".
// The port must be numeric, and an empty host passes null, which with passive set asks for the
// wildcard address.
base::Result<SockAddr> ResolveAddr(const std::string& addr, bool passive) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Fail(fmt::format("address {}: missing port", addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  int rv = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rv != 0) return base::Fail(fmt::format("address {}: {}", addr, gai_strerror(rv)));
  // Prefer IPv4 for names such as "localhost" that resolve to both.
  addrinfo* pick = res;
  for (addrinfo* p = res; p; p = p->ai_next)
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  SockAddr out;
  // Copied before freeaddrinfo, which frees the list that ai_addr points into.
  std::memcpy(&out.ss, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

// Only an empty, "::" or "[::]" host is widened: to IPv6 any with dual set when an IPv6 socket can
// be made, else to IPv4 any. Other hosts are returned as resolved.
base::Result<SockAddr> ResolveListenAddr(const std::string& addr, bool* dual) {
  *dual = false;
  auto given = ResolveAddr(addr, true);
  if (!given) return given;
  std::string host = addr.substr(0, addr.rfind(':'));
  if (host != "" && host != "::" && host != "[::]") return given;
  SockAddr out;
  Fd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Only a missing IPv6 family falls back to IPv4; other socket failures still choose IPv6.
  if (!probe && errno == EAFNOSUPPORT) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&out.ss);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    out.len = sizeof(sockaddr_in6);
    *dual = true;
  }
  out.setPort(given->port());
  return out;
}

// Creates the socket only, with no bind.
base::Result<Fd> ListenSocket(const SockAddr& a, bool dual, int type) {
  Fd fd(::socket(a.ss.ss_family, type | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail("socket: " + ErrnoText(errno));
  if (a.ss.ss_family == AF_INET6) {
    // Set either way: the system default (bindv6only) may be either.
    int v6only = dual ? 0 : 1;
    if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
      return base::Fail("setsockopt ipv6_v6only: " + ErrnoText(errno));
  }
  return fd;
}

bool IsWildcard(const SockAddr& a) {
  if (a.ss.ss_family == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr);
  return reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr.s_addr == htonl(INADDR_ANY);
}

std::unique_ptr<ConnLimiter::Slot> ConnLimiter::Take(const std::shared_ptr<ConnLimiter>& l,
                                                     const sockaddr* peer) {
  std::string ip = AddrText(peer);
  if (auto c = ip.rfind(':'); c != std::string::npos) ip.resize(c);  // the port goes
  base::MutexLock lk(l->mu_);
  size_t& n = l->held_[ip];
  // Null means the address already holds its limit of slots.
  if (n >= l->per_) return nullptr;
  n++;
  return std::make_unique<Slot>(l, std::move(ip));
}

// Erasing at zero keeps the map to addresses that hold slots; an unknown address is ignored.
void ConnLimiter::give(const std::string& ip) {
  base::MutexLock lk(mu_);
  auto it = held_.find(ip);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

}  // namespace transport

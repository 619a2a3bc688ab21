// zero_rtt: how long a conversation on a fresh connection takes when it
// resumes from the previous one's ticket, so the round trips that early
// data saves show (run it through bench/linkemu).
//
//   zero_rtt -addr 127.0.0.1:P -ca cert.pem -server-name localhost
//            -transport tcp|quic -n 20
//
// Each of the n conversations dials anew (TLS over TCP: one dialer, each
// connection resuming; QUIC: one connection each) and sends one small GET;
// the first has no ticket yet. Prints one JSON line: the first and the
// median of the others in milliseconds, and how many went as early data.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/base/flags.h"
#include "tools/client/client.h"

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:28443", ca, name = "localhost", kind = "tcp", path = "/hello.txt";
  int64_t n = 20;
  base::FlagSet fs("zero_rtt");
  fs.String(&addr, "addr", addr, "relay address");
  fs.String(&ca, "ca", "", "CA file");
  fs.String(&name, "server-name", name, "TLS server name");
  fs.String(&kind, "transport", kind, "tcp or quic");
  fs.String(&path, "path", path, "path to GET");
  fs.Int64(&n, "n", n, "conversations, at most 1000");
  fs.Parse(argc, argv);
  n = std::clamp<int64_t>(n, 2, 1000);
  transport::DialConfig cfg;
  cfg.Addr = addr;
  cfg.CAFile = ca;
  cfg.ServerName = name;
  std::shared_ptr<transport::TcpDialer> tcp;
  if (kind == "tcp") tcp = std::move(*transport::TcpDialer::New(cfg));
  client::Call call;
  call.path = path;
  auto payload = client::BuildRequest(call);
  std::vector<double> ms;
  int64_t early = 0, failed = 0;
  for (int64_t i = 0; i < n; i++) {
    auto t0 = std::chrono::steady_clock::now();
    client::Exchange x;
    if (tcp) {
      auto c = tcp->Dial();
      if (c) {
        x = client::Run(**c, meta::FrameType::kRequest, *payload);
        (void)(*c)->Close();
      }
    } else if (auto q = transport::DialQUIC(cfg); q) {
      if (auto s = (*q)->OpenStream(); s) x = client::Run(**s, meta::FrameType::kRequest, *payload);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      // The next dial resumes from this connection's ticket.
      for (int k = 0; k < 200 && (*q)->TicketsReceived() == 0; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      early += (*q)->EarlyData() == transport::QuicClient::Early::kAccepted;
      (*q)->Close();
      if (x.outcome != client::Exchange::kEnd) {
        failed++;
        fmt::print(stderr, "zero_rtt: conversation {} failed: {} {}\n", i, x.brokenBy, x.error);
      }
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (x.outcome != client::Exchange::kEnd) {
      failed++;
      fmt::print(stderr, "zero_rtt: conversation {} failed: {} {}\n", i, x.brokenBy, x.error);
    }
  }
  if (tcp) early = tcp->EarlyAccepted();
  double first = ms.front();
  std::vector<double> rest(ms.begin() + 1, ms.end());
  std::sort(rest.begin(), rest.end());
  fmt::print("{{\"transport\":\"{}\",\"n\":{},\"first_ms\":{:.1f},\"resumed_median_ms\":{:.1f},"
             "\"early\":{},\"failed\":{}}}\n",
             kind, n, first, rest[rest.size() / 2], early, failed);
  return failed == 0 ? 0 : 1;
}

// crosschat: relay-load's chat (the same conversation, byte for byte) with
// a choice of node per turn, to time delta turns whose base another cluster
// node holds. The first turn goes whole to -addr; later turns go to
//   -route same   -addr (every base is local: the single-node figure)
//   -route cross  -other (the base is always on -addr: every turn forwarded)
//   -route alt    -other and -addr in turn
// Bounded by -turns and -max-time. Writes the per-turn figures as JSON.
#include <chrono>
#include <cstdio>
#include <fstream>

#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "tools/client/chat.h"
#include "tools/client/client.h"

namespace {
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}
}  // namespace

int main(int argc, char** argv) {
  std::string addr, other, kind, ca, route, jsonOut;
  int64_t turns, chatBase, maxSeconds;
  base::FlagSet fs("crosschat");
  fs.String(&addr, "addr", "127.0.0.1:28443", "the node that gets the first turn");
  fs.String(&other, "other", "", "the other node");
  fs.String(&kind, "transport", "quic", "quic or tcp");
  fs.String(&ca, "ca", "", "CA file");
  fs.String(&route, "route", "same", "same, cross or alt");
  fs.Int64(&turns, "turns", 50, "turns");
  fs.Int64(&chatBase, "chat-base", 1 << 20, "bytes of earlier conversation before the first turn");
  fs.Int64(&maxSeconds, "max-time", 60, "stop starting turns after this many seconds");
  fs.String(&jsonOut, "json", "", "write the figures as JSON to this file");
  fs.Parse(argc, argv);

  transport::DialConfig dc;
  dc.Addr = addr;
  dc.CAFile = ca;
  dc.Insecure = ca.empty();
  dc.ServerName = "localhost";
  client::Dialer first(kind, dc);
  dc.Addr = other.empty() ? addr : other;
  client::Dialer second(kind, dc);

  std::string convo = client::ChatHistory(chatBase);
  std::vector<double> ms;
  std::vector<int64_t> bodies, wire;
  int64_t errors = 0, resends = 0;
  base::ByteVec prev;
  auto stopAt = Clock::now() + std::chrono::seconds(maxSeconds);
  for (int64_t t = 0; t < turns && Clock::now() < stopAt; t++) {
    client::AppendChatTurn(convo, t);
    client::Call call = client::ChatCall(convo, prev);
    bool toOther = t > 0 && (route == "cross" || (route == "alt" && t % 2 == 1));
    client::Dialer& d = toOther ? second : first;
    auto payload = client::BuildRequest(call);
    auto t0 = Clock::now();
    client::Exchange x;
    auto c = d.Open();
    if (payload && c) x = client::Run(**c, meta::FrameType::kRequest, *payload);
    int64_t sent = payload ? int64_t(payload->size()) : 0;
    if (x.outcome == client::Exchange::kResend) {  // the base was found nowhere
      resends++;
      call.encoding = meta::EncZstd;
      payload = client::BuildRequest(call);
      c = d.Open();
      if (payload && c) x = client::Run(**c, meta::FrameType::kRequest, *payload);
      if (payload) sent += int64_t(payload->size());
    }
    ms.push_back(since(t0));
    if (x.outcome != client::Exchange::kEnd) errors++;
    bodies.push_back(int64_t(call.body.size()));
    wire.push_back(sent);
    prev = call.body;
  }
  printf("route=%s transport=%s turns=%zu errors=%lld resends=%lld\n", route.c_str(),
         kind.c_str(), ms.size(), (long long)errors, (long long)resends);
  if (!jsonOut.empty()) {
    base::JsonWriter w(2);
    w.BeginObject();
    w.Key("route"); w.String(route);
    w.Key("transport"); w.String(kind);
    w.Key("errors"); w.Int(errors);
    w.Key("resends"); w.Int(resends);
    w.Key("turn_ms");
    w.BeginArray();
    for (double v : ms) w.Float(v);
    w.EndArray();
    w.Key("body_bytes");
    w.BeginArray();
    for (int64_t v : bodies) w.Int(v);
    w.EndArray();
    w.Key("wire_bytes");
    w.BeginArray();
    for (int64_t v : wire) w.Int(v);
    w.EndArray();
    w.EndObject();
    std::ofstream(jsonOut) << w.str() << "\n";
  }
  return errors ? 1 : 0;
}

// basecopy: the Redis work of copying each delta base into Redis (the
// design cluster mode did not take), timed against a real redis-server,
// for the bases of relay-load's chat. Per turn: SET the body by its hash
// with EX when it becomes a base; then, as a node that lacks it, GET it
// and check its BLAKE3 hash before it could decode against it. Also the
// Redis memory per base (INFO memory, MEMORY USAGE) and the bytes to and
// from Redis (INFO stats). The relay does none of this; this is the model.
// Bounded by -turns.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/codec/dcz.h"
#include "tools/client/chat.h"

namespace {
using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A field of INFO's answer, as a number.
int64_t Info(redisContext* c, const char* section, const std::string& field) {
  auto* r = static_cast<redisReply*>(redisCommand(c, "INFO %s", section));
  int64_t v = -1;
  if (r && r->type == REDIS_REPLY_STRING) {
    std::string s(r->str, r->len);
    auto p = s.find(field + ":");
    if (p != std::string::npos) v = std::stoll(s.substr(p + field.size() + 1));
  }
  freeReplyObject(r);
  return v;
}
}  // namespace

int main(int argc, char** argv) {
  std::string host, jsonOut;
  int64_t port, turns, chatBase, ex;
  base::FlagSet fs("basecopy");
  fs.String(&host, "host", "127.0.0.1", "redis-server address");
  fs.Int64(&port, "port", 6379, "redis-server port");
  fs.Int64(&turns, "turns", 50, "turns");
  fs.Int64(&chatBase, "chat-base", 1 << 20, "bytes of earlier conversation before the first turn");
  fs.Int64(&ex, "ex", 3600, "expiry of a base copy, seconds");
  fs.String(&jsonOut, "json", "", "write the figures as JSON to this file");
  fs.Parse(argc, argv);

  redisContext* c = redisConnect(host.c_str(), int(port));
  if (!c || c->err) {
    fprintf(stderr, "basecopy: redis %s:%lld: %s\n", host.c_str(), (long long)port,
            c ? c->errstr : "no memory");
    return 1;
  }
  const int64_t mem0 = Info(c, "memory", "used_memory");
  const int64_t in0 = Info(c, "stats", "total_net_input_bytes");
  const int64_t out0 = Info(c, "stats", "total_net_output_bytes");

  std::string convo = client::ChatHistory(chatBase);
  std::vector<double> setMs, getMs, checkMs, missMs;
  std::vector<int64_t> sizes, usage;
  int64_t errors = 0, setIn = 0, setOut = 0, getIn = 0, getOut = 0;
  for (int64_t t = 0; t < turns; t++) {
    client::AppendChatTurn(convo, t);
    std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(convo.data()), convo.size());
    codec::Hash h = codec::Sum(body);  // the store hashes every base anyway
    std::string key = "relay:basebody:" + h.String();

    int64_t i0 = Info(c, "stats", "total_net_input_bytes");
    int64_t o0 = Info(c, "stats", "total_net_output_bytes");
    auto t0 = Clock::now();
    auto* r = static_cast<redisReply*>(redisCommand(c, "SET %b %b EX %lld", key.data(), key.size(),
                                                    convo.data(), convo.size(), (long long)ex));
    setMs.push_back(since(t0));
    if (!r || r->type != REDIS_REPLY_STATUS) errors++;
    freeReplyObject(r);
    int64_t i1 = Info(c, "stats", "total_net_input_bytes");
    int64_t o1 = Info(c, "stats", "total_net_output_bytes");

    // The node that misses: fetch, then check the bytes against the hash.
    t0 = Clock::now();
    r = static_cast<redisReply*>(redisCommand(c, "GET %b", key.data(), key.size()));
    getMs.push_back(since(t0));
    auto t1 = Clock::now();
    bool ok = r && r->type == REDIS_REPLY_STRING &&
              codec::Sum({reinterpret_cast<const uint8_t*>(r->str), r->len}) == h;
    checkMs.push_back(since(t1));
    missMs.push_back(since(t0));
    if (!ok) errors++;
    freeReplyObject(r);
    int64_t i2 = Info(c, "stats", "total_net_input_bytes");
    int64_t o2 = Info(c, "stats", "total_net_output_bytes");
    // Each INFO's own command and answer is counted too; what it adds is
    // the same for SET and GET, and small against a megabyte.
    setIn += i1 - i0, setOut += o1 - o0, getIn += i2 - i1, getOut += o2 - o1;

    r = static_cast<redisReply*>(redisCommand(c, "MEMORY USAGE %b", key.data(), key.size()));
    usage.push_back(r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1);
    freeReplyObject(r);
    sizes.push_back(int64_t(convo.size()));
  }
  const int64_t mem1 = Info(c, "memory", "used_memory");
  const int64_t in1 = Info(c, "stats", "total_net_input_bytes");
  const int64_t out1 = Info(c, "stats", "total_net_output_bytes");
  redisFree(c);

  auto n = int64_t(setMs.size());
  printf("turns=%lld errors=%lld used_memory +%lld (%lld per base) net in +%lld out +%lld\n",
         (long long)n, (long long)errors, (long long)(mem1 - mem0),
         (long long)((mem1 - mem0) / std::max<int64_t>(n, 1)), (long long)(in1 - in0),
         (long long)(out1 - out0));
  if (!jsonOut.empty()) {
    base::JsonWriter w(2);
    w.BeginObject();
    w.Key("errors"); w.Int(errors);
    w.Key("used_memory_before"); w.Int(mem0);
    w.Key("used_memory_after"); w.Int(mem1);
    w.Key("set_net_in"); w.Int(setIn);
    w.Key("set_net_out"); w.Int(setOut);
    w.Key("get_net_in"); w.Int(getIn);
    w.Key("get_net_out"); w.Int(getOut);
    auto arr = [&](const char* k, const auto& v) {
      w.Key(k);
      w.BeginArray();
      for (auto x : v) {
        if constexpr (std::is_floating_point_v<std::decay_t<decltype(x)>>) w.Float(x);
        else w.Int(x);
      }
      w.EndArray();
    };
    arr("body_bytes", sizes);
    arr("memory_usage", usage);
    arr("set_ms", setMs);
    arr("get_ms", getMs);
    arr("check_ms", checkMs);
    arr("miss_ms", missMs);
    w.EndObject();
    std::ofstream(jsonOut) << w.str() << "\n";
  }
  return errors ? 1 : 0;
}

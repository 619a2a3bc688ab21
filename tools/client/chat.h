// The synthetic chat of relay-load and the benchmarks, so that every tool
// sends the same bodies (hence the same delta bases).
#pragma once

#include <cstdint>
#include <string>

#include "tools/client/client.h"

namespace client {

// The conversation's opening: "{\"messages\":[" and then, up to bytes,
// lower-case words from a fixed generator, so it compresses like text and
// not like a repeated block.
inline std::string ChatHistory(int64_t bytes) {
  std::string convo = "{\"messages\":[";
  uint32_t seed = 12345;
  while (int64_t(convo.size()) < bytes) {
    seed = seed * 1103515245 + 12345;
    int len = 2 + int(seed >> 28);
    for (int k = 0; k < len; k++) {
      seed = seed * 1103515245 + 12345;
      convo.push_back(char('a' + (seed >> 16) % 26));
    }
    convo.push_back(' ');
  }
  return convo;
}

// Turn t's new messages, about 2 KiB.
inline void AppendChatTurn(std::string& convo, int64_t t) {
  for (int k = 0; k < 20; k++)
    convo += "{\"role\":\"user\",\"content\":\"turn " + std::to_string(t) + " line " +
             std::to_string(k) + " with some words that vary " + std::to_string(t * 31 + k) +
             "\"},";
}

// A turn's request: the conversation so far POSTed to /chat under a new
// key, as a dcz delta against prev (the previous turn's body), or as a
// zstd body on the first turn (prev empty).
inline Call ChatCall(const std::string& convo, const base::ByteVec& prev) {
  Call call;
  call.method = "POST";
  call.path = "/chat";
  call.body.assign(convo.begin(), convo.end());
  call.resultHash = true;
  call.idemKey = RandomKey();
  call.encoding = prev.empty() ? meta::EncZstd : meta::EncDcz;
  call.base = prev;
  return call;
}

}  // namespace client

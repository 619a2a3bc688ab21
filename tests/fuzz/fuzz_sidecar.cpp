// The sidecar reader at restore, driven through spool::Manager::New over a
// fresh folder holding one data file and its sidecar. Input: the sidecar
// text, a NUL, then the data file's bytes. A restored entry must then read
// and answer event look-ups without failing.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/spool/spool.h"
#include "tests/fuzz/check.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, std::span<const uint8_t> b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// One folder per process, emptied between runs.
fs::path scratch() { return FuzzScratchDir("sidecar"); }

// The key restore would take from the sidecar: the last string member
// named "key" in any case.
std::optional<spool::Key> sidecarKey(std::span<const uint8_t> meta) {
  auto j = nlohmann::json::parse(meta.begin(), meta.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::optional<spool::Key> key;
  for (auto& [name, v] : j.items()) {
    std::string n = name;
    for (char& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (n != "key" || !v.is_string()) continue;
    base::ByteVec b;
    if (base::Unhex(v.get<std::string>(), &b) && b.size() == 32) key = spool::Key::From(b.data());
  }
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const uint8_t* nul = size ? static_cast<const uint8_t*>(std::memchr(data, 0, size)) : nullptr;
  size_t metaLen = nul ? size_t(nul - data) : size;
  std::span<const uint8_t> meta = in.first(metaLen);
  std::span<const uint8_t> dat = nul ? in.subspan(metaLen + 1) : std::span<const uint8_t>{};

  fs::path dir = scratch();
  std::error_code ec;
  fs::remove_all(dir / "idem", ec);
  fs::remove_all(dir / "tmp", ec);
  fs::create_directories(dir / "idem");
  // The name need not match the key: restore goes by the sidecar.
  writeFile(dir / "idem" / "00112233445566778899aabbccddeeff.dat", dat);
  writeFile(dir / "idem" / "00112233445566778899aabbccddeeff.meta", meta);

  auto m = spool::Manager::New(dir.string(), 1 << 20, 1 << 20);
  FUZZ_CHECK(m.has_value());
  FUZZ_CHECK((*m)->Len() <= 1);
  if (auto key = sidecarKey(meta)) {
    auto e = (*m)->Lookup(*key);
    FUZZ_CHECK(e.has_value());
    if (*e) {
      int64_t off = 0;
      for (int i = 0; i < 64; i++) {
        auto got = (*e)->ReadFrom(off, 1 << 14);
        if (!got || got->empty()) break;
        off += int64_t(got->size());
      }
      FUZZ_CHECK(off <= std::max<int64_t>(0, (*e)->Written()));
      (void)(*e)->EventOffset("1");
      (void)(*e)->Head();
    }
  }
  (void)(*m)->Close();
  return 0;
}

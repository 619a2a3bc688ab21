// The option parser (internal/base/flags) over an argument list: the input
// split at NUL bytes. Whatever parses must parse again, to the same values,
// from the values written back in the notation -help shows.
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/flags.h"
#include "tests/fuzz/check.h"

namespace {

struct Opts {
  std::string listen;
  int64_t maxBody = 0;
  base::Duration idle{};
  bool verbose = false;
  std::vector<std::string> upstreams;

  void Register(base::FlagSet& fs) {
    fs.String(&listen, "listen", ":8443", "address");
    fs.Int64(&maxBody, "max-body", 1 << 20, "bytes");
    fs.Dur(&idle, "idle", std::chrono::seconds(90), "idle time");
    fs.Bool(&verbose, "v", false, "verbose");
    fs.List(&upstreams, "upstream", "repeatable");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Splits the input at NUL bytes into at most 64 arguments: input with no NUL, empty input
  // included, gives one argument, and a trailing NUL gives a last empty argument, as "a\0" gives
  // "a" and "".
  while (args.size() < 64) {
    size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }

  // Each parse needs its own Opts and FlagSet, because Register binds the fields so that parsing
  // writes straight into them.
  Opts o;
  base::FlagSet fs("relay-fuzz");
  o.Register(fs);
  std::vector<std::string> rest;
  bool help = false;
  std::string err = fs.TryParse(args, &rest, &help);
  FUZZ_CHECK(!fs.Usage().empty());
  // Help requests and parse errors end the run; only a clean parse goes on to the round trip.
  if (help || !err.empty()) return 0;
  FUZZ_CHECK(rest.size() <= args.size());
  // What is left over must be the input list's own tail, in order.
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - long(rest.size())));

  // The values are written back using single and double dashes and both the separate-value and "="
  // spellings, so the second parse goes through each form.
  std::vector<std::string> again = {"-listen", o.listen, "--max-body=" + std::to_string(o.maxBody),
                                    "-idle", base::FormatDuration(o.idle),
                                    o.verbose ? "-v" : "-v=false"};
  for (const auto& u : o.upstreams) again.push_back("-upstream=" + u);
  // The closing "--" ends the options; nothing follows it, so the leftovers must come back empty.
  again.push_back("--");
  Opts b;
  base::FlagSet fs2("relay-fuzz");
  b.Register(fs2);
  std::vector<std::string> rest2;
  err = fs2.TryParse(again, &rest2, &help);
  FUZZ_CHECK(err.empty() && !help && rest2.empty());
  // The duration must survive FormatDuration and being parsed again without loss.
  FUZZ_CHECK(b.listen == o.listen && b.maxBody == o.maxBody && b.idle == o.idle &&
             b.verbose == o.verbose && b.upstreams == o.upstreams);
  return 0;
}

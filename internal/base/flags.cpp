/*
 * Parses command-line flags. Each registration method stores the default into its destination and
 * appends a Flag record whose set callback parses a value text into that destination. TryParse
 * walks the arguments and matches names against those records, and Parse wraps it, printing usage
 * and exiting on help or error. Usage lists the flags sorted by name, each with its default text.
 */
#include "internal/base/flags.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace base {

namespace {

// Accepts an optional sign and an optional 0x prefix, parses the magnitude as unsigned, then
// checks it against the int64 range. The negative side allows one more, so INT64_MIN itself
// parses.
bool ParseInt64(const std::string& s, int64_t* out) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // Because of the size() > 2 test, a lone "0x" goes to from_chars, which stops after the 0 and
  // then fails the end check.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  if (v.empty()) return false;
  uint64_t u = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), u, base);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return false;
  if (neg ? u > uint64_t(INT64_MAX) + 1 : u > uint64_t(INT64_MAX)) return false;
  *out = neg ? int64_t(0 - u) : int64_t(u);
  return true;
}

}  // namespace

void FlagSet::String(std::string* dst, std::string name, std::string def, std::string help) {
  *dst = def;
  flags_.push_back({std::move(name), "string", std::move(help),
                    def.empty() ? "" : fmt::format("\"{}\"", def), false,
                    [dst](const std::string& v) {
                      *dst = v;
                      return true;
                    }});
}

void FlagSet::Int64(int64_t* dst, std::string name, int64_t def, std::string help) {
  *dst = def;
  // A zero default, like an empty string default, shows no "(default ...)" text in Usage.
  flags_.push_back({std::move(name), "int", std::move(help), def ? std::to_string(def) : "",
                    false, [dst](const std::string& v) { return ParseInt64(v, dst); }});
}

void FlagSet::Dur(Duration* dst, std::string name, Duration def, std::string help) {
  *dst = def;
  flags_.push_back({std::move(name), "duration", std::move(help),
                    def.count() ? FormatDuration(def) : "", false,
                    [dst](const std::string& v) {
                      auto d = ParseDuration(v);
                      if (!d) return false;
                      *dst = *d;
                      return true;
                    }});
}

void FlagSet::Bool(bool* dst, std::string name, bool def, std::string help) {
  *dst = def;
  // Bool flags show no type word in Usage. Through isBool they take a value only in the
  // -name=value form.
  flags_.push_back({std::move(name), "", std::move(help), def ? "true" : "", true,
                    [dst](const std::string& v) {
                      if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" ||
                          v == "True")
                        *dst = true;
                      else if (v == "0" || v == "f" || v == "F" || v == "false" ||
                               v == "FALSE" || v == "False")
                        *dst = false;
                      else
                        return false;
                      return true;
                    }});
}

void FlagSet::Func(std::string name, std::string def, std::string help,
                   std::function<bool(const std::string&)> set) {
  flags_.push_back({std::move(name), "string", std::move(help),
                    def.empty() ? "" : fmt::format("\"{}\"", def), false, std::move(set)});
}

void FlagSet::List(std::vector<std::string>* dst, std::string name, std::string help) {
  flags_.push_back({std::move(name), "value", std::move(help), "", false,
                    [dst](const std::string& v) {
                      dst->push_back(v);
                      return true;
                    }});
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (!f->type.empty()) out += " " + f->type;
    out += "\n    \t" + f->help;
    if (!f->defText.empty()) out += fmt::format(" (default {})", f->defText);
    out += "\n";
  }
  return out;
}

std::string FlagSet::TryParse(const std::vector<std::string>& args,
                              std::vector<std::string>* rest, bool* help) {
  *help = false;
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // Parsing stops at the first argument that is not a flag. A lone "-" counts as a non-flag,
    // while "--" is consumed and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      i++;
      break;
    }
    std::string name = a.substr(dashes);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return "bad flag syntax: " + a;
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = std::find_if(flags_.begin(), flags_.end(), [&](auto& f) { return f.name == name; });
    if (it == flags_.end()) {
      // -h and -help ask for usage only when no flag of that name is registered, and parsing stops
      // there.
      if (name == "h" || name == "help") {
        *help = true;
        return "";
      }
      return "flag provided but not defined: -" + name;
    }
    if (it->isBool) {
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      // A non-bool flag without '=' takes the next argument as its value whatever it looks like,
      // so "-name -x" sets name to "-x".
      if (i + 1 >= args.size()) return "flag needs an argument: -" + name;
      value = args[++i];
    }
    if (!it->set(value))
      return fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name);
  }
  // Everything from the first non-flag onward is returned unchanged.
  rest->assign(args.begin() + long(i), args.end());
  return "";
}

std::vector<std::string> FlagSet::Parse(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc), rest;
  bool help = false;
  std::string err = TryParse(args, &rest, &help);
  // Help prints usage and exits with status 0. A parse error is printed before usage and exits
  // with status 2.
  if (help || !err.empty()) {
    std::string text = err.empty() ? Usage() : err + "\n" + Usage();
    fputs(text.c_str(), stderr);
    std::exit(help ? 0 : 2);
  }
  return rest;
}

}  // namespace base

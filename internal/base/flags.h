// Command-line options: single-dash long names ("-name value" or
// "-name=value"; a double dash works too); parsing stops at the first
// non-option or after "--". An unknown option or bad value prints the usage
// text and exits 2; -h/-help prints it and exits 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/duration.h"

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string* dst, std::string name, std::string def, std::string help);
  void Int64(int64_t* dst, std::string name, int64_t def, std::string help);
  void Dur(Duration* dst, std::string name, Duration def, std::string help);
  void Bool(bool* dst, std::string name, bool def, std::string help);
  // Repeatable: every occurrence appends.
  void List(std::vector<std::string>* dst, std::string name, std::string help);
  // A value checked and taken by set, which returns false for a bad one;
  // def is only shown in the usage text.
  void Func(std::string name, std::string def, std::string help,
            std::function<bool(const std::string&)> set);

  // Parses argv[1..]; returns the arguments after the options.
  std::vector<std::string> Parse(int argc, char** argv);
  // Parse without exiting: an error text, or empty on success; *help is set
  // for -h/-help.
  std::string TryParse(const std::vector<std::string>& args, std::vector<std::string>* rest,
                       bool* help);
  std::string Usage() const;

 private:
  struct Flag {
    std::string name, type, help, defText;
    bool isBool = false;
    std::function<bool(const std::string&)> set;
  };
  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace base

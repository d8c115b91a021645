// A named command-line flag set with the parsing rules of Go's flag package, which the product's operators
// and install scripts rely on:
//   - "-name" or "--name"; "-name=value" or "-name value" (a boolean flag takes no separate value: "-b" alone
//     means true and "-b=false" sets it false);
//   - parsing stops before the first non-flag argument (or a lone "-") and after "--";
//   - the last occurrence of a flag wins;
//   - "-h"/"-help" (unless defined) prints the usage listing and fails with ErrHelp.
// Errors are returned, never fatal; each error text is also written to the output followed by the usage listing.
// Flags marked secret never show their default in the listing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace kavren::config {

class FlagSet {
 public:
  using Output = std::function<void(std::string_view text)>;

  // "flag: help requested"
  static const base::Error ErrHelp;

  FlagSet(std::string name, Output output);

  // Each definition stores the default in *target; the target must outlive the set.
  void String(std::string_view name, std::string* target, std::string def, std::string usage, bool secret = false);
  void Int(std::string_view name, int64_t* target, int64_t def, std::string usage);
  void Bool(std::string_view name, bool* target, bool def, std::string usage);
  void Duration(std::string_view name, base::Duration* target, base::Duration def, std::string usage);

  base::Status Parse(std::span<const std::string> args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <name>:" and one entry per flag in name order.
  std::string Usage() const;
  // Each flag's default as the listing would print it, by name, zero values included ("false", "0", "0s");
  // a string is quoted, an empty one and a secret's default give "".
  std::map<std::string, std::string, std::less<>> Defaults() const;

 private:
  enum class Kind { kString, kInt, kBool, kDuration };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defText;  // the default as the listing prints it
    bool secret = false;
    void* target;
  };
  void define(std::string_view name, Flag f);
  // Sets the flag from text; the error is the bare cause ("parse error", "value out of range").
  base::Status set(Flag& f, std::string_view value);
  base::Error fail(std::string message);

  std::string name_;
  Output output_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// Go's %q of a text: double-quoted, with \", \\, \n and friends, \xNN for control bytes and invalid UTF-8.
std::string GoQuote(std::string_view s);

}  // namespace kavren::config

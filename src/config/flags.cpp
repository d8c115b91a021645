/*
 * Keeps a table of typed flags by name and writes parsed values straight into variables the caller
 * owns. Defining a flag stores its default in the target and keeps a text form of it. Parse then
 * walks the arguments from left to right, looks each name up and lets set convert the text and
 * store it through the untyped pointer. Flags must be defined before Parse runs, because an
 * unknown name is an error. Defaults and Usage read only the stored texts, so parsing does not
 * change what they return.
 */
#include "config/flags.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "base/strings.h"

namespace kavren::config {

const base::Error FlagSet::ErrHelp = base::Error::Sentinel("flag: help requested");

namespace {

}  // namespace

std::string GoQuote(std::string_view s) {
  return base::Quote(s);
}

// An empty output is replaced here, so fail and Parse can call output_ without a check. fwrite
// gets the length because a string_view need not end in a NUL.
FlagSet::FlagSet(std::string name, Output output) : name_(std::move(name)), output_(std::move(output)) {
  if (!output_) {
    output_ = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
  }
}

void FlagSet::define(std::string_view name, Flag f) {
  // emplace keeps the existing entry when the name is taken and reports false. Two definitions of
  // one name would leave the second target out of the table, so the process stops.
  if (!flags_.emplace(std::string(name), std::move(f)).second) {
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), int(name.size()), name.data());
    std::abort();
  }
}

void FlagSet::String(std::string_view name, std::string* target, std::string def, std::string usage, bool secret) {
  *target = def;
  // def is moved only after it was copied into the target; in the other order the target could
  // receive an emptied string.
  define(name, Flag{Kind::kString, std::move(usage), std::move(def), secret, target});
}

void FlagSet::Int(std::string_view name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  define(name, Flag{Kind::kInt, std::move(usage), std::to_string(def), false, target});
}

void FlagSet::Bool(std::string_view name, bool* target, bool def, std::string usage) {
  *target = def;
  define(name, Flag{Kind::kBool, std::move(usage), def ? "true" : "false", false, target});
}

void FlagSet::Duration(std::string_view name, base::Duration* target, base::Duration def, std::string usage) {
  *target = def;
  define(name, Flag{Kind::kDuration, std::move(usage), base::FormatDuration(def), false, target});
}

// The casts from void* are valid because each defining method pairs its Kind with the matching
// pointer type. A typed target is written only after the conversion succeeds, so a malformed
// number leaves the earlier value in place.
base::Status FlagSet::set(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      return base::Ok();
    case Kind::kInt: {
      auto v = base::ParseInt(value, 64);
      if (!v) {
        // The range case is recognised by the wording of the ParseInt error, so a change of that
        // wording would turn it into "parse error".
        bool range = v.error().Message().find("out of range") != std::string::npos;
        return base::Fail(range ? "value out of range" : "parse error");
      }
      *static_cast<int64_t*>(f.target) = *v;
      return base::Ok();
    }
    case Kind::kBool: {
      auto v = base::ParseBool(value);
      if (!v) return base::Fail("parse error");
      *static_cast<bool*>(f.target) = *v;
      return base::Ok();
    }
    case Kind::kDuration: {
      auto v = base::ParseDuration(value);
      if (!v) return base::Fail("parse error");
      *static_cast<base::Duration*>(f.target) = *v;
      return base::Ok();
    }
  }
  return base::Fail("parse error");
}

base::Error FlagSet::fail(std::string message) {
  output_(message + "\n");
  output_(Usage());
  return base::Error(std::move(message));
}

// Values are stored as they are met and not rolled back: when a later argument fails, the flags
// before it keep their new values, while Args() stays empty.
base::Status FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // The argument that stops the loop is not consumed, so it becomes the first entry of rest_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail(fail("bad flag syntax: " + s));
    ++i;
    bool hasValue = false;
    std::string_view value;
    // The first '=' splits the argument: "-a=b=c" gives name "a" and value "b=c", and "-a=" gives
    // an explicit empty value. The value is taken before name is shortened, since both are cut
    // from the same view.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is tested only after the lookup fails, which lets a set define its own "h" or "help".
      if (name == "help" || name == "h") {
        output_(Usage());
        return base::Fail(ErrHelp);
      }
      return base::Fail(fail(fmt::format("flag provided but not defined: -{}", name)));
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      if (!hasValue) value = "true";
      // The error may quote the value because Bool registers its flags as not secret.
      if (auto st = set(f, value); !st) {
        return base::Fail(fail(fmt::format("invalid boolean value {} for -{}: {}", GoQuote(value), name,
                                           st.error().Message())));
      }
      continue;
    }
    // The next argument is taken whatever it looks like, so "-n -5" sets n to -5.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return base::Fail(fail(fmt::format("flag needs an argument: -{}", name)));
    if (auto st = set(f, value); !st) {
      // A secret's value never appears in an error text.
      std::string shown = f.secret ? std::string("<hidden>") : GoQuote(value);
      return base::Fail(fail(fmt::format("invalid value {} for flag -{}: {}", shown, name, st.error().Message())));
    }
  }
  // For "-n 5 x -b" with an integer n, i stops at 2 and rest_ becomes "x", "-b".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return base::Ok();
}

std::map<std::string, std::string, std::less<>> FlagSet::Defaults() const {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [name, f] : flags_) {
    // Without this branch an empty string default would come out as a pair of quote characters.
    if (f.secret || (f.kind == Kind::kString && f.defText.empty())) {
      out.emplace(name, "");
    } else {
      out.emplace(name, f.kind == Kind::kString ? GoQuote(f.defText) : f.defText);
    }
  }
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    switch (f.kind) {
      case Kind::kString: line += " string"; break;
      case Kind::kInt: line += " int"; break;
      case Kind::kDuration: line += " duration"; break;
      case Kind::kBool: break;
    }
    // The line starts with three characters, so only a boolean flag with a one-letter name stays
    // within four and has its usage text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Zero defaults are found by comparing texts, so these literals must match what the defining
    // methods store, such as "0s" from FormatDuration.
    bool zero = (f.kind == Kind::kString && f.defText.empty()) || (f.kind == Kind::kInt && f.defText == "0") ||
                (f.kind == Kind::kBool && f.defText == "false") || (f.kind == Kind::kDuration && f.defText == "0s");
    if (!zero && !f.secret) {
      line += f.kind == Kind::kString ? fmt::format(" (default {})", GoQuote(f.defText))
                                      : fmt::format(" (default {})", f.defText);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace kavren::config

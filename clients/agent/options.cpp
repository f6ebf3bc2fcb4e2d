/*
 * Turns the command line into an Options value, or into an exit status with text to print. One
 * table, kOptionDefs, ties each option name to a kind, a usage text and the Options member it
 * sets; Usage walks it for the listing and ParseOptions looks names up in it. Parsing starts from
 * the defaults, overwrites members argument by argument, and checks several of the final values
 * only after the loop. The first problem found ends the parse with the message and the full
 * listing.
 */
#include "clients/agent/options.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "clients/agent/printer/codepage.h"
#include "clients/agent/printer/output.h"

namespace orvanta::agent {
namespace {

enum class Kind { kText, kInteger, kFlag };

// Describes one option. The member pointer that belongs to `kind` must be set, since Usage and
// ParseOptions follow it without a null check; the other two stay null.
struct OptionDef {
  std::string_view name;
  Kind kind;
  std::string_view usage;
  std::string Options::*text = nullptr;
  std::int64_t Options::*integer = nullptr;
  bool Options::*flag = nullptr;
};

// The order here is the order of the listing. The size must equal the number of entries: a larger
// one would leave a nameless text entry with a null member pointer, which Usage would then follow.
constexpr std::array<OptionDef, 17> kOptionDefs{{
    {"server", Kind::kText, "websocket endpoint", &Options::Server},
    {"token", Kind::kText, "server auth token", &Options::Token},
    {"api-key", Kind::kText, "branch api key", &Options::APIKey},
    {"restaurant", Kind::kText, "restaurant id", &Options::Restaurant},
    {"branch", Kind::kText, "branch id", &Options::Branch},
    {"printer", Kind::kText, "printer id", &Options::Printer},
    {"name", Kind::kText, "agent display name", &Options::Name},
    {"fail-rate", Kind::kInteger, "random failure rate in percent (0-100)", nullptr, &Options::FailRate},
    {"idle-timeout", Kind::kInteger, "seconds without anything from the server before reconnecting", nullptr,
     &Options::IdleTimeout},
    {"output", Kind::kText, "printer to print on: tcp://host[:port] or file:///dev/usb/lp0 (empty: log only)",
     &Options::Output},
    {"codepage", Kind::kText, "printer code page: PC437, PC850, PC858 or WPC1252", &Options::CodePage},
    {"beep", Kind::kFlag, "sound the printer's buzzer after each ticket", nullptr, nullptr, &Options::Beep},
    {"ledger", Kind::kText, "file of the tasks printed, so none prints twice (empty: orvanta-agent-<name>.ledger)",
     &Options::Ledger},
    {"confirm", Kind::kText, "wait for the printer to confirm each ticket: auto, on or off", &Options::Confirm},
    {"paper", Kind::kInteger, "paper width in mm: 58 (32 columns) or 80 (48 columns)", nullptr, &Options::Paper},
    {"logo", Kind::kText, "PNG image printed at the top of every ticket (empty: none)", &Options::Logo},
    {"qr-raster", Kind::kFlag, "print QR codes as images, for printers without the QR command", nullptr, nullptr,
     &Options::QRRaster},
}};

// Names match exactly, case included. The pointer refers to the static table and stays valid; null
// means unknown.
const OptionDef* FindOptionDef(std::string_view name) {
  for (const OptionDef& s : kOptionDefs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// A decimal integer with an optional sign that fits 64 bits; nothing else (no blanks, no fraction).
bool ParseInteger(std::string_view text, std::int64_t& out) {
  // std::from_chars takes a minus sign but no plus, so the plus is removed first. The second test
  // keeps "+-5" from being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // The error code catches overflow and text without digits, the end pointer catches leftovers:
  // "12x" stores 12 but still returns false.
  return ec == std::errc() && ptr == end;
}

ParseExit Failure(std::string_view program, std::string message) {
  return ParseExit{2, message + "\n" + Usage(program)};
}

}  // namespace

std::string Usage(std::string_view program) {
  // The defaults shown come from a fresh Options, so the listing follows the initialisers in the
  // struct.
  const Options defaults;
  std::string out = fmt::format("Usage: {} [options]\n", program);
  for (const OptionDef& s : kOptionDefs) {
    if (s.kind == Kind::kText) {
      out += fmt::format("  -{} string\n        {} (default \"{}\")\n", s.name, s.usage, defaults.*(s.text));
    } else if (s.kind == Kind::kInteger) {
      out += fmt::format("  -{} int\n        {} (default {})\n", s.name, s.usage, defaults.*(s.integer));
    } else {
      out += fmt::format("  -{}\n        {}\n", s.name, s.usage);
    }
  }
  out += "  -h, -help\n        print this listing and exit\n";
  out += "A value follows its option as the next argument or after \"=\" (-name=front or -name front).\n";
  return out;
}

// An option given twice keeps its last value. Options that are not given keep their defaults,
// which go through the same checks after the loop.
std::variant<Options, ParseExit> ParseOptions(std::string_view program, std::span<const std::string_view> args) {
  Options opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is too short to be an option and also ends the parsing.
    if (arg.size() < 2 || arg.front() != '-') break;  // the first argument that is not an option
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);  // "--name" is read as "-name"
    // Refuses "--name" with a third dash, and "-=x", which has no name.
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return Failure(program, fmt::format("bad option syntax: {}", arg));
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=" only, so "-token=a=b" gives the value "a=b". `has_value` tells
    // "-logo=", an explicit empty value, from "-logo", which takes the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Help ends the parse at once with status 0, before later arguments are read and before the
    // checks after the loop.
    if (name == "h" || name == "help") return ParseExit{0, Usage(program)};
    const OptionDef* def = FindOptionDef(name);
    if (def == nullptr) return Failure(program, fmt::format("unknown option: -{}", name));
    if (def->kind == Kind::kFlag) {
      // A flag takes no following argument; "-beep=false" turns it off.
      if (has_value && value != "true" && value != "false") {
        return Failure(program, fmt::format("invalid value \"{}\" for option -{}: not true or false", value, name));
      }
      opts.*(def->flag) = !has_value || value == "true";
      continue;
    }
    if (!has_value) {
      // The next argument is the value, whatever it looks like ("-token -x" sets the token "-x").
      if (i + 1 == args.size()) return Failure(program, fmt::format("option needs a value: -{}", name));
      // Advancing `i` here keeps the loop from reading the value as an option of its own.
      value = args[++i];
    }
    if (def->kind == Kind::kText) {
      opts.*(def->text) = std::string(value);
    } else if (!ParseInteger(value, opts.*(def->integer))) {
      return Failure(program, fmt::format("invalid value \"{}\" for option -{}: not an integer", value, name));
    }
  }
  // Checked after the loop, so only the value that finally holds counts: a bad -output overridden
  // by a good one is accepted. The parsed target is used just for its error; Options keeps the
  // text.
  if (!opts.Output.empty()) {
    if (auto target = printer::ParseOutput(opts.Output); !target) {
      return Failure(program, fmt::format("invalid value \"{}\" for option -output: {}", opts.Output, target.error()));
    }
  }
  if (!printer::CodePageByName(opts.CodePage)) {
    return Failure(program, fmt::format("invalid value \"{}\" for option -codepage: one of PC437, PC850, PC858, WPC1252",
                                        opts.CodePage));
  }
  if (opts.Paper != 58 && opts.Paper != 80) {
    return Failure(program, fmt::format("invalid value \"{}\" for option -paper: 58 or 80", opts.Paper));
  }
  if (opts.Confirm != "auto" && opts.Confirm != "on" && opts.Confirm != "off") {
    return Failure(program, fmt::format("invalid value \"{}\" for option -confirm: one of auto, on, off", opts.Confirm));
  }
  // Zero is refused along with negative numbers, so this option cannot switch the timeout off.
  if (opts.IdleTimeout <= 0) {
    return Failure(program, fmt::format("invalid value \"{}\" for option -idle-timeout: not a positive number of seconds",
                                        opts.IdleTimeout));
  }
  return opts;
}

}  // namespace orvanta::agent

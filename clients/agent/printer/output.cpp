/*
 * Splits an output URL into a file path or a TCP host and port by text checks alone, without a
 * lookup or a connection, and stops with an error text at the first rule the URL breaks.
 */
#include "clients/agent/printer/output.h"

#include <charconv>

namespace orvanta::agent::printer {

std::expected<OutputTarget, std::string> ParseOutput(std::string_view url) {
  OutputTarget t;
  if (url.starts_with("file://")) {
    t.Type = OutputTarget::Kind::kFile;
    t.Path = std::string(url.substr(7));
    if (!t.Path.starts_with('/')) return std::unexpected("file:// needs an absolute path (file:///dev/usb/lp0)");
    return t;
  }
  if (!url.starts_with("tcp://")) return std::unexpected("scheme must be tcp:// or file://");
  std::string_view rest = url.substr(6);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos || rest.find('@') != std::string_view::npos ||
      rest.find('?') != std::string_view::npos) {
    return std::unexpected("tcp:// takes a host and a port only");
  }
  std::string_view host = rest, port = kRawPrintPort;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed [ in the host");
    // The brackets are dropped here; OverTcp puts them back for its messages.
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected("bad text after the host");
      port = after.substr(1);
    }
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    // The first colon splits, so an IPv6 address without brackets fails: "fe80::1" leaves ":1" as
    // the port.
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("no host");
  unsigned number = 0;
  const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The number must fill the whole text: "91x" stops before the end, and a value too large for
  // unsigned sets ec. OverTcp converts Port later without a check of its own.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || number == 0 || number > 65535) {
    return std::unexpected("bad port");
  }
  t.Host = std::string(host);
  t.Port = std::string(port);
  return t;
}

}  // namespace orvanta::agent::printer

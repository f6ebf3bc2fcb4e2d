#pragma once
// Files built into the binary at build time (cmake/embed.cmake): each component that carries files
// has a function listing them.

#include <span>
#include <string_view>

namespace orvanta::platform {

/// One file as built in: its name relative to the folder it came from, and its bytes.
struct EmbeddedFile {
  std::string_view Name;
  std::string_view Bytes;
};

/// The bytes of the file `name` of `files`; nullptr data when there is none.
constexpr std::string_view FindEmbedded(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const EmbeddedFile& f : files) {
    if (f.Name == name) return f.Bytes;
  }
  return {};
}

}  // namespace orvanta::platform

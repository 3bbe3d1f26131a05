// The host's own reading of a mount's configuration file: what `lytfs info`
// shows, and which element is wrong when the library refuses a mount. The
// library reads the file itself at mount time; this only reports on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LytTools {

// One element of a parsed XML document: its name, its character data (all
// pieces concatenated) and its child elements in document order.
struct XmlElement {
  std::string name;
  std::string text;
  std::vector<XmlElement> children;
  int line = 0;
  // The first child of that name, or null.
  const XmlElement* Child(const std::string& child_name) const;
};

// Parses UTF-8 XML text. On failure returns nothing and sets `error` to a
// message with the line and column.
std::optional<XmlElement> ParseXml(const std::string& text, std::string* error);

// A number as the configuration file writes it: decimal, 0x-prefixed hex or
// hex with an h suffix, surrounding spaces allowed. Reading stops at the
// first character that does not fit and keeps what was read so far (12x is
// 12); an empty text or one that starts with no digit is not a number.
std::optional<uint64_t> ParseConfigNumber(const std::string& text);

// What the configuration says, with the library's defaults filled in.
struct ConfigSummary {
  bool emulated = false;
  std::string api_version = "2015-02-21";
  std::string server;
  uint32_t port = 0;
  std::string account;
  bool has_access_key = false;
  bool https = false;  // an SslSettings section exists (never for the emulator)
  bool verify_host = true;
  bool verify_peer = true;
  std::string ca_bundle;
  uint32_t chunk_size = 0;  // 0: the library's default of 4 MiB
  uint32_t parallel_reads = 4;
  uint32_t parallel_writes = 1;
  std::string home_path;
  bool administrator = false;
  std::string lock_directory;

  // The blob endpoint the mount talks to, e.g. "http://127.0.0.1:10000/devstoreaccount1".
  std::string EndpointUrl() const;
  uint32_t EffectiveChunkSize() const { return chunk_size ? chunk_size : 4u * 1024 * 1024; }
};

// Reads and checks the configuration file at `path`. Returns nothing and sets
// `problem` to a sentence naming the wrong element (or the XML error) when the
// file cannot be read or would be refused by the library.
std::optional<ConfigSummary> ReadConfigFile(const std::string& path, std::string* problem);

}  // namespace LytTools

// Runs the official JavaScript SDK (tests/interop/sdk.js, SDK pinned under
// tools/interop) against the test run's emulator and hands back what it
// printed. Blob contents travel through files in a scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace LytTest {

// A JSON string: the text in quotes, with the characters JSON requires
// escaped. Other bytes (UTF-8 included) stay as they are, as JSON.stringify
// leaves them.
inline std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Metadata as the SDK script prints it: a JSON object, keys in order.
inline std::string JsonObject(const std::map<std::string, std::string>& values) {
  std::string out = "{";
  for (const auto& [key, value] : values) {
    if (out.size() > 1) out += ",";
    out += JsonQuote(key) + ":" + JsonQuote(value);
  }
  return out + "}";
}

class Sdk {
 public:
  explicit Sdk(uint32_t port) : port_(port) {
    char pattern[] = "/tmp/lyt-interop-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir) folder_ = dir;
  }
  ~Sdk() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  Sdk(const Sdk&) = delete;
  Sdk& operator=(const Sdk&) = delete;

  // Runs the steps (JSON objects, see sdk.js) and returns the printed lines;
  // a failing run fails the test.
  std::vector<std::string> Run(const std::vector<std::string>& steps) {
    std::string request = folder_ + "/request" + std::to_string(runs_++) + ".json";
    {
      std::ofstream out(request);
      out << "{\"steps\":[";
      for (size_t i = 0; i < steps.size(); ++i) out << (i ? "," : "") << steps[i];
      out << "]}";
    }
    std::string command = Quote(Node()) + " " +
                          Quote(std::string(LYT_SOURCE_DIR) + "/tests/interop/sdk.js") + " " +
                          std::to_string(port_) + " " + Quote(request);
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
      ADD_FAILURE() << "cannot run " << command;
      return lines;
    }
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the SDK script failed (is the SDK installed? scripts/bootstrap installs it): "
        << command;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  // A file of the scratch folder holding `data`, for an upload step.
  std::string File(const std::string& data) {
    std::string path = folder_ + "/data" + std::to_string(files_++);
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static std::string CreateContainer(const std::string& container,
                                     const std::map<std::string, std::string>& metadata = {}) {
    return "{\"op\":\"createContainer\",\"container\":" + JsonQuote(container) +
           ",\"metadata\":" + JsonObject(metadata) + "}";
  }
  std::string Upload(const std::string& container, const std::string& blob, const std::string& data,
                     const std::map<std::string, std::string>& metadata = {}) {
    return "{\"op\":\"upload\",\"container\":" + JsonQuote(container) +
           ",\"blob\":" + JsonQuote(blob) + ",\"file\":" + JsonQuote(File(data)) +
           ",\"metadata\":" + JsonObject(metadata) + "}";
  }
  static std::string Describe(const std::string& container) {
    return "{\"op\":\"describe\",\"container\":" + JsonQuote(container) + "}";
  }
  // The blob's bytes as the SDK downloads them.
  std::string Download(const std::string& container, const std::string& blob) {
    std::string path = folder_ + "/download" + std::to_string(files_++);
    Run({"{\"op\":\"download\",\"container\":" + JsonQuote(container) +
         ",\"blob\":" + JsonQuote(blob) + ",\"file\":" + JsonQuote(path) + "}"});
    return Read(path);
  }
  static std::string DeleteContainer(const std::string& container) {
    return "{\"op\":\"deleteContainer\",\"container\":" + JsonQuote(container) + "}";
  }

 private:
  static std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // The node found at configure time, else the one on the PATH.
  static std::string Node() {
    std::string configured = LYT_NODE;
    if (!configured.empty() && configured.find("NOTFOUND") == std::string::npos) return configured;
    return "node";
  }

  uint32_t port_;
  std::string folder_;
  int runs_ = 0;
  int files_ = 0;
};

}  // namespace LytTest

/*
 * Reads the mount's XML configuration file, opened relative to the working directory, into plain
 * settings records. The Configuration constructor loads and checks the document once. Each Read
 * method then walks the kept root with the GetTagValue overloads. These share FindTag for the
 * required-or-optional rule and ParseConfigNumber for numeric text. A missing optional element
 * leaves the record's default in place, and every failure is thrown as a Common::Error.
 * ReadAccountSettings asks ReadEmulatorFlag whether the endpoint is required.
 */
#include "core/network/storage/backend/rio_dir/azure_s3_config/azure_s3_config.h"

#include <memory>

#include "core/common/error.h"
#include "core/common/error_codes.h"
#include "core/file/unix/posixsp.h"
#include "core/include/file/dir.h"
#include "core/include/file/file.h"
#include "core/network/storage/azure/client/client_factory.h"

LYT_SOURCE_FILE("core/network/storage/backend/rio_dir/azure_s3_config/azure_s3_config");

namespace Network::Storage {
namespace {

// The process's working directory; throws when it cannot be opened.
std::unique_ptr<posix_dir> OpenWorkingDir() {
  std::unique_ptr<posix_dir> dir(posix_dir::OpenWorkingDir());
  // A null working directory is reported as out of memory.
  if (!dir) Common::Error::File(Common::kErrNoMemory, LYT_SITE).Throw();
  return dir;
}

bool IsHexDigit(char16_t c, uint32_t& digit) {
  // Gives the value of any hex digit, even during a decimal parse. Accumulate then rejects digits
  // not below the base, so "a" stops a decimal number.
  if (c >= u'0' && c <= u'9')
    digit = c - u'0';
  else if (c >= u'a' && c <= u'f')
    digit = c - u'a' + 10;
  else if (c >= u'A' && c <= u'F')
    digit = c - u'A' + 10;
  else
    return false;
  return true;
}

// Accumulates digits of `base` from text[i] on until one does not fit or the
// value would overflow.
uint64_t Accumulate(std::u16string_view text, size_t i, uint32_t base) {
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    uint32_t digit;
    if (!IsHexDigit(text[i], digit) || digit >= base) break;
    // This is value * base + digit > UINT64_MAX rearranged so the test cannot itself overflow. On
    // overflow the value read so far is kept, e.g. "18446744073709551616" stops one digit early at
    // 1844674407370955161.
    if (value > (UINT64_MAX - digit) / base) break;
    value = value * base + digit;
  }
  return value;
}

}  // namespace

uint64_t ParseConfigNumber(std::u16string_view text) {
  size_t begin = 0;
  while (begin < text.size() && text[begin] == u' ') ++begin;
  size_t end = text.size();
  while (end > begin && text[end - 1] == u' ') --end;
  // The base is decided before the digits are read: a "0x" prefix, or an "h"
  // as the last non-space character. An inner space then stops the reading
  // like any other character that does not fit.
  std::u16string_view body = text.substr(begin, end - begin);
  // The "0x" prefix is tested first, so "0x10h" reads "10h" as hex and stops at the "h", giving
  // 16.
  if (body.size() >= 2 && body[0] == u'0' && (body[1] == u'x' || body[1] == u'X'))
    return Accumulate(body, 2, 16);
  // "1Fh" reads "1F" as hex, giving 31. A lone "h" leaves an empty body and gives 0.
  if (!body.empty() && (body.back() == u'h' || body.back() == u'H'))
    return Accumulate(body.substr(0, body.size() - 1), 0, 16);
  // Anything else is decimal, so "ab" gives 0.
  return Accumulate(body, 0, 10);
}

namespace {

// The element `name` below `parent`, or null; a missing required element throws.
const xml_element* FindTag(const xml_element& parent, std::string_view name, bool required) {
  const xml_element* element = parent.FindChild(name);
  if (!element && required)
    Common::Error(Common::kErrConfiguration, LYT_SITE_AT("GetTagValue", 66)).Throw();
  return element;
}

}  // namespace

void GetTagValue(const xml_element& parent, std::string_view name, std::u16string& value,
                 bool required) {
  if (const xml_element* element = FindTag(parent, name, required)) value = element->GetText();
}

void GetTagValue(const xml_element& parent, std::string_view name, std::string& value,
                 bool required) {
  const xml_element* element = FindTag(parent, name, required);
  if (!element) return;
  std::u16string wide = element->GetText();
  value.assign(wide.size(), '\0');
  for (size_t i = 0; i < wide.size(); ++i) value[i] = static_cast<char>(wide[i] & 0xFF);
}

void GetTagValue(const xml_element& parent, std::string_view name, uint32_t& value, bool required) {
  if (const xml_element* element = FindTag(parent, name, required))
    value = static_cast<uint32_t>(ParseConfigNumber(element->GetText()));
}

void GetTagValue(const xml_element& parent, std::string_view name, bool& value, bool required) {
  if (const xml_element* element = FindTag(parent, name, required))
    value = ParseConfigNumber(element->GetText()) != 0;
}

void GetGeneralEndpoint(const xml_element& parent, AccountSettings& settings, bool required) {
  const xml_element* endpoint = parent.FindChild("Endpoint");
  if (!endpoint) {
    if (required)
      Common::Error(Common::kErrConfiguration, LYT_SITE_AT("GetGeneralEndpoint", 102)).Throw();
    return;
  }
  // "Server" and "Port" stay optional even when the endpoint is required. Only "Account" and
  // "AccessKey" follow `required`.
  GetTagValue(*endpoint, "Server", settings.server, false);
  GetTagValue(*endpoint, "Port", settings.port, false);
  GetTagValue(*endpoint, "Account", settings.account, required);
  GetTagValue(*endpoint, "AccessKey", settings.access_key, required);
}

void EnsureDirectoryExists(rio_dir& dir) {
  // Existence is tested through the directory's own entry, so a missing self-iterator means the
  // directory is not there.
  std::unique_ptr<i_dir::iterator> self(dir.GetSelfIterator());
  if (!self) Common::Error(Common::kHostNotFound, LYT_SITE_AT("EnsureDirectoryExists", 35)).Throw();
  if (self->Failed() || dir.Failed()) {
    // When both the directory and the iterator failed, the directory's error is the one thrown.
    Common::Error error = dir.Failed() ? dir.TakeLastError() : self->TakeLastError();
    error.Throw();
  }
}

Configuration::Configuration(const std::u16string& path, std::string_view root_name) {
  {
    std::unique_ptr<posix_dir> dir = OpenWorkingDir();
    std::unique_ptr<i_file> file(dir->OpenI(path, false));
    if (!file) {
      Common::Error error = dir->TakeLastError();
      // When opening fails but the directory recorded no failure, a generic open error is thrown,
      // so a null file never passes silently.
      if (!error.IsFailure()) error = Common::Error::File(Common::kErrOpen, LYT_SITE);
      error.Throw();
    }
    // A read failure stays on the file and makes the parse fail.
    uint32_t line = 0, column = 0;
    // On failure the parser reports the line and column where it stopped, and these go into the
    // thrown error.
    if (!document_.Parse(*file, line, column))
      XmlParseError(line, column, LYT_SITE_AT("Configuration", 126)).Throw();
  }
  // root_ points into document_, so it is valid only as long as this object lives.
  root_ = document_.Root();
  if (!root_ || root_->name != root_name)
    Common::Error(Common::kErrConfiguration, LYT_SITE_AT("Configuration", 132)).Throw();
}

HomeSettings Configuration::ReadHomeSettings() const {
  HomeSettings home;
  // Without a "UserSettings" section both fields keep their defaults: an empty path and no
  // administrator.
  if (const xml_element* user = root_->FindChild("UserSettings")) {
    GetTagValue(*user, "HomePath", home.home_path, false);
    GetTagValue(*user, "Administrator", home.administrator, false);
  }
  return home;
}

bool Configuration::ReadEmulatorFlag() const {
  bool emulated = false;
  GetTagValue(*root_, "UseAzureEmulatedStorage", emulated, false);
  return emulated;
}

AccountSettings Configuration::ReadAccountSettings() const {
  AccountSettings account;
  // Outside the emulator the endpoint, with its account and key, must be present. With the flag
  // set, all of it may be absent.
  GetGeneralEndpoint(*root_, account, !ReadEmulatorFlag());
  return account;
}

ClientSettings Configuration::ReadClientSettings() const {
  ClientSettings client;
  // Missing fields, or all fields when the section itself is missing, keep the record's defaults:
  // four parallel reads, one parallel write, chunk size 0 and no kept connections.
  if (const xml_element* section = root_->FindChild("ClientSettings")) {
    GetTagValue(*section, "FileChunkSize", client.chunk_size, false);
    GetTagValue(*section, "MaxParallelReads", client.parallel_reads, false);
    GetTagValue(*section, "MaxParallelWrites", client.parallel_writes, false);
    GetTagValue(*section, "KeepConnections", client.keep_connections, false);
  }
  return client;
}

std::unique_ptr<SslSettings> Configuration::ReadSslSettings() const {
  const xml_element* section = root_->FindChild("SslSettings");
  if (!section) return nullptr;
  auto ssl = std::make_unique<SslSettings>();
  GetTagValue(*section, "VerifyHost", ssl->verify_host, false);
  GetTagValue(*section, "VerifyPeer", ssl->verify_peer, false);
  GetTagValue(*section, "PathToFileWithCertificateAuthorityBundle", ssl->ca_bundle, false);
  return ssl;
}

std::unique_ptr<rio_dir> Configuration::OpenLockStorageDirectory() const {
  std::u16string path;
  GetTagValue(*root_, "LockStorageDirectory", path, false);
  // An element that is present but empty counts as not configured.
  if (path.empty()) return nullptr;
  std::unique_ptr<posix_dir> cwd = OpenWorkingDir();
  std::unique_ptr<rio_dir> dir(cwd->OpenDir(path));
  if (!dir) {
    Common::Error error = cwd->TakeLastError();
    if (!error.IsFailure()) error = Common::Error::File(Common::kErrOpen, LYT_SITE);
    error.Throw();
  }
  // Creation may fail part-way (rights, a file in the way); whether the
  // directory exists afterwards is what decides.
  (void)CreateDirWithParents(dir.get(), nullptr);
  dir->ClearLastError();
  EnsureDirectoryExists(*dir);
  return dir;
}

uint32_t Configuration::ReadApiVersion() const {
  std::string name = "2015-02-21";
  // The element, when present, replaces the default name before the name is mapped to an index.
  GetTagValue(*root_, "ApiVersion", name, false);
  return Azure::GetApiVersionByName(name);
}

}  // namespace Network::Storage

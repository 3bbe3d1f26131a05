// An Azure environment whose MakeFile hands out Azure files, for tests of
// the chunked file model that do not depend on the rest of the environment.
#pragma once

#include <memory>
#include <string>

#include "core/network/storage/azure/client/environment.h"
#include "core/network/storage/azure/client/file.h"

namespace LytTest {

class FileEnvironment : public Network::Storage::Azure::Environment {
 public:
  using Network::Storage::Azure::Environment::Environment;
  std::shared_ptr<Network::Storage::RestFile> MakeFile(const std::string& container,
                                                       const std::string& blob, bool truncate,
                                                       bool recover) override {
    return std::make_shared<Network::Storage::Azure::File>(shared_from_this(), container, blob,
                                                           truncate, recover);
  }
};

}  // namespace LytTest

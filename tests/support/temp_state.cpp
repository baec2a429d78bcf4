/*
 * Makes a fresh directory under /tmp with mkdtemp and points STATE_DIRECTORY at it until
 * destruction. The destructor then restores the earlier value, or unsets the variable, and removes
 * the tree. recordBytes and writeRecordBytes touch the <name>.record files there directly, while
 * storeServingState goes through the system record store.
 */
#include "tests/support/temp_state.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "app/fixed_texts.h"
#include "platform/record_store.h"
#include "state/data.h"

TempStateDirectory::TempStateDirectory() {
  // mkdtemp overwrites the XXXXXX in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/vorn-state-XXXXXX";
  // Throwing here leaves the environment untouched, since no destructor runs.
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (const char* old = std::getenv("STATE_DIRECTORY")) {
    hadPrevious_ = true;
    previous_ = old;
  }
  setenv("STATE_DIRECTORY", path_.c_str(), 1);
}

TempStateDirectory::~TempStateDirectory() {
  if (hadPrevious_) {
    setenv("STATE_DIRECTORY", previous_.c_str(), 1);
  } else {
    unsetenv("STATE_DIRECTORY");
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

bool TempStateDirectory::storeServingState(int port, int pool) const {
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data(storeBaseName, "", *store);
  data.tokenCount = pool;
  data.port = port;
  data.listenAddress = "127.0.0.1";
  return data.saveState(vorn::LeaseList());
}

std::string TempStateDirectory::recordBytes(const std::string& name) const {
  std::ifstream in(path_ + "/" + name + ".record", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void TempStateDirectory::writeRecordBytes(const std::string& name, const std::string& bytes) const {
  std::ofstream(path_ + "/" + name + ".record", std::ios::binary) << bytes;
}

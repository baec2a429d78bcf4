// A fresh, empty state directory for one test: STATE_DIRECTORY points at it while the
// object lives, and it is removed afterwards. The record files can be read directly.
#pragma once

#include <string>

class TempStateDirectory {
 public:
  TempStateDirectory();
  ~TempStateDirectory();
  TempStateDirectory(const TempStateDirectory&) = delete;
  TempStateDirectory& operator=(const TempStateDirectory&) = delete;

  const std::string& path() const { return path_; }
  // The bytes of the record `name`, or "" when there is none.
  std::string recordBytes(const std::string& name) const;
  void writeRecordBytes(const std::string& name, const std::string& bytes) const;
  // Stores the server's state as an operator's first console session leaves it: a pool
  // of `pool` tokens, no lease, served on 127.0.0.1:`port`. Returns false when it could
  // not be saved.
  bool storeServingState(int port, int pool) const;

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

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

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

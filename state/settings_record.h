// The settings record: settings that the state record has no room for, kept in a small
// record of their own beside it, so that the state record's text never changes. Its
// text is a first line naming the format and its version, "VORN settings 1", then one
// line "name=value" per setting, in name order. In a value "%", a line end and a zero
// byte are written as %25, %0A, %0D and %00.
//
// A record of a newer format version is kept as it was read and never written over, so
// that running an older program cannot destroy a newer one's settings; settings this
// program does not know are kept and written back unchanged.
//
// Threads: a plain value; the owner serialises its use.
#pragma once

#include <map>
#include <string>

namespace vorn {

class SettingsRecord {
 public:
  static constexpr int formatVersion = 1;

  // Takes the settings of a record text, replacing those held. Returns false when the
  // text is not a settings record; one of a newer version is remembered as such.
  bool parse(const std::string& text);
  // The record text of the settings held.
  std::string text() const;

  // Whether text() may replace the stored record: false after a newer one was read.
  bool isWritable() const { return newerVersion_ == 0; }
  // The format version of a newer record that was read, or 0.
  int newerVersion() const { return newerVersion_; }

  // The value of `name`, or `fallback` when it is not set.
  std::string value(const std::string& name, const std::string& fallback = "") const;
  // Sets `name` (letters, digits, "-", "." and "_"; false for any other name).
  bool set(const std::string& name, const std::string& value);

  // Every setting held, by name.
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
  int newerVersion_ = 0;
};

}  // namespace vorn

// State directories, figures, the strict record reader and /proc readings for
// the reliability tests.
#include "tests/reliability/test_support.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "app/fixed_texts.h"
#include "platform/record_store.h"
#include "state/data.h"

namespace rel {
namespace {

// Replaces the record's separator '|', its escape sign '%' and NUL with %7C, %25 and %00; for
// example, "a|b%" becomes "a%7Cb%25". unescaped() is its inverse.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == '|') {
      out += "%7C";
    } else if (c == '\0') {
      out += "%00";
    } else {
      out += c;
    }
  }
  return out;
}

// Undoes the record's three escapes; false for a "%" that starts none of them (the
// server never writes one).
bool unescaped(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Near the end substr yields fewer than two characters, so a trailing "%" or "%2" matches no
    // code and fails.
    const std::string code = text.substr(i + 1, 2);
    if (code == "25") {
      out += '%';
    } else if (code == "7C") {
      out += '|';
    } else if (code == "00") {
      out += '\0';
    } else {
      return false;
    }
    // Skips the two code characters; the loop's ++i then steps past them.
    i += 2;
  }
  return true;
}

bool decimal(const std::string& text, std::int64_t& value) {
  // A leading '-' counts only when something follows it, so "-" and "" are both rejected. Any
  // other non-digit, such as '+' or a space, fails the scan. stoll throws on values beyond int64,
  // which gives false.
  std::size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  try {
    value = std::stoll(text);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Shared by figure() and the listener, which can run on different threads, hence the lock.
std::mutex figuresLock;
std::vector<std::pair<std::string, std::string>> figures;

// Writes the figures of each test to a file of its own when the test ends.
class FigureWriter : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> guard(figuresLock);
    // Cleared at each test start, so each file holds one test's figures only.
    figures.clear();
  }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    std::lock_guard<std::mutex> guard(figuresLock);
    if (figures.empty()) return;
    const std::string folder = std::string(VORN_RELIABILITY_OUT) + "/figures";
    std::filesystem::create_directories(folder);
    // The file is named Suite.Test.txt and is overwritten on every run; tests that record no
    // figures get no file.
    std::ofstream out(folder + "/" + test.test_suite_name() + "." + test.name() + ".txt");
    out << "# " << test.test_suite_name() << "." << test.name()
        << (test.result()->Passed() ? " (passed)" : " (FAILED)") << "\n";
    for (const auto& [name, value] : figures) out << name << ": " << value << "\n";
  }
};

// Runs at static initialisation, before any test starts; googletest owns and deletes listeners
// appended to it.
const bool figureWriterInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FigureWriter);
  return true;
}();

}  // namespace

StateDirectory::StateDirectory(const std::string& parent) {
  std::string pattern = parent + "/vorn-rel-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and creates the directory, or throws on failure.
  // STATE_DIRECTORY is saved and replaced, so objects must end in reverse order for the destructor
  // to restore the right value.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = pattern;
  if (const char* old = std::getenv("STATE_DIRECTORY")) previous_ = old;
  ::setenv("STATE_DIRECTORY", path_.c_str(), 1);
}

StateDirectory::~StateDirectory() {
  if (previous_) {
    ::setenv("STATE_DIRECTORY", previous_->c_str(), 1);
  } else {
    ::unsetenv("STATE_DIRECTORY");
  }
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ignored);
}

std::string StateDirectory::recordPath(const std::string& name) const {
  return path_ + "/" + name + ".record";
}

std::string StateDirectory::fileBytes(const std::string& fileName) const {
  std::ifstream in(path_ + "/" + fileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void StateDirectory::writeRecord(const std::string& bytes, const std::string& name) const {
  std::ofstream(recordPath(name), std::ios::binary) << bytes;
  // Any journal of the same name is removed; remove() without an error code returns false, not an
  // error, when none exists.
  std::filesystem::remove(path_ + "/" + name + ".journal");
}

std::vector<vorn::TokenLease> StateDirectory::leasesAfterRestart() const {
  const std::unique_ptr<platform::RecordStore> store = platform::openSystemRecordStore();
  Data data(storeBaseName, "", *store);
  return data.takeLoadedLeases().toVector();
}

std::string recordText(int tokenCount, std::int64_t dateValue, int port,
                       const std::vector<vorn::TokenLease>& leases) {
  std::ostringstream out;
  out << tokenCount << '|' << dateValue << '|' << port << '|' << leases.size();
  for (const vorn::TokenLease& l : leases) {
    // Type, day and hours are written one higher; readRecordStrictly subtracts that one again.
    out << '|' << static_cast<int>(l.tokenType) + 1 << '|' << l.dayNumber + 1 << '|'
        << escaped(l.tokenId) << '|' << static_cast<int>(l.leaseHours) + 1 << '|'
        << escaped(l.login) << '|' << escaped(l.ip) << '|' << l.issuedAt << '|' << l.expiresAt
        << '|' << escaped(l.computer) << '|' << escaped(l.appVersion);
  }
  out << "||127.0.0.1";
  return out.str();
}

StrictRecord readRecordStrictly(const std::string& bytes) {
  StrictRecord record;
  std::vector<std::string> fields;
  std::size_t start = 0;
  // n separators give n+1 fields, so empty input is a single empty field.
  for (;;) {
    const std::size_t end = bytes.find('|', start);
    fields.push_back(bytes.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const auto fail = [&record](std::string why) {
    record.valid = false;
    record.problem = std::move(why);
    return record;
  };
  std::int64_t count = 0;
  if (fields.size() < 6) return fail("only " + std::to_string(fields.size()) + " fields");
  if (!decimal(fields[0], record.tokenCount) || !decimal(fields[1], record.dateValue) ||
      !decimal(fields[2], record.port) || !decimal(fields[3], count) || count < 0) {
    return fail("a damaged number in the head: " + bytes.substr(0, 80));
  }
  // Four head fields, ten per lease and two settings; for example, two leases need 26 fields.
  const std::size_t wanted = 6 + 10 * static_cast<std::size_t>(count);
  if (fields.size() != wanted) {
    return fail(std::to_string(count) + " leases announced, " + std::to_string(fields.size()) +
                " fields instead of " + std::to_string(wanted));
  }
  for (std::int64_t i = 0; i < count; ++i) {
    // Lease i starts at field 4 + 10i, and f indexes its ten fields from there.
    const std::string* f = &fields[4 + 10 * static_cast<std::size_t>(i)];
    std::int64_t type = 0, day = 0, hours = 0;
    vorn::TokenLease lease;
    if (!decimal(f[0], type) || !decimal(f[1], day) || !decimal(f[3], hours) ||
        !decimal(f[6], lease.issuedAt) || !decimal(f[7], lease.expiresAt)) {
      return fail("a damaged number in lease " + std::to_string(i));
    }
    lease.tokenType = static_cast<std::uint8_t>(type - 1);
    lease.dayNumber = static_cast<std::int32_t>(day - 1);
    lease.leaseHours = static_cast<std::uint8_t>(hours - 1);
    if (!unescaped(f[2], lease.tokenId) || !unescaped(f[4], lease.login) ||
        !unescaped(f[5], lease.ip) || !unescaped(f[8], lease.computer) ||
        !unescaped(f[9], lease.appVersion)) {
      return fail("a damaged escape in lease " + std::to_string(i));
    }
    record.leases.push_back(std::move(lease));
  }
  // The last two fields are always the settings, after all leases.
  if (!unescaped(fields[wanted - 2], record.requiredAppVersion) ||
      !unescaped(fields[wanted - 1], record.listenAddress)) {
    return fail("a damaged escape in the settings");
  }
  record.valid = true;
  return record;
}

// Raising the hard limit needs privilege. setrlimit's failure is ignored and the limit is read
// back, so the caller compares what it got. It returns -1 only when the first read fails, and
// returns the current soft limit unchanged when it is already high enough.
long raiseOwnFileLimit(long wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  const rlim_t want = static_cast<rlim_t>(wanted);
  if (limit.rlim_cur < want) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) limit.rlim_max = want;
    limit.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_cur);
}

long procStatusValue(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // A line such as "VmHWM:   12345 kB" gives 12345: atol skips the spaces and stops at " kB". It
    // returns -1 for an absent key or process.
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

long openDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and ".." so only descriptors are counted.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

std::string describeDescriptors(pid_t pid) {
  std::string listing;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    // A link that cannot be read shows "?". A directory that cannot be opened leaves the listing
    // empty.
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), unreadable);
    listing += entry.path().filename().string() + " -> " +
               (unreadable ? std::string("?") : target.string()) + "\n";
  }
  return listing;
}

long openFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  const std::string key = "Max open files";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    std::string soft;
    fields >> soft;
    // The first figure after the key is the soft limit, such as 1024 in "Max open files 1024 4096
    // files"; "unlimited" gives 0.
    return soft == "unlimited" ? 0 : std::atol(soft.c_str());
  }
  return -1;
}

bool somethingListensOn(int port) {
  char wanted[16];
  // Local addresses appear as hex address:port, such as "0100007F:1F90" for port 8080, so the port
  // is written as four uppercase hex digits.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is a listening socket. Only the IPv4 table is read.
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) {
      return true;
    }
  }
  return false;
}

void figure(const std::string& name, const std::string& value) {
  // Printed at once, with endl flushing it, and also kept for the per-test file.
  std::cout << "[figure] " << name << ": " << value << std::endl;
  std::lock_guard<std::mutex> guard(figuresLock);
  figures.emplace_back(name, value);
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The caller's vector is sorted in place, and the rank is rounded to the nearest index. With 5
  // values, p=50 gives rank 2, the third value; with 4 values, rank 1.5 rounds to 2. p=100 gives
  // the largest value, and an empty vector gives 0.
  const double rank = p / 100.0 * static_cast<double>(values.size() - 1);
  return values[static_cast<std::size_t>(std::lround(rank))];
}

}  // namespace rel

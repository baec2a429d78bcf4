/*
 * Simulates seats asking a server for leases over a span of days, and writes the usage log lines
 * such a server would write. In SimulatedLog it counts the lines, bytes and refusals, and it can
 * also keep each lease's true start and end. Each weekday's jobs are drawn, sorted and passed to
 * request(). Before each job, runDue pops the scheduled returns, releases, expiries and regrants
 * from a time-ordered queue. Output goes to part files, which are rotated between events and
 * renamed at the end to the server's file names. All draws come from one seeded generator, so a
 * seed always gives the same log.
 */
#include "tools/vornctl/usage_log_generator.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <queue>
#include <set>

#include "state/date_text.h"
#include "report/usage_files.h"

namespace vornctl {

using namespace vorn::report;
namespace {

constexpr std::int64_t secondsPerDay = 86400;
constexpr std::int64_t hour = 3600;
// A crashed client's lease runs out this long after the crash (its last renewal was
// up to 300 s before it, and a lease lasts 900 s after one).
constexpr std::int64_t crashToExpiry = 600;
constexpr char requiredVersion[] = "7.1";
// The seat policy's rules, as a refusal names them.
constexpr char excludedRule[] = "EXCLUDE USER user00003 (line 4)";
constexpr char labRule[] = "MAX 2 HOST_GROUP lab (line 7)";
constexpr int excludedSeat = 3;
constexpr std::int64_t labTokens = 2;
// Seats whose number ends in 9 (9, 19, 29 and so on) form the lab group; labRule lets at most
// labTokens of them hold leases at once.
bool inLab(int seat) { return seat % 10 == 9; }

// SplitMix64: the same numbers on every platform and library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // The result lies in 0..bound-1. `bound` must be above zero, because it is used as a divisor.
  std::int64_t below(std::int64_t bound) {
    return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(bound));
  }

 private:
  std::uint64_t state_;
};

struct Seat {
  std::string login;
  std::string computer;
  std::string ip;
  std::string version;
};

struct Job {
  std::int64_t time = 0;
  int seat = 0;
  std::int64_t duration = 0;
  int fate = 0;  // 0..99
};

enum class Due { returned, released, expires, regrant };

struct Scheduled {
  std::int64_t time = 0;
  std::uint64_t order = 0;
  Due what = Due::returned;
  std::string token;
  std::uint64_t job = 0;
  // With std::greater this gives a min-heap on time. `order` breaks ties, so events due in the
  // same second come out in the order they were scheduled.
  bool operator>(const Scheduled& other) const {
    return time != other.time ? time > other.time : order > other.order;
  }
};

struct Held {
  int seat = 0;
  std::string granted;
  std::uint64_t job = 0;
  std::size_t truth = 0;  // index in SimulatedLog::leases
  std::int64_t expiresAt = -1;  // when it ran out unnoticed; -1 while its client lives
};

class Simulation {
 public:
  Simulation(const SimulatedSite& site, std::string folder, std::string name, SimulatedLog& log)
      : site_(site), folder_(std::move(folder)), name_(std::move(name)), log_(log),
        random_(site.seed), pool_(site.pool) {
    for (int i = 0; i < site.seats; ++i) {
      char text[64];
      Seat seat;
      std::snprintf(text, sizeof text, "user%05d", i);
      seat.login = text;
      std::snprintf(text, sizeof text, "PC-%05d", i);
      seat.computer = text;
      std::snprintf(text, sizeof text, "10.%d.%d.%d", 20 + i / 65536, i / 256 % 256, i % 256);
      seat.ip = text;
      // About 3 in 100 seats get "7.0" and are refused for app_version on every job. These draws
      // come before any job's, so changing `seats` shifts every later number.
      seat.version = random_.below(100) < 3 ? "7.0" : requiredVersion;
      seats_.push_back(seat);
    }
  }

  bool run() {
    if (!openPart()) return false;
    clock_ = site_.firstDay;
    write(listLine("start"));
    const std::int64_t end = site_.firstDay + site_.days * secondsPerDay;
    for (int day = 0; day < site_.days; ++day) {
      const std::int64_t midnight = site_.firstDay + day * secondsPerDay;
      std::vector<Job> jobs;
      // A day with day%7 of 5 or 6 has no jobs; day 0 is firstDay, whatever weekday that date
      // falls on.
      if (day % 7 < 5) jobs = jobsOf(midnight);
      for (const Job& job : jobs) {
        runDue(job.time);
        // The pool change is written just before the first job at or after noon on the middle day.
        // It happens only if that day has such a job.
        if (day == site_.days / 2 && !poolChanged_ && job.time >= midnight + 12 * hour) {
          changePool(midnight + 12 * hour);
        }
        if (day % 7 == 2 && !restarted_ && job.time >= midnight + 12 * hour + 30 * 60) {
          restart(midnight + 12 * hour + 30 * 60);
        }
        request(job);
      }
      // Due events up to the day's last second run even on days without jobs, so leases that cross
      // midnight end on time.
      runDue(midnight + secondsPerDay - 1);
      // Clearing the flag each day lets the restart happen again on the next day with day%7 == 2.
      restarted_ = false;
    }
    // Events scheduled after the last second are never run, so leases still held then get no end
    // line.
    runDue(end - 1);
    out_.write(batch_.data(), static_cast<std::streamsize>(batch_.size()));
    out_.close();
    if (!out_) return false;
    return nameParts();
  }

 private:
  std::vector<Job> jobsOf(std::int64_t midnight) {
    std::vector<Job> jobs;
    for (int seat = 0; seat < site_.seats; ++seat) {
      for (int i = 0; i < site_.jobsPerSeat; ++i) {
        Job job;
        job.seat = seat;
        // A job starts between 07:30:00 and 17:29:59. Its duration runs from 300 s up to 300 +
        // 7199*3 = 21897 s.
        job.time = midnight + 7 * hour + 30 * 60 + random_.below(10 * hour);
        job.duration = 300 + random_.below(2 * hour) * (1 + random_.below(3));
        // request() maps fate to an outcome: 0-2 crash, 3-4 release at half the duration, 5-9
        // regrant at a third and then return, 10-99 return at the end.
        job.fate = static_cast<int>(random_.below(100));
        jobs.push_back(job);
      }
    }
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
      return a.time != b.time ? a.time < b.time : a.seat < b.seat;
    });
    return jobs;
  }

  // Everything due up to `time`, in order.
  void runDue(std::int64_t time) {
    while (!due_.empty() && due_.top().time <= time) {
      const Scheduled next = due_.top();
      due_.pop();
      clock_ = std::max(clock_, next.time);
      rotateWhenFull();
      const auto held = held_.find(next.token);
      // The event is skipped when its lease has already ended, when the token now belongs to
      // another job, or when the lease has already run out.
      if (held == held_.end() || held->second.job != next.job || held->second.expiresAt >= 0) {
        continue;
      }
      switch (next.what) {
        case Due::returned:
        case Due::released:
          noticeExpired();
          // Expiries not yet written go out first, so their end lines come before this one.
          endLease(held, next.time, next.what == Due::returned ? "returned" : "released");
          break;
        case Due::expires:
          // An expiry writes nothing yet. The lease stays in held_ until the next request, return
          // or regrant calls noticeExpired, and then it is ended with this time.
          held->second.expiresAt = next.time;
          ranOut_.emplace(next.time, next.token);
          break;
        case Due::regrant: {
          noticeExpired();
          const int seat = held->second.seat;
          endLease(held, next.time, "replaced");
          // The new grant keeps the token and the job number, so the return scheduled for the same
          // job still matches.
          grant(next.token, seat, next.job, "regrant");
          break;
        }
      }
    }
  }

  void request(const Job& job) {
    clock_ = std::max(clock_, job.time);
    rotateWhenFull();
    noticeExpired();
    const Seat& seat = seats_[job.seat];
    char token[16];
    std::snprintf(token, sizeof token, "%08X",
                  static_cast<unsigned>((++jobs_ * 2654435761u) & 0xFFFFFFFFu));
    // The checks run in this order: application version, seat policy, pool size. A refused job
    // schedules nothing, and its count is drawn from 1..3, 1..5 or 1..30.
    if (seat.version != requiredVersion) {
      refuse(token, job.seat, "app_version", 1 + random_.below(3));
      return;
    }
    if (const char* rule = refusingRule(job.seat)) {
      refuse(token, job.seat, "policy", 1 + random_.below(5), rule);
      return;
    }
    if (static_cast<std::int64_t>(held_.size()) >= pool_) {
      refuse(token, job.seat, "pool_full", 1 + random_.below(30));
      return;
    }
    grant(token, job.seat, jobs_, "grant");
    const std::int64_t end = job.time + job.duration;
    if (job.fate < 3) {
      schedule(end + crashToExpiry, Due::expires, token, jobs_);
    } else if (job.fate < 5) {
      schedule(job.time + job.duration / 2, Due::released, token, jobs_);
    } else if (job.fate < 10) {
      schedule(job.time + job.duration / 3, Due::regrant, token, jobs_);
      schedule(end, Due::returned, token, jobs_);
    } else {
      schedule(end, Due::returned, token, jobs_);
    }
  }

  void schedule(std::int64_t time, Due what, const std::string& token, std::uint64_t job) {
    due_.push({time, order_++, what, token, job});
  }

  void grant(const std::string& token, int seat, std::uint64_t job, const char* event) {
    Held held;
    held.seat = seat;
    held.granted = iso(clock_);
    held.job = job;
    held.truth = log_.leases.size();
    // The lease's end stays INT64_MAX until endLease sets it. `truth` is set even when keepLeases
    // is off, and then it is never read.
    if (site_.keepLeases) log_.leases.push_back({clock_, INT64_MAX, seats_[seat].login});
    write("{\"time\":\"" + held.granted + "\",\"event\":\"" + event + "\"" +
          facts(token, seat, held.granted) + "}");
    held_[token] = held;
  }

  void endLease(std::map<std::string, Held>::iterator held, std::int64_t time, const char* how) {
    const Held& lease = held->second;
    write("{\"time\":\"" + iso(time) + "\",\"event\":\"end\",\"how\":\"" + how + "\"" +
          facts(held->first, lease.seat, lease.granted) + "}");
    if (site_.keepLeases) log_.leases[lease.truth].end = time;
    held_.erase(held);
  }

  // The server looks at its leases before it serves a request: those that ran out are
  // written now, with the time they ran out.
  void noticeExpired() {
    // ranOut_ is ordered by expiry and then token, so the ends go out oldest first, each with its
    // own expiry time, which may be earlier than clock_.
    for (const auto& [time, token] : ranOut_) endLease(held_.find(token), time, "expired");
    ranOut_.clear();
  }

  // The seat policy's rule that refuses a grant to `seat` now, or nullptr.
  const char* refusingRule(int seat) const {
    if (!site_.seatPolicy) return nullptr;
    if (seat == excludedSeat) return excludedRule;
    if (!inLab(seat)) return nullptr;
    const auto labHeld = std::count_if(held_.begin(), held_.end(),
                                       [](const auto& held) { return inLab(held.second.seat); });
    // If seats 9 and 19 already hold leases, seat 29 is refused under labRule.
    return labHeld >= labTokens ? labRule : nullptr;
  }

  void refuse(const std::string& token, int seat, const char* reason, std::int64_t count,
              const char* rule = nullptr) {
    const std::int64_t minute = clock_ - clock_ % 60;
    const std::string ruleMember = rule ? std::string(",\"rule\":\"") + rule + "\"" : "";
    // The line carries the start of the minute. With the clock at 08:00:50 and a count of 10,
    // `last` is the smaller of 08:01:08 and 08:00:59, which is 08:00:59.
    write("{\"time\":\"" + iso(minute) + "\",\"event\":\"refusal\",\"reason\":\"" + reason +
          "\"" + ruleMember + ",\"count\":" + std::to_string(count) + ",\"first\":\"" + iso(clock_) +
          "\",\"last\":\"" + iso(std::min(clock_ + 2 * (count - 1), minute + 59)) + "\"" +
          facts(token, seat, "") + "}");
    if (rule) {
      log_.refusedByRule[rule] += count;
    } else {
      (std::string(reason) == "pool_full" ? log_.refusedPoolFull : log_.refusedAppVersion) += count;
    }
  }

  void changePool(std::int64_t time) {
    clock_ = std::max(clock_, time);
    rotateWhenFull();
    // The pool grows by a tenth, and by at least 1: 25 becomes 27, and 5 becomes 6.
    pool_ += std::max(1, site_.pool / 10);
    poolChanged_ = true;
    write("{\"time\":\"" + iso(clock_) + "\",\"event\":\"pool\",\"pool\":" +
          std::to_string(pool_) + "}");
  }

  void restart(std::int64_t time) {
    clock_ = std::max(clock_, time);
    rotateWhenFull();
    restarted_ = true;
    write("{\"time\":\"" + iso(clock_) + "\",\"event\":\"stop\"}");
    write(listLine("start"));
  }

  // A start or leases line: the leases held now, those that ran out unnoticed with
  // their own expiry.
  std::string listLine(const char* event) {
    std::string line = "{\"time\":\"" + iso(clock_) + "\",\"event\":\"" + event +
                       "\",\"pool\":" + std::to_string(pool_) + ",\"leases\":[";
    bool first = true;
    for (const auto& [token, held] : held_) {
      line += first ? "{" : ",{";
      first = false;
      // substr(1) drops the leading comma of facts(), which opens the lease's object here.
      line += facts(token, held.seat, held.granted).substr(1);
      // A live lease is listed as expiring 600 s from now; a lease that ran out unnoticed is
      // listed with its own expiry.
      line += ",\"expires\":\"" + iso(held.expiresAt >= 0 ? held.expiresAt : clock_ + 600) + "\"}";
    }
    return line + "]}";
  }

  std::string facts(const std::string& token, int seat, const std::string& granted) const {
    const Seat& s = seats_[seat];
    std::string text = ",\"token\":\"" + token + "\",\"login\":\"" + s.login +
                       "\",\"computer\":\"" + s.computer + "\",\"appVersion\":\"" + s.version +
                       "\",\"ip\":\"" + s.ip + "\"";
    if (!granted.empty()) text += ",\"granted\":\"" + granted + "\"";
    return text;
  }

  std::string iso(std::int64_t time) {
    // The date text is kept for the last day seen. For 90061 the midnight is 86400 and the second
    // of the day is 3661, which gives T01:01:01Z after that day's date.
    const std::int64_t midnight = time - time % secondsPerDay;
    if (midnight != isoDay_) {
      isoDay_ = midnight;
      isoDate_ = vorn::formatDate(midnight);
    }
    const std::int64_t second = time - midnight;
    char clock[16];
    std::snprintf(clock, sizeof clock, "T%02d:%02d:%02dZ", static_cast<int>(second / 3600),
                  static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
    return isoDate_ + clock;
  }

  void write(const std::string& line) {
    batch_ += line;
    batch_ += '\n';
    partBytes_ += line.size() + 1;
    log_.bytes += line.size() + 1;
    ++log_.lines;
    log_.lastTime = std::max(log_.lastTime, clock_);
    // The batch is written once it reaches 1 MiB. partBytes_ also counts bytes not yet written, so
    // rotation goes by what the file will hold.
    if (batch_.size() >= (1u << 20)) {
      out_.write(batch_.data(), static_cast<std::streamsize>(batch_.size()));
      batch_.clear();
    }
  }

  // Between two events, as the server does between two batches of lines: a new file,
  // which begins with the leases held, once the current one is full.
  void rotateWhenFull() {
    // A fileBytes of 0 means no rotation. Rotation is checked only before an event, so a file can
    // exceed fileBytes by the lines of one event.
    if (site_.fileBytes == 0 || partBytes_ < site_.fileBytes) return;
    out_.write(batch_.data(), static_cast<std::streamsize>(batch_.size()));
    batch_.clear();
    out_.close();
    openPart();
    write(listLine("leases"));
  }

  bool openPart() {
    parts_.push_back(folder_ + "/" + name_ + ".usage.part" + std::to_string(parts_.size()));
    out_.open(parts_.back(), std::ios::binary | std::ios::trunc);
    partBytes_ = 0;
    return static_cast<bool>(out_);
  }

  // The parts, written oldest first, get the names the server gives its files.
  bool nameParts() {
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      // The oldest part gets the highest number. With three parts, part0 becomes .usage.2.jsonl,
      // part1 becomes .usage.1.jsonl, and part2 becomes .usage.jsonl.
      const std::size_t newer = parts_.size() - 1 - i;
      const std::string name = newer == 0 ? UsageLogReader::currentFileName(name_)
                                          : UsageLogReader::rotatedFileName(name_, newer);
      std::error_code failure;
      std::filesystem::rename(parts_[i], folder_ + "/" + name, failure);
      if (failure) return false;
      log_.paths.push_back(folder_ + "/" + name);
    }
    return true;
  }

  const SimulatedSite& site_;
  const std::string folder_;
  const std::string name_;
  SimulatedLog& log_;
  Random random_;
  std::vector<Seat> seats_;
  std::int64_t pool_;
  bool poolChanged_ = false;
  bool restarted_ = false;
  std::int64_t clock_ = 0;
  std::uint64_t jobs_ = 0;
  std::uint64_t order_ = 0;
  std::map<std::string, Held> held_;
  std::set<std::pair<std::int64_t, std::string>> ranOut_;  // not yet noticed: expiry, token
  std::priority_queue<Scheduled, std::vector<Scheduled>, std::greater<Scheduled>> due_;

  std::vector<std::string> parts_;
  std::ofstream out_;
  std::string batch_;
  std::uint64_t partBytes_ = 0;
  std::int64_t isoDay_ = -1;
  std::string isoDate_;
};

}  // namespace

bool writeSimulatedUsageLog(const SimulatedSite& site, const std::string& folder,
                            const std::string& name, SimulatedLog& log) {
  // The log is reset first, so the counts start from zero even when the caller's object was used
  // before.
  log = SimulatedLog();
  return Simulation(site, folder, name, log).run();
}

}  // namespace vornctl

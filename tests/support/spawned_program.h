// A program started by a test, driven the way an operator, a script or a service
// manager would drive it: its standard input is a pipe the test writes to, its standard
// output and standard error are pipes the test reads (together, apart, or instead a
// file the program appends to), its environment is the test's own plus chosen
// variables, and its argv[0] is whatever the test wants the program to see as its own
// path (which is how the server picks its run mode). It starts with the signal
// dispositions a service manager gives, not the test's.
//
// Every wait is bounded, and nothing outlives the test: the destructor kills and reaps
// a program that still runs, and the kernel kills it when the thread that started it
// ends (so start it on a thread that outlives it). This is the one way tests start
// programs; the production code of vorn-client exec has its own (tools/client).
// One object per thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class SpawnedProgram {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // The user and group an unprivileged program runs as when the test runs as root:
  // nobody, which owns nothing a test may depend on.
  static constexpr uid_t unprivilegedUser = 65534;

  // Where the program's standard output and standard error go.
  enum class Streams {
    together,  // one pipe: output() holds both, in the order they were written
    apart,     // two pipes: output() and errors()
    toFile,    // appended to Launch::outputFile, which the test reads itself; for a
               // program that writes much while the test reads nothing
  };

  // What to start, and how.
  struct Launch {
    explicit Launch(std::string programPath, std::vector<std::string> programArguments = {})
        : program(std::move(programPath)), arguments(std::move(programArguments)) {}

    std::string program;                  // the file to run; no PATH search
    std::vector<std::string> arguments;   // those after argv[0]
    std::string argv0;                    // "" for `program`
    Environment environment;              // set on top of the test's, replacing
    Streams streams = Streams::together;
    std::string outputFile;               // for Streams::toFile
    // The open-file limits the program starts with (RLIMIT_NOFILE); the test's own
    // where nothing is given. A soft limit above the hard one is lowered to it.
    std::optional<long> openFileLimit;
    std::optional<long> openFileHardLimit;
    // A process group of its own, for a program that starts helper processes of its
    // own: whatever is left of the group is killed when the program ends or the object
    // goes, so that no helper outlives the program.
    bool ownProcessGroup = false;
    // Run as the user nobody (unprivilegedUser as user and group, no other groups) when
    // the test runs as root, so that the program meets the refusals an unprivileged user
    // meets; a test that does not run as root starts it as itself, which is unprivileged
    // already. The program runs from a copy that nobody can reach, wherever the build is.
    bool unprivileged = false;
  };

  // Starts the program. started() tells whether it could be started (the file exists
  // and could be executed).
  explicit SpawnedProgram(const Launch& launch);
  ~SpawnedProgram();
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  bool started() const { return pid_ > 0; }
  // The process id, for /proc; -1 when it did not start.
  pid_t pid() const { return pid_; }

  // Writes `text` to the program's standard input. Returns false when it could not all
  // be written (input closed, or the program no longer reads it).
  bool writeInput(const std::string& text);
  // Ends the program's standard input: its next read sees the end of the input.
  void closeInput();

  // Reads the program's output until `text` appears after the place where the previous
  // successful readUntil found its text, and moves that place past it; so successive
  // calls check that texts appear in this order. Returns false when `timeout` passed or
  // the output ended without it; the place then stays where it was.
  bool readUntil(const std::string& text, std::chrono::milliseconds timeout);
  // What has been read so far of the standard output (with standard error when
  // together), and of the standard error when apart.
  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

  // Sends `signal` to the program. Returns false when it could not be sent (the
  // program has ended and been reaped).
  bool sendSignal(int signal);

  // The exit code once the program has ended (see waitForExit), nothing while it runs.
  // Does not wait.
  std::optional<int> exitCode();
  // Waits until the program ends, reading its output meanwhile. Returns its exit code
  // (128 + the signal number when a signal ended it, as a shell reports it), or nothing
  // when it is still running after `timeout` (at once when it never started). Once the
  // program has ended, further calls return the same code at once.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

 private:
  // Reads what is available on the output pipes within `timeoutMs` (0: only what is
  // there now). Returns false once every output pipe has ended.
  bool readSome(int timeoutMs);
  bool reapIfEnded();
  // After the end: the rest of its own group goes, and what it wrote last is read.
  void finishAfterEnd();

  pid_t pid_ = -1;
  bool ownProcessGroup_ = false;
  // A folder holding a copy of the program that the user nobody may run (see the
  // constructor); removed at the end.
  std::string programCopyFolder_;
  int inputFd_ = -1;
  int outputFd_ = -1;
  int errorsFd_ = -1;
  int processFd_ = -1;
  std::optional<int> exitCode_;
  std::string output_;
  std::string errors_;
  std::size_t searchFrom_ = 0;
};

// A program run to its end with its input closed at once: its exit code (-1 when it
// could not be started or did not end in time) and what it wrote to each stream.
struct ProgramRun {
  int exitCode = -1;
  std::string output;
  std::string errors;
};

// Runs `launch` with its standard output and standard error apart, and its input
// closed, until it ends. A program that cannot be started, or that still runs after
// `timeout` (it is then killed), fails the calling test.
ProgramRun runToEnd(SpawnedProgram::Launch launch, std::chrono::milliseconds timeout);

#include "app/instance.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs isAlreadyRunning in a child process (the marker stays with whoever claims it,
// so the test process itself never does) and returns its answer.
bool answerOfNewProcess() {
  pid_t child = fork();
  if (child == 0) _exit(isAlreadyRunning() ? 1 : 0);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(SingleInstance, SecondProcessSeesTheFirstUntilItEnds) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(release[1]);
    const char answer = isAlreadyRunning() ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    char ignored;
    (void)!read(release[0], &ignored, 1);
    _exit(0);
  }
  char firstAnswer = 0;
  ASSERT_EQ(read(ready[0], &firstAnswer, 1), 1);
  EXPECT_EQ(firstAnswer, 'n');
  EXPECT_TRUE(answerOfNewProcess());

  close(release[1]);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_FALSE(answerOfNewProcess());
}

}  // namespace

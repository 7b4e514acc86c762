#include "sys/password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEndOfInput = "password: end of input";
constexpr const char* kTooLong = "password: answer longer than 4096 bytes";

std::string errorText(const PasswordAnswer& a) {
  return !a.error.has_value() ? a.error.error().text() : "";
}

// Everything readable now from a descriptor set to non-blocking.
std::string drain(int fd) {
  // The loop ends at end of file as well as on a failed read, which for an empty non-blocking pipe
  // is EAGAIN. On a blocking descriptor it would hang until the other end closes.
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// A failed ASSERT leaves just this helper; the calling test runs on.
void writeText(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Polls `condition` every 10 ms for at most five seconds.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so that a condition met during the final sleep still
  // counts.
  return condition();
}

// Reads the flag from the terminal, not from the descriptor, so any open slave descriptor shows a
// change made by another process. A failed tcgetattr also gives false.
bool echoOn(int ttyFd) {
  termios t{};
  return tcgetattr(ttyFd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Puts another descriptor on fd 0 for one test and gives the old one back after;
// the prompt writer is a pipe read back through writerText().
class GetPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedStdin_ = dup(0);
    ASSERT_GE(savedStdin_, 0);
    int fds[2];
    // Close-on-exec keeps the pipe ends out of the stty programs started during a test.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    writerRead_ = fds[0];
    writer_ = fds[1];
    // The write end stays open in this process, so a blocking read of the collected prompt would
    // never see end of file and would hang.
    fcntl(writerRead_, F_SETFL, O_NONBLOCK);
    // mkdtemp replaces the X characters in place and therefore needs a writable array.
    char dir[] = "/tmp/kelvane-password-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }

  void TearDown() override {
    dup2(savedStdin_, 0);
    close(savedStdin_);
    close(writerRead_);
    close(writer_);
    // rmdir removes an empty directory only, so the files go first. A log that no stty wrote makes
    // unlink fail, which is ignored.
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }

  // Takes over `fd`: after the copy the original is closed, leaving fd 0 as the one descriptor the
  // test reads from. `fd` must not be 0 itself, or the close would undo the copy. A failed open
  // arrives as -1 and is caught by the assertion.
  void useAsStdin(int fd) {
    ASSERT_EQ(dup2(fd, 0), 0);
    close(fd);
  }

  // A pipe holding `input`, closed for writing, on fd 0.
  void stdinFromPipe(const std::string& input) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nothing reads yet, so the input has to fit into the pipe's buffer or this write would block.
    // The longest input in use is 9000 bytes, against the usual 64 KiB on Linux.
    writeText(fds[1], input);
    close(fds[1]);
    useAsStdin(fds[0]);
  }

  void stdinFromFile(const std::string& input) {
    std::string path = dir_ + "/input";
    files_.push_back(path);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    writeText(fd, input);
    // Writing moved the shared file offset to the end; without the rewind the prompt would see end
    // of input at once.
    lseek(fd, 0, SEEK_SET);
    useAsStdin(fd);
  }

  // A stand-in for stty that logs its arguments and two environment variables,
  // then fails (its status must not matter).
  std::string fakeStty() {
    std::string log = dir_ + "/stty.log";
    std::string path = dir_ + "/stty";
    files_.push_back(log);
    files_.push_back(path);
    // "${NAME-unset}" prints "unset" only for a variable that is not set, so a variable passed on
    // with an empty value would show up as a blank field. The log is appended to, which keeps the
    // calls in order, one line per call.
    std::string script =
        "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$*\" \"${KELVANE_PROBE-unset}\" \"${HOME-unset}\" >> " +
        log + "\nexit 3\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    // Must be closed before the script is run: Linux refuses to execute a file that is still open
    // for writing (ETXTBSY).
    close(fd);
    return path;
  }

  std::string sttyLog() {
    int fd = open((dir_ + "/stty.log").c_str(), O_RDONLY);
    // A missing log means that the script was never run, which the pipe test relies on.
    if (fd < 0) return "";
    std::string text = drain(fd);
    close(fd);
    return text;
  }

  std::string writerText() { return drain(writerRead_); }

  int savedStdin_ = -1;
  int writerRead_ = -1;
  int writer_ = -1;
  std::string dir_;
  std::vector<std::string> files_;
};

// The outcome of one prompt. Both fields can be filled: "secret" without a newline gives the
// answer together with the end-of-input error.
struct Expected {
  std::string answer;
  std::string error;
};

TEST_F(GetPasswordTest, ReadsOneLinePerPromptFromPipesAndFiles) {
  const std::string atBound(kMaxPasswordBytes, 'x');
  // `calls` lists successive prompts on the same input, so every case also checks what the
  // previous call left unread. With "a\nb" the first call must stop right after the newline: had
  // it read ahead, "b" would be lost to the second call. Trimming touches the ends alone, so
  // \xC2\xA0 inside an answer survives, and a lone \xA0 stays because it is not a complete UTF-8
  // character.
  struct Case {
    const char* name;
    std::string input;
    std::vector<Expected> calls;
  } cases[] = {
      {"two lines give two answers",
       "first\nsecond\n",
       {{"first", ""}, {"second", ""}, {"", kEndOfInput}}},
      {"no final newline", "secret", {{"secret", kEndOfInput}}},
      {"end of input", "", {{"", kEndOfInput}, {"", kEndOfInput}}},
      {"blanks are trimmed", "  pass word \t\r\n   \n", {{"pass word", ""}, {"", ""}}},
      {"Unicode white space is trimmed",
       "\xC2\xA0\xE3\x80\x80pass\xC2\xA0word\xE2\x80\xA8\xC2\x85\n\xE2\x80\x89\n",
       {{"pass\xC2\xA0word", ""}, {"", ""}}},
      {"bytes that are not UTF-8 stay", "\xA0pass\xC2\n", {{"\xA0pass\xC2", ""}}},
      {"the rest stays for the next prompt", "a\nb", {{"a", ""}, {"b", kEndOfInput}}},
      {"bytes kept as typed", "\xc3\xa9 t\xe9\x01\n", {{"\xc3\xa9 t\xe9\x01", ""}}},
      {"an answer at the bound", atBound + "\nnext\n", {{atBound, ""}, {"next", ""}}},
      {"a longer one is read to its end", atBound + "y\nnext\n", {{"", kTooLong}, {"next", ""}}},
      {"a longer one up to the end of input", std::string(9000, 'z'), {{"", kTooLong}}},
  };
  for (const auto& c : cases) {
    for (bool file : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (file ? " (file)" : " (pipe)"));
      if (file)
        stdinFromFile(c.input);
      else
        stdinFromPipe(c.input);
      std::string expectedWriter;
      for (const Expected& e : c.calls) {
        // The stty path does not exist on purpose: an attempt to start it for a pipe or a file
        // would turn up as an error here.
        PasswordAnswer got = GetPassword("Pass: ", writer_, "/nonexistent/stty");
        EXPECT_EQ(got.answer, e.answer);
        EXPECT_EQ(errorText(got), e.error);
        // The line is ended after each prompt, whether the call gave an answer, met the end of
        // input or refused a long line.
        expectedWriter += "Pass: \n";
      }
      EXPECT_EQ(writerText(), expectedWriter);
    }
  }
}

TEST_F(GetPasswordTest, EmptyPromptStillEndsTheLine) {
  stdinFromPipe("x\n");
  PasswordAnswer got = GetPassword("", writer_);
  EXPECT_EQ(got.answer, "x");
  EXPECT_EQ(writerText(), "\n");
}

TEST_F(GetPasswordTest, ClosedStdinFailsWithoutReading) {
  close(0);
  PasswordAnswer got = GetPassword("Pass: ", writer_);
  EXPECT_EQ(got.answer, "");
  ASSERT_FALSE(got.error.has_value());
  EXPECT_EQ(got.error.error().errnum(), EBADF);
  EXPECT_TRUE(got.error.error().text().starts_with("password: stat standard input: "))
      << got.error.error().text();
  EXPECT_EQ(writerText(), "Pass: \n");
}

TEST_F(GetPasswordTest, CharacterDeviceRunsSttyAroundTheReadWithEmptyEnvironment) {
  // /dev/null is a character device but no terminal, and stty is expected to run all the same.
  // Reading it gives end of input immediately.
  useAsStdin(open("/dev/null", O_RDONLY));
  // A variable known to be set in this process: if the environment were handed on, the log would
  // show "leaked" in place of "unset".
  setenv("KELVANE_PROBE", "leaked", 1);
  PasswordAnswer got = GetPassword("Pass: ", writer_, fakeStty());
  unsetenv("KELVANE_PROBE");
  EXPECT_EQ(got.answer, "");
  EXPECT_EQ(errorText(got), kEndOfInput);
  // Echo goes off before the read and on after it, even though the script exits with status 3 both
  // times.
  EXPECT_EQ(sttyLog(), "-echo|unset|unset\necho|unset|unset\n");
  EXPECT_EQ(writerText(), "Pass: \n");
}

TEST_F(GetPasswordTest, EndlessInputWithoutNewlineStillEnds) {
  // /dev/zero yields bytes forever and no newline, so skipping an overlong answer up to the end of
  // its line must itself have a limit.
  useAsStdin(open("/dev/zero", O_RDONLY));
  PasswordAnswer got = GetPassword("Pass: ", writer_, fakeStty());
  EXPECT_EQ(got.answer, "");
  EXPECT_EQ(errorText(got), kTooLong);
  EXPECT_EQ(sttyLog(), "-echo|unset|unset\necho|unset|unset\n");
}

TEST_F(GetPasswordTest, PipeRunsNoStty) {
  stdinFromPipe("x\n");
  PasswordAnswer got = GetPassword("Pass: ", writer_, fakeStty());
  EXPECT_EQ(got.answer, "x");
  EXPECT_EQ(sttyLog(), "");
}

TEST_F(GetPasswordTest, MissingSttyFailsBeforeReading) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  writeText(master, "kept\n");
  useAsStdin(slave);

  PasswordAnswer missing = GetPassword("Pass: ", writer_, "/nonexistent/stty");
  EXPECT_EQ(missing.answer, "");
  ASSERT_FALSE(missing.error.has_value());
  EXPECT_EQ(missing.error.error().text(),
            "password: start /nonexistent/stty: No such file or directory");
  EXPECT_TRUE(missing.error.error().isNotFound());

  // The line is still there for the next prompt.
  PasswordAnswer next = GetPassword("Pass: ", writer_, fakeStty());
  EXPECT_EQ(next.answer, "kept");
  EXPECT_EQ(errorText(next), "");
  EXPECT_EQ(writerText(), "Pass: \nPass: \n");
  close(master);
}

TEST_F(GetPasswordTest, TerminalPathClearsNonBlocking) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  writeText(master, "x\n");
  // O_NONBLOCK belongs to the open file, not to the descriptor number, so it survives the dup2
  // onto fd 0.
  fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
  useAsStdin(slave);
  PasswordAnswer got = GetPassword("", writer_, fakeStty());
  EXPECT_EQ(got.answer, "x");
  EXPECT_EQ(fcntl(0, F_GETFL) & O_NONBLOCK, 0);
  close(master);
}

// A child that asks once with the real stty, fd 0 on a new pty; it reports
// "answer|error" on a pipe. The parent keeps the master and a slave copy.
class PromptChild {
 public:
  explicit PromptChild(std::function<void()> childSetUp = {}) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    int writer[2];
    int result[2];
    if (pipe(writer) != 0 || pipe(result) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(slave_, 0);
      close(master_);
      close(writer[0]);
      close(result[0]);
      prctl(PR_SET_DUMPABLE, 0);  // no core file from SIGQUIT
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) signal(sig, SIG_DFL);
      if (childSetUp) childSetUp();
      PasswordAnswer got = GetPassword("Pass: ", writer[1]);
      std::string report =
          got.answer + "|" + (!got.error.has_value() ? got.error.error().text() : "");
      ssize_t ignored = write(result[1], report.data(), report.size());
      (void)ignored;
      _exit(0);
    }
    close(writer[1]);
    close(result[1]);
    writer_ = writer[0];
    result_ = result[0];
    fcntl(writer_, F_SETFL, O_NONBLOCK);
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }

  ~PromptChild() {
    // Once reaped, the process id may belong to another process, so it must not be signalled
    // again. A child still waiting at its prompt is killed here and then reaped.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, writer_, result_})
      if (fd >= 0) close(fd);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int master() const { return master_; }
  int slave() const { return slave_; }

  // The prompt has been written and echo is off.
  bool waitingWithEchoOff() {
    return eventually([&] {
      // Each drain consumes what it returns, so the pieces are gathered across polls. Checking the
      // text and the flag together avoids typing before the real stty has done its work.
      prompt_ += drain(writer_);
      return prompt_ == "Pass: " && !echoOn(slave_);
    });
  }

  // The wait status, or nullopt when the child did not end within five seconds.
  std::optional<int> waitForEnd() {
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs, and the child's id once it has ended.
    bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return std::nullopt;
    reaped_ = true;
    return status;
  }

  // Blocks until the child's end of the pipe is closed, so call it after waitForEnd(). The text is
  // empty when the child died before writing.
  std::string report() {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(result_, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    return text;
  }

  std::string writerRest() { return drain(writer_); }

 private:
  int master_ = -1;
  int slave_ = -1;
  int writer_ = -1;
  int result_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string prompt_;
};

TEST(GetPasswordOnTerminal, TurnsEchoOffWhileWaitingAndBackOnAfter) {
  // A new pty starts with echo on; checking it here would race the child's
  // "stty -echo".
  PromptChild child;
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitingWithEchoOff());
  // The surrounding blanks are trimmed, so the report holds "hunter2", the bar and an empty error.
  writeText(child.master(), "  hunter2 \n");
  std::optional<int> status = child.waitForEnd();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(child.report(), "hunter2|");
  // The parent's slave descriptor keeps the terminal and its settings alive after the child has
  // gone.
  EXPECT_TRUE(echoOn(child.slave()));
  EXPECT_EQ(child.writerRest(), "\n");
  // A terminal echoes typed input back to its master, so the answer would be readable here if echo
  // had been on.
  EXPECT_EQ(drain(child.master()).find("hunter2"), std::string::npos) << "the answer was echoed";
}

TEST(GetPasswordOnTerminal, SignalRestoresEchoThenEndsTheProcess) {
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    PromptChild child;
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitingWithEchoOff());
    ASSERT_EQ(kill(child.pid(), sig), 0);
    std::optional<int> status = child.waitForEnd();
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    // The child has to die from the signal itself and not exit with a code, so that its parent
    // sees the true cause.
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), sig);
    EXPECT_TRUE(echoOn(child.slave())) << "echo left off";
    EXPECT_EQ(child.report(), "");
  }
}

TEST(GetPasswordOnTerminal, IgnoredSignalLeavesThePromptWaiting) {
  // The signal is ignored before the prompt begins, and GetPassword must respect that: the line
  // typed after the SIGTERM is still read and returned.
  PromptChild child([] { signal(SIGTERM, SIG_IGN); });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitingWithEchoOff());
  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  writeText(child.master(), "still here\n");
  std::optional<int> status = child.waitForEnd();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(child.report(), "still here|");
  EXPECT_TRUE(echoOn(child.slave()));
}

TEST(GetPasswordOnTerminal, FailedWaitForSttyStillRestoresEcho) {
  // With SIGCHLD ignored the kernel reaps stty itself and waitpid fails after it ran.
  PromptChild child([] { signal(SIGCHLD, SIG_IGN); });
  ASSERT_TRUE(child.started());
  // Nothing is typed: the prompt must end by itself with the error. The first stty may already
  // have turned echo off by then, so echo has to be restored on this path too.
  std::optional<int> status = child.waitForEnd();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(child.report(), "|password: wait for /bin/stty: No child processes");
  EXPECT_TRUE(echoOn(child.slave())) << "echo left off";
}

}  // namespace
}  // namespace kelvane

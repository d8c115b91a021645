/*
 * Starts child processes over pipes and turns their end into an exit code or an error. Both
 * bounded forms share one poll loop, which feeds stdin and gathers the two outputs together so
 * that neither side blocks on a full pipe; once both outputs close, it polls for the exit. The
 * interactive form hands the pipe ends to its caller and leaves reaping to the returned object.
 * Each child leads its own process group, and the kill path relies on that by signalling the
 * negated pid.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

extern char** environ;

namespace kavren::base {

const Error ErrCommandTimeout = Error::Sentinel("command timed out");

namespace {

using Clock = std::chrono::steady_clock;

// Interval at which a child that closed its output but has not exited yet is looked at again.
constexpr auto kReapPoll = std::chrono::milliseconds(5);
constexpr std::size_t kReadChunk = 64 * 1024;

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// Sole owner of one descriptor, with -1 meaning none. Declaring the moves removes copying, so two
// objects never close the same number, and early returns in the functions below release their
// pipes through the destructor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Close-on-exec, so that children other threads start meanwhile do not inherit them.
bool MakePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  return true;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// write() with SIGPIPE blocked on this thread, so a child that closed its stdin is EPIPE, not the end of the
// process; a SIGPIPE this write raised is taken back before unblocking.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  // A SIGPIPE that was already pending before the write belongs to someone else, so it is noted
  // here and left pending afterwards.
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  ssize_t n = ::write(fd, data, len);
  // The signal calls below may overwrite errno, and the caller decides from it whether to retry or
  // drop the input, so it is saved and restored.
  int err = errno;
  if (n < 0 && err == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
    // The zero timeout makes sigtimedwait collect a pending signal without waiting for one.
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// Reads what is available; false at end of stream or on error.
bool Drain(int fd, std::string& out) {
  // The descriptor must be non-blocking: the loop ends only on EAGAIN, end of stream or an error,
  // and a blocking read would hold up the caller's deadline and cancel checks.
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// A child that calls exit(3) gives 3; one ended by SIGKILL has no exit status and gives -1.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Signals the whole group but reaps only its leader. The pid must not have been reaped yet,
// because after that the system may give the number to another process.
void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts argv[0] with the given descriptors as its standard input, output and error (-1: inherited), in a
// process group of its own with default signal dispositions and an empty mask.
Result<pid_t> Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  const std::string& name = argv[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copy, so the child keeps just these standard descriptors
  // while the original pipe ends vanish at exec.
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The node ignores SIGPIPE and may block signals on its threads; the command gets neither.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group whose id is the child's own pid, which is what KillAndReap signals.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, so rc is what gets formatted
  // below.
  int rc = ::posix_spawnp(&pid, name.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("run {}: {}", name, ErrnoText(rc)));
  return pid;
}

// The run itself. cancelFd (or -1) becomes readable when ctx is cancelled; ctx is then asked for the cause.
Result<CommandResult> Run(const std::vector<std::string>& argv, std::string_view stdinText, Duration timeout,
                          int cancelFd, const Context* ctx) {
  if (argv.empty() || argv[0].empty()) return Fail("run command: no program given");
  const std::string& name = argv[0];
  std::optional<Clock::time_point> deadline;
  if (timeout > Duration::zero()) {
    auto now = Clock::now();
    // Comparing against the room left before the clock's maximum avoids overflow in now + timeout;
    // a huge timeout becomes the maximum time point instead of wrapping into the past.
    deadline = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  }

  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!MakePipe(inRead, inWrite) || !MakePipe(outRead, outWrite) || !MakePipe(errRead, errWrite)) {
    return Fail(Errorf("run {}: pipe: {}", name, ErrnoText(errno)));
  }

  auto spawned = Spawn(argv, inRead.Get(), outWrite.Get(), errWrite.Get());
  if (!spawned) return Fail(spawned.error());
  pid_t pid = *spawned;

  // The parent must drop its copies of the child's ends. While it held outWrite or errWrite, the
  // reads below would never see end of stream and the loop would not finish.
  inRead.Close();
  outWrite.Close();
  errWrite.Close();
  // Only the parent's ends change: the two ends of a pipe have separate status flags, so the child
  // still sees ordinary blocking streams.
  SetNonBlocking(inWrite.Get());
  SetNonBlocking(outRead.Get());
  SetNonBlocking(errRead.Get());
  // With nothing to send, the child gets end of file on its first read.
  if (stdinText.empty()) inWrite.Close();

  CommandResult result;
  std::size_t written = 0;
  auto remainingMs = [&]() -> int {
    if (!deadline) return -1;
    // Rounding up keeps 0.4 ms from becoming a zero timeout that would spin until the deadline.
    // The cap keeps the value within int: with 90 s left, poll waits 60000 ms, finds nothing, and
    // the next pass computes about 30000.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
  };
  auto expired = [&] { return deadline && Clock::now() >= *deadline; };
  auto cancelled = [&] { return ctx != nullptr && ctx->Done(); };
  auto cancelError = [&] {
    KillAndReap(pid);
    Error cause = ctx->Err().value_or(ErrCanceled);
    return Fail(cause.Wrap(name + ": "));
  };

  // Feed stdin and collect both outputs until the child closes them.
  while (outRead.Open() || errRead.Open()) {
    if (expired()) {
      KillAndReap(pid);
      return Fail(ErrCommandTimeout.Wrap(name + ": "));
    }
    if (cancelled()) return cancelError();
    // The set is rebuilt on each pass because streams drop out as they close; owners maps each
    // slot back to the Fd to close.
    pollfd fds[4];
    nfds_t n = 0;
    Fd* owners[4];
    Fd cancelView;  // never owns: the caller keeps the cancel pipe
    if (inWrite.Open()) {
      fds[n] = {inWrite.Get(), POLLOUT, 0};
      owners[n++] = &inWrite;
    }
    if (outRead.Open()) {
      fds[n] = {outRead.Get(), POLLIN, 0};
      owners[n++] = &outRead;
    }
    if (errRead.Open()) {
      fds[n] = {errRead.Get(), POLLIN, 0};
      owners[n++] = &errRead;
    }
    // The cancel entry, if present, sits right after the streams: with stdin closed and both
    // outputs open, ioCount is 2 and the cancel pipe is fds[2].
    const nfds_t ioCount = n;
    if (cancelFd >= 0) {
      fds[n] = {cancelFd, POLLIN, 0};
      owners[n++] = &cancelView;
    }
    int ready = ::poll(fds, n, remainingMs());
    if (ready < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      KillAndReap(pid);
      return Fail(Errorf("run {}: poll: {}", name, ErrnoText(err)));
    }
    if (n > ioCount && fds[ioCount].revents != 0) return cancelError();
    for (nfds_t i = 0; i < ioCount; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& fd = *owners[i];
      if (&fd == &inWrite) {
        // A pipe may accept only part of the text, so written marks where the next attempt
        // resumes.
        ssize_t w = WriteNoSigpipe(fd.Get(), stdinText.data() + written, stdinText.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A child that stops reading its input is its own business: the rest is dropped.
        if (written == stdinText.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) fd.Close();
      } else if (!Drain(fd.Get(), &fd == &outRead ? result.stdoutText : result.stderrText)) {
        fd.Close();
      }
    }
  }
  // A child may close its outputs and still read stdin; it needs end of file here to be able to
  // finish.
  inWrite.Close();

  // Output closed; the child is normally gone already.
  for (;;) {
    int status;
    // WNOHANG returns 0 while the child runs, so the deadline and cancellation are still checked
    // between sleeps.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      result.exitCode = ExitCode(status);
      return result;
    }
    if (r < 0 && errno != EINTR) return Fail(Errorf("run {}: wait: {}", name, ErrnoText(errno)));
    if (expired()) {
      KillAndReap(pid);
      return Fail(ErrCommandTimeout.Wrap(name + ": "));
    }
    if (cancelled()) return cancelError();
    std::this_thread::sleep_for(kReapPoll);
  }
}

}  // namespace

Result<CommandResult> RunCommand(const std::vector<std::string>& argv, std::string_view stdinText,
                                 Duration timeout) {
  return Run(argv, stdinText, timeout, -1, nullptr);
}

Result<CommandResult> RunCommand(const std::vector<std::string>& argv, std::string_view stdinText,
                                 const ContextPtr& ctx) {
  if (!ctx) return RunCommand(argv, stdinText, Duration::zero());
  // argv is validated only later, in Run, so an empty one must not be indexed here.
  const std::string name = argv.empty() ? std::string() : argv[0];
  if (auto err = ctx->Err()) return Fail(err->Wrap(name + ": "));
  // The cancellation callback only writes one byte, so it never blocks the thread that cancels.
  Fd cancelRead, cancelWrite;
  if (!MakePipe(cancelRead, cancelWrite)) return Fail(Errorf("run {}: pipe: {}", name, ErrnoText(errno)));
  SetNonBlocking(cancelWrite.Get());
  // The callback holds a bare number, not ownership. cancelWrite must therefore stay open until
  // the registration is reset, or a late write could hit an unrelated descriptor that reused the
  // number.
  const int writeFd = cancelWrite.Get();
  CancelRegistration reg = ctx->OnCancel([writeFd] {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(writeFd, &b, 1);
  });
  // Zero means no deadline of its own; the context alone ends this run early, through the pipe or
  // the Done check.
  auto result = Run(argv, stdinText, Duration::zero(), cancelRead.Get(), ctx.get());
  reg.Reset();  // before the pipe closes
  return result;
}

Result<RunningCommand> StartCommand(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Fail("run command: no program given");
  Fd inRead, inWrite, outRead, outWrite;
  if (!MakePipe(inRead, inWrite) || !MakePipe(outRead, outWrite)) {
    return Fail(Errorf("run {}: pipe: {}", argv[0], ErrnoText(errno)));
  }
  auto pid = Spawn(argv, inRead.Get(), outWrite.Get(), -1);
  if (!pid) return Fail(pid.error());
  RunningCommand cmd;
  cmd.name_ = argv[0];
  cmd.pid_ = *pid;
  // Ownership moves to cmd only after the start succeeded. The child's ends stay in their Fd
  // objects and close on return, so the caller can see end of file on stdout.
  cmd.stdin_ = inWrite.Release();
  cmd.stdout_ = outRead.Release();
  return cmd;
}

// The source is left with -1 everywhere, so its destructor neither closes the descriptors nor
// kills the child that moved on.
RunningCommand::RunningCommand(RunningCommand&& o) noexcept
    : name_(std::move(o.name_)),
      pid_(std::exchange(o.pid_, -1)),
      stdin_(std::exchange(o.stdin_, -1)),
      stdout_(std::exchange(o.stdout_, -1)) {}

RunningCommand::~RunningCommand() {
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
  if (pid_ > 0) KillAndReap(pid_);
}

int RunningCommand::TakeStdin() { return std::exchange(stdin_, -1); }
int RunningCommand::TakeStdout() { return std::exchange(stdout_, -1); }

Result<int> RunningCommand::Wait(Duration timeout) {
  if (pid_ <= 0) return Fail(Errorf("run {}: already waited for", name_));
  // Lets a child that reads until end of file finish. A descriptor already taken through TakeStdin
  // is the caller's to close.
  if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  // Unlike in Run, zero is not unlimited here: the status is checked once before the deadline, so
  // an already exited child still yields its code.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Forgetting the reaped pid keeps the destructor from killing a reused number and makes a
      // second Wait fail cleanly.
      pid_ = -1;
      return ExitCode(status);
    }
    if (r < 0 && errno != EINTR) return Fail(Errorf("run {}: wait: {}", name_, ErrnoText(errno)));
    if (Clock::now() >= deadline) {
      KillAndReap(std::exchange(pid_, -1));
      return Fail(ErrCommandTimeout.Wrap(name_ + ": "));
    }
    std::this_thread::sleep_for(kReapPoll);
  }
}

}  // namespace kavren::base

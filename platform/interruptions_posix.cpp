#include "platform/interruptions_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <vector>

namespace linesort::platform::posix {
namespace {

// Every signal whose default action ends the process. SIGPIPE and SIGXFSZ
// are ignored from the start (a reader gone away and a file-size limit are
// failed writes), so they stay out where they are ignored. The faults
// (SIGSEGV and its kin) are in too: anyone may send them with kill(1), and
// one that the process itself causes must not leave a name behind either.
const std::vector<int>& interruptions() {
  static const std::vector<int> all = [] {
    std::vector<int> signals = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                                SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGABRT, SIGPIPE, SIGXFSZ,
                                SIGSEGV,   SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP, SIGSYS};
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
      signals.push_back(signal);
    return signals;
  }();
  return all;
}

// A hidden name that an interrupted process must remove. The handler
// reads it, so it lives in fixed storage and is published by a flag.
struct PendingName {
  volatile std::sig_atomic_t armed = 0;
  int directory = -1;
  char name[NAME_MAX + 1] = {};
  int outer = -1;
  char outerName[NAME_MAX + 1] = {};
};
PendingName pending[2];

// What each signal did before the handler took it: the default, or the
// handler of a sanitizer, which then still reports the fault.
struct sigaction previousActions[NSIG];

// Whether the system raised `signal` for the instruction that was running,
// which runs again, and faults again, once the handler returns.
bool faultOfTheProcess(int signal, const siginfo_t* info) {
  const bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
  return fault && info != nullptr && info->si_code > 0;
}

// The descriptor that holds the lease, or last held it: a break's signal
// that was held back may come after the lease was let go. Whether it is
// held still, and whether it was broken.
volatile std::sig_atomic_t leaseFd = -1;
volatile std::sig_atomic_t leaseHeld = 0;
volatile std::sig_atomic_t leaseWasBroken = 0;

extern "C" void removePendingNamesAndStop(int signal, siginfo_t* info, void*) {
  // The kernel's word that another program opens the leased file for
  // writing: let go at once, and go on to fail on our own terms.
  if (signal == SIGIO && info != nullptr && info->si_code > 0 && leaseFd >= 0 &&
      info->si_fd == leaseFd) {
    if (leaseHeld != 0) {
      leaseWasBroken = 1;
      leaseHeld = 0;
      (void)::fcntl(leaseFd, F_SETLEASE, F_UNLCK);
    }
    return;
  }
  for (const PendingName& name : pending) {
    if (name.armed == 0)
      continue;
    (void)::unlinkat(name.directory, name.name, 0);
    if (name.outer >= 0)
      (void)::unlinkat(name.outer, name.outerName, AT_REMOVEDIR);
  }
  // End the way the signal would have ended the process.
  (void)::sigaction(signal, &previousActions[signal], nullptr);
  if (!faultOfTheProcess(signal, info))
    (void)::raise(signal);
}

sigset_t interruptionSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : interruptions())
    sigaddset(&set, signal);
  return set;
}

// Once per process; a signal that the process was started to ignore (as
// under nohup) stays ignored.
void installHandlers() {
  static bool installed = false;
  if (installed)
    return;
  installed = true;
  for (const int signal : interruptions()) {
    struct sigaction current;
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
      continue;
    previousActions[signal] = current;
    struct sigaction handler = {};
    handler.sa_sigaction = removePendingNamesAndStop;
    handler.sa_flags = SA_SIGINFO;
    handler.sa_mask = interruptionSet();
    (void)::sigaction(signal, &handler, nullptr);
  }
}

int holds = 0;
sigset_t maskBeforeHold;

void copyName(char (&to)[NAME_MAX + 1], const std::string& name) {
  const std::size_t length = std::min(name.size(), sizeof to - 1);
  std::memcpy(to, name.data(), length);
  to[length] = '\0';
}

}  // namespace
}  // namespace linesort::platform::posix

namespace linesort::platform {

void holdInterruptions() {
  using namespace posix;
  if (holds++ == 0) {
    const sigset_t set = interruptionSet();
    ::pthread_sigmask(SIG_BLOCK, &set, &maskBeforeHold);
  }
}

void releaseInterruptions() {
  using namespace posix;
  // A signal that came meanwhile is delivered now, with every name in
  // order and the file whole.
  if (holds > 0 && --holds == 0)
    ::pthread_sigmask(SIG_SETMASK, &maskBeforeHold, nullptr);
}

}  // namespace linesort::platform

namespace linesort::platform::posix {

void armPendingName(int slot, int directory, const std::string& name, int outer,
                    const std::string& outerName) {
  installHandlers();
  PendingName& entry = pending[slot];
  entry.armed = 0;
  entry.directory = directory;
  copyName(entry.name, name);
  entry.outer = outer;
  copyName(entry.outerName, outerName);
  entry.armed = 1;
}

void disarmPendingName(int slot) {
  pending[slot].armed = 0;
}

bool takeLease(int fd) {
  installHandlers();
  // The break's signal tells which descriptor it is for.
  if (::fcntl(fd, F_SETSIG, SIGIO) != 0)
    return false;
  leaseWasBroken = 0;
  leaseFd = fd;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
    return false;
  leaseHeld = 1;
  return true;
}

bool leaseBroken(int fd) {
  if (leaseWasBroken != 0) {
    struct stat leased;
    struct stat asked;
    return ::fstat(leaseFd, &leased) == 0 && ::fstat(fd, &asked) == 0 &&
           leased.st_dev == asked.st_dev && leased.st_ino == asked.st_ino;
  }
  // A break that is pending shows as the lease it will become.
  return leaseHeld != 0 && ::fcntl(fd, F_GETLEASE) != F_RDLCK;
}

void releaseLease() {
  if (leaseHeld == 0)
    return;
  leaseHeld = 0;
  (void)::fcntl(leaseFd, F_SETLEASE, F_UNLCK);
}

}  // namespace linesort::platform::posix

// Console interruptions held while a name of ours must not be left behind
// or a file must not be cut short. Windows only.
#include "platform/replacement_win32.h"

namespace linesort::platform::win32 {
namespace {

SRWLOCK interruptionLock = SRWLOCK_INIT;
int holds = 0;             // guarded by interruptionLock
bool interrupted = false;  // guarded by interruptionLock
// Signalled while nothing is held.
HANDLE released = nullptr;

// Runs on a thread of its own, which the system starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  const bool keyboard = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  AcquireSRWLockExclusive(&interruptionLock);
  if (holds == 0) {
    // Ended with the lock held, so that no hold can begin meanwhile. Wine's
    // own handler would end the process with status 0, as if it had
    // succeeded.
    if (keyboard)
      ExitProcess(STATUS_CONTROL_C_EXIT);
    ReleaseSRWLockExclusive(&interruptionLock);
    return FALSE;
  }
  interrupted = true;
  ReleaseSRWLockExclusive(&interruptionLock);
  // The last release ends the process.
  if (keyboard)
    return TRUE;
  // The console closes or the session ends: the system ends the process as
  // soon as this returns, or when it tires of waiting, so it returns only
  // once the file is whole.
  WaitForSingleObject(released, INFINITE);
  return FALSE;
}

}  // namespace

void handleInterruptions() {
  if (released != nullptr)
    return;
  released = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace linesort::platform::win32

namespace linesort::platform {

using win32::holds;
using win32::interrupted;
using win32::interruptionLock;
using win32::released;

void holdInterruptions() {
  AcquireSRWLockExclusive(&interruptionLock);
  if (holds++ == 0 && released != nullptr)
    ResetEvent(released);
  ReleaseSRWLockExclusive(&interruptionLock);
}

void releaseInterruptions() {
  AcquireSRWLockExclusive(&interruptionLock);
  const bool last = --holds == 0;
  const bool end = last && interrupted;
  if (last && released != nullptr)
    SetEvent(released);
  ReleaseSRWLockExclusive(&interruptionLock);
  // An interruption that came meanwhile ends the process now, with the
  // file whole.
  if (end)
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace linesort::platform

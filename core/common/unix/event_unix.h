// A multi-waiter event with manual or automatic reset.
//
// With manual reset, Set wakes every waiter and the event stays set until
// Reset. With automatic reset, Set wakes only the first registered waiter and
// the event is clear again; when nobody waits, the event stays set until the
// next Wait consumes it.
//
// Every waiter has its own mutex and condition variable (EventWaiter). Lock
// order: the event mutex, then a waiter's mutex (in Set). A waiter waits
// holding only its own mutex. Failures of the POSIX calls are thrown as
// Common::Error (0xe Set, 0xf Reset, 0x11 Wait, with the failure below as
// cause).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include "core/common/unix/mutex_unix.h"

namespace Common {

class EventWaiter;

class Event {
 public:
  Event(bool manual_reset, bool initially_set);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  void Set();
  void Reset();
  // Waits at most `timeout_ms` milliseconds (-1: no limit; 0: polls).
  // True when the event was set (and, with automatic reset, taken).
  bool Wait(int64_t timeout_ms = -1);
  // The number of Wait calls blocked on the event right now.
  size_t WaiterCount();

 private:
  // Guards waiters_ and set_. Set, Reset and Wait run on any thread; a
  // waiting thread holds it only to register and unregister itself.
  RecursiveMutex mutex_;
  std::list<EventWaiter*> waiters_;  // in registration order
  const bool manual_reset_;
  bool set_;
};

}  // namespace Common

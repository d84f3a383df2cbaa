/*
 * Thread records, each pairing a std::thread with a running flag, a mutex and a condition
 * variable. thread_create sets the flag and starts the function. thread_exit clears the flag under
 * the mutex, wakes every thread_wait caller and joins, and thread_terminate then frees the record.
 * The flag is not cleared when the function returns, so waiters keep waiting until thread_exit.
 * All timing goes through the platform backend, so a virtual clock can drive thread_wait and
 * thread_sleep.
 */
#include "transport/os_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "transport/platform.h"

namespace {
// Raised before each std::thread starts. It is lowered by the thread itself after its function
// returns, or by thread_create when starting the thread throws.
std::atomic<int> g_live_threads{0};
}  // namespace

int thread_live_count() { return g_live_threads.load(); }

struct os_thread {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  void* arg = nullptr;
  std::thread th;
};

os_thread* thread_create(os_thread_start start, void* arg) {
  if (!start) return nullptr;
  os_thread* t = new (std::nothrow) os_thread();
  if (!t) return nullptr;
  t->arg = arg;
  t->running = true;
  try {
    // Incremented before the thread exists, so the thread's own decrement can never land first and
    // take the count below zero.
    g_live_threads.fetch_add(1);
    t->th = std::thread([start, arg] {
      start(arg);
      g_live_threads.fetch_sub(1);
    });
  } catch (const std::system_error&) {
    g_live_threads.fetch_sub(1);
    delete t;
    return nullptr;
  } catch (const std::bad_alloc&) {
    g_live_threads.fetch_sub(1);
    delete t;
    return nullptr;
  }
  return t;
}

int thread_wait(os_thread* t, int ms) {
  if (!t) return 2;
  rx::plat::backend& clock = rx::plat::get();
  const auto stopped = [t] { return !t->running; };
  std::unique_lock<std::mutex> lk(t->mu);
  if (stopped()) return 0;

  // Rounded down to whole seconds: ms = 2500 gives 2000, and ms = 999 gives 0, which times out at
  // once unless the flag is already clear.
  const uint64_t limit = ms > 0 ? static_cast<uint64_t>(ms / 1000) * 1000u : 0;
  const uint64_t start = clock.monotonic_ms();
  // While the platform clock follows real time, block on the condition so a
  // stop request wakes the waiter at once. A clock that does not move while
  // we block (a virtual clock) is advanced through its own sleep instead.
  bool clock_is_real = true;
  for (;;) {
    const uint64_t now = clock.monotonic_ms();
    const uint64_t elapsed = now - start;
    if (elapsed >= limit) return 1;
    const uint64_t step = std::min<uint64_t>(limit - elapsed, 20);
    if (clock_is_real) {
      if (t->cv.wait_for(lk, std::chrono::milliseconds(step), stopped)) return 0;
      // The clock advanced by a full step during the wait, so it follows real time. Otherwise it
      // is treated as virtual from here on.
      if (clock.monotonic_ms() - now >= step) continue;
      clock_is_real = false;
    }
    // The mutex is dropped during the backend sleep so that thread_exit can take it and clear the
    // flag.
    lk.unlock();
    clock.sleep_ms(static_cast<unsigned>(step));
    lk.lock();
    if (stopped()) return 0;
  }
}

int thread_exit(os_thread* t) {
  if (!t) return 0;
  {
    std::lock_guard<std::mutex> g(t->mu);
    t->running = false;
  }
  t->cv.notify_all();
  // A thread cannot join itself, so a call from the thread's own function detaches instead.
  if (t->th.joinable()) {
    if (t->th.get_id() == std::this_thread::get_id())
      t->th.detach();
    else
      t->th.join();
  }
  return 0;
}

int thread_terminate(os_thread* t) {
  if (!t) return 0;
  if (t->th.joinable()) thread_exit(t);
  delete t;
  return 0;
}

int thread_sleep(int ms) {
  if (ms > 0) rx::plat::get().sleep_ms(static_cast<unsigned>(ms));
  return 0;
}

int thread_exist(os_thread** p) { return (p && *p) ? 1 : 0; }

bool thread_is_running(os_thread* t) {
  if (!t) return false;
  std::lock_guard<std::mutex> g(t->mu);
  return t->running;
}

void* thread_arg(os_thread* t) { return t ? t->arg : nullptr; }

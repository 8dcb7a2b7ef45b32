#pragma once

// The rules every Python-callable entry of the module follows: failures of the module's own
// operations (error::Error) become RuntimeError with the message as the only argument; a set
// Python error passes through; anything else is an internal fault, raised as an exception type
// derived straight from BaseException so that `except Exception` does not swallow it.

#include "binding/python.hpp"
#include "error/error.hpp"

#include <chrono>
#include <exception>
#include <new>
#include <string>

namespace zorvane::binding {

// Thrown by ReleasedLock's waits when a Python signal handler raised (Ctrl+C); the error is set.
struct Interrupted {};

// Raises the fault type with `text`; aborts after "uncaught panic at ffi boundary" when even that
// fails.
void raise_fault(const char* text) noexcept;

// Sets RuntimeError(text): the exception object itself is made only when Python looks at it.
void set_runtime_error(const std::string& text) noexcept;

// Runs `body` (returning a new reference) under the fault guard.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const PythonErrorSet&) {
    return nullptr;
  } catch (const Interrupted&) {
    return nullptr;
  } catch (const error::Error& failure) {
    set_runtime_error(failure.what());
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& fault) {
    // Foreign code (the standard library, Boost, nlohmann) failed where ours expected it not to.
    raise_fault(fault.what());
    return nullptr;
  } catch (...) {
    raise_fault("unknown fault");
    return nullptr;
  }
}

// The receiver's borrow counter: 0 free, a positive count of shared borrows, -1 exclusive. Read
// and written only under the interpreter lock, so it needs no atomics; it turns conflicting use
// from two threads (one of them inside a step that released the lock) into errors, not waits.
enum class Borrow { shared, exclusive };

class BorrowGuard {
 public:
  // Throws PythonErrorSet with RuntimeError "Already mutably borrowed" / "Already borrowed".
  BorrowGuard(long& counter, Borrow kind);
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard();

 private:
  long& counter_;
  Borrow kind_;
};

// Releases the interpreter lock for its lifetime. Nothing inside may touch a Python object.
class ReleasedLock {
 public:
  ReleasedLock() : state_(PyEval_SaveThread()) {}
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;
  ~ReleasedLock() { PyEval_RestoreThread(state_); }

  // Takes the lock back for a moment to run Python's signal handlers; throws Interrupted when
  // one raised.
  void check_signals();
  // Sleeps, running the signal handlers at least every 100 ms.
  void sleep(std::chrono::milliseconds duration);

 private:
  PyThreadState* state_;
};

}  // namespace zorvane::binding

#include <chrono>
#include <functional>

namespace zorvane::binding {

// Waits with the interpreter lock released, in slices of 100 ms, until `wait_for(slice)` reports
// done; between slices Python's signal handlers run, so Ctrl+C is heard. When one raises (a
// KeyboardInterrupt), `undo` runs, still without the lock, and the error is raised.
void wait_interruptibly(const std::function<bool(std::chrono::milliseconds)>& wait_for,
                        const std::function<void()>& undo);

}  // namespace zorvane::binding

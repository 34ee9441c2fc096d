// One object of a type for each thread that asks for it: made on the thread's
// first call, kept for its later ones and destroyed when the thread ends. For
// the scratch buffers and parsers a loop on many threads reuses instead of
// making one a call.
//
//   std::string& Scratch() {
//     static base::sys::PerThread<std::string> scratch;
//     return scratch.Get();
//   }
//
// Use it in place of a `thread_local` object that has a destructor: the
// Windows build's thread-local storage is emulated, and at a thread's end it
// frees the thread's storage before it runs the destructors of the objects
// in it, so such a destructor reads, and frees through, memory the heap may
// already have handed out again. Here each object lives on the heap, found
// through a key of the thread library, and the key's destructor is given the
// object itself. A `thread_local` of a trivially destructible type (a
// pointer, a counter) needs none of this.
//
// An instance serves every thread for as long as the process lives (a
// function-local static, as above); its key is never given back.
#ifndef TEVU_INTERNAL_BASE_SYS_PER_THREAD_H_
#define TEVU_INTERNAL_BASE_SYS_PER_THREAD_H_

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace tevu::base::sys {

template <typename T>
class PerThread {
 public:
  // A process that runs out of keys cannot go on safely: it says so and ends.
  PerThread() {
    if (pthread_key_create(&key_, &Destroy) != 0) Fail("no thread-specific key is left");
  }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // The calling thread's object, value-initialised on its first call.
  T& Get() {
    if (void* kept = pthread_getspecific(key_)) return *static_cast<T*>(kept);
    T* made = new T();
    if (pthread_setspecific(key_, made) != 0) Fail("a thread-specific value cannot be kept");
    return *made;
  }

 private:
  static void Destroy(void* object) { delete static_cast<T*>(object); }
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "tevu: %s\n", what);
    std::abort();
  }

  pthread_key_t key_;
};

}  // namespace tevu::base::sys

#endif  // TEVU_INTERNAL_BASE_SYS_PER_THREAD_H_

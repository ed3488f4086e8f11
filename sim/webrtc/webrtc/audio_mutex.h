// A mutex for state that a sound thread shares with slower ones (the network's, the worker's):
// while a sound thread waits for it, the holder runs at the sound thread's priority (priority
// inheritance), so a real-time sound thread never waits behind a normal thread that a busy
// machine does not run. Cheap as a plain mutex when nobody waits.
//
// Threads: any.
#pragma once

#include <pthread.h>

namespace webrtc {

class AudioMutex {
 public:
  AudioMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AudioMutex() { pthread_mutex_destroy(&m_); }
  AudioMutex(const AudioMutex&) = delete;
  AudioMutex& operator=(const AudioMutex&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

}  // namespace webrtc

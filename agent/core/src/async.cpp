#include "harrowlin/core/async.h"

#include <pthread.h>

#include "harrowlin/net/thread_check.h"

namespace harrowlin {

SerialQueue::SerialQueue()
    : work_(context_.get_executor()), thread_([this] {
          pthread_setname_np(pthread_self(), "blocking");
          context_.run();
      }) {}

SerialQueue::~SerialQueue() {
    // On its own thread it would wait for itself.
    checkThread(!running_in_this_thread(), "off the queue's own thread");
    // The thread ends once the work left behind has run.
    work_.reset();
    thread_.join();
}

}  // namespace harrowlin

// Reads from a drive that may never return (a failing disk whose reads hang). The reader
// marks each blocking read; a watcher thread gives up on one that has run past its limit
// by running its on_stall once, which frees what the read was holding. The reading thread
// itself stays blocked until the kernel lets go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vx {

class StallWatch {
 public:
  struct Entry;

  // One watched transfer. Not thread-safe: one thread marks its reads.
  class Watch {
   public:
    explicit Watch(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // Ends the watch: once it returns, on_stall is never run.
    ~Watch();

    void begin_read();
    void end_read();
    // Given up on: on_stall has run.
    bool stalled() const;

   private:
    std::shared_ptr<Entry> entry_;
  };

  // on_stall runs on the watcher thread, at most once, while the watch lives; it must not
  // start or end a watch itself.
  static std::unique_ptr<Watch> watch(std::chrono::milliseconds limit, std::function<void()> on_stall);

  // Reads given up on whose threads are still blocked.
  static std::size_t stuck();
};

}  // namespace vx

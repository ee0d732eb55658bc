// The table of open ports behind the int handles of a comm-port library (the serial
// library "rs232" and the USB library "hidlink", each with its own table): a handle is a
// 1-based index into it, so 0, -1 and every handle past the table are never valid.
// Header-only, so that a library that stands alone links nothing for it.
#pragma once

#include <array>
#include <memory>
#include <mutex>

template <class Port, int kMaxPorts>
class HandleTable {
 public:
  // The port of the handle, nullptr for an unknown one. The reference keeps the port alive
  // while a call runs, even if another thread closes it.
  std::shared_ptr<Port> Find(int handle) {
    if (handle < 1 || handle > kMaxPorts) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_[handle - 1];
  }

  // Files the port under the lowest free handle; -1 when the table is full.
  int Insert(std::shared_ptr<Port> port) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kMaxPorts; ++i) {
      if (!ports_[i]) {
        ports_[i] = std::move(port);
        return i + 1;
      }
    }
    return -1;
  }

  // Takes the port out of the table (the handle is free again); nullptr for an unknown
  // handle. The port goes when the last call that still holds it ends.
  std::shared_ptr<Port> Remove(int handle) {
    if (handle < 1 || handle > kMaxPorts) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(ports_[handle - 1]);
  }

 private:
  std::mutex mutex_;
  std::array<std::shared_ptr<Port>, kMaxPorts> ports_;
};

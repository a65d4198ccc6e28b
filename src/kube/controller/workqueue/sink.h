#pragma once

namespace kube {

// Where work is put: what an event handler needs of a queue, and nothing more.
template <class T>
class QueueSink {
 public:
  virtual void Add(const T& item) = 0;

 protected:
  ~QueueSink() = default;
};

}  // namespace kube

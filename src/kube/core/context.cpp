/*
 * Implements contexts as a tree of nodes: a child shares ownership of its parent, while a parent
 * holds its children weakly and so does not keep them alive. Cancellation travels down through
 * cancelNode, whereas deadlines are copied down at creation and compared with the clock on each
 * query. No timer runs here, so a passed deadline triggers callbacks only once a waiter such as
 * SleepFor turns it into a cancellation.
 */
#include "kube/core/context.h"

#include <algorithm>

#include "kube/core/context_wait.h"
#include "kube/core/thread_annotations.h"

namespace kube {
namespace internal {

struct ContextNode {
  std::shared_ptr<ContextNode> parent;
  std::optional<Clock::time_point> deadline;  // the earliest along the chain
  std::string key;
  std::any value;
  bool has_value = false;
  // False for the root and for value-only descendants of it: nothing can cancel them, so
  // children need not register with them.
  bool can_cancel = true;

  mutable Mutex mu;
  // Where SleepFor waits; apart from mu, which the wait's checks of the state take.
  mutable Mutex sleep_mu;
  mutable std::condition_variable sleep_cv;
  bool cancelled KUBE_GUARDED_BY(mu) = false;
  ErrorKind cause KUBE_GUARDED_BY(mu) = ErrorKind::Canceled;
  std::vector<std::weak_ptr<ContextNode>> children KUBE_GUARDED_BY(mu);
  std::uint64_t next_id KUBE_GUARDED_BY(mu) = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks KUBE_GUARDED_BY(mu);

  bool expired() const { return deadline && Clock::now() >= *deadline; }
};

namespace {

void cancelNode(const std::shared_ptr<ContextNode>& node, ErrorKind cause) {
  std::vector<std::weak_ptr<ContextNode>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    MutexLock lock(node->mu);
    // The first cancellation wins: a later one neither changes the cause nor runs callbacks again.
    if (node->cancelled) return;
    node->cancelled = true;
    node->cause = cause;
    children.swap(node->children);
    callbacks.swap(node->callbacks);
  }
  // Callbacks and children run outside the lock so that a callback may touch the context.
  for (auto& [id, f] : callbacks) f();
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancelNode(child, cause);
  }
}

std::shared_ptr<ContextNode> deriveNode(const std::shared_ptr<ContextNode>& parent, bool can_cancel) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent;
  node->deadline = parent->deadline;
  node->can_cancel = can_cancel || parent->can_cancel;
  if (!parent->can_cancel) return node;
  bool parent_cancelled = false;
  ErrorKind cause = ErrorKind::Canceled;
  {
    // Checking and registering under one lock leaves no gap: a parent cancelled earlier is seen
    // here, and one cancelled later finds the child in its list.
    MutexLock lock(parent->mu);
    if (parent->cancelled) {
      parent_cancelled = true;
      cause = parent->cause;
    } else {
      // Nodes do not unregister when they die, so dead entries are swept here; otherwise a
      // long-lived parent would gather one per derived context.
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(node);
    }
  }
  if (parent_cancelled) {
    // No other thread can reach the node yet: the lock is uncontended, and every write of
    // the state stays checked.
    MutexLock lock(node->mu);
    node->cancelled = true;
    node->cause = cause;
  }
  return node;
}

}  // namespace
}  // namespace internal

using internal::ContextNode;

Context Context::Background() {
  static const auto root = [] {
    auto node = std::make_shared<ContextNode>();
    node->can_cancel = false;
    return node;
  }();
  return Context(root);
}

bool Context::Done() const {
  {
    MutexLock lock(node_->mu);
    if (node_->cancelled) return true;
  }
  return node_->expired();
}

std::optional<Error> Context::Err() const {
  {
    MutexLock lock(node_->mu);
    // Checked before the clock, so a context cancelled ahead of its deadline still reports
    // Canceled after that time passes.
    if (node_->cancelled) {
      return node_->cause == ErrorKind::DeadlineExceeded
                 ? Error("context deadline exceeded", ErrorKind::DeadlineExceeded)
                 : Error("context canceled", ErrorKind::Canceled);
    }
  }
  if (node_->expired()) return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

Clock::duration Context::Remaining() const {
  if (!node_->deadline) return Clock::duration::max();
  return std::max(Clock::duration::zero(), *node_->deadline - Clock::now());
}

const std::any* Context::findValue(const std::string& key) const {
  // The nearest value wins, so a child can shadow its parent's key. No lock is needed because
  // WithValue fills these fields before handing the node out.
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

bool Context::SleepFor(Clock::duration d) const {
  // The cap of one year keeps a huge d from overflowing the sum.
  const Clock::time_point until = Clock::now() + std::min(d, Clock::duration(std::chrono::hours(24 * 365)));
  {
    MutexLock lock(node_->sleep_mu);
    WaitWithContext(
        *this, lock, node_->sleep_cv, [] { return false; }, until);
  }
  {
    MutexLock lock(node_->mu);
    if (node_->cancelled) return false;
  }
  if (!node_->expired()) return true;
  // cancelNode locks mu itself, so the check above must have released it by now.
  internal::cancelNode(node_, ErrorKind::DeadlineExceeded);
  return false;
}

void Context::Wait() const {
  // A full hour's sleep returns true and starts another, so only a done context ends the loop; on
  // Background it blocks forever.
  while (SleepFor(std::chrono::hours(1))) {
  }
}

Context::Registration Context::OnCancel(std::function<void()> f) const {
  std::uint64_t id = 0;
  {
    MutexLock lock(node_->mu);
    if (!node_->cancelled) {
      id = node_->next_id++;
      node_->callbacks.emplace_back(id, std::move(f));
    }
  }
  // Ids start at 1, so 0 means the context was already cancelled. f then runs on the calling
  // thread, outside the lock.
  if (id == 0) {
    f();  // NOLINT(bugprone-use-after-move): moved only when registered, and then id != 0
    return Registration();
  }
  return Registration(node_, id);
}

Context::Registration::~Registration() {
  if (auto node = node_.lock()) {
    MutexLock lock(node->mu);
    // Once cancelNode has taken the list there is nothing left to erase.
    std::erase_if(node->callbacks, [this](const auto& entry) { return entry.first == id_; });
  }
}

void CancelFunc::operator()() const {
  if (auto node = node_.lock()) internal::cancelNode(node, ErrorKind::Canceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = internal::deriveNode(parent.node_, true);
  // Made before node is moved from. Being weak, it does nothing when called after the last context
  // using the node is gone.
  CancelFunc cancel{std::weak_ptr<ContextNode>(node)};
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto node = internal::deriveNode(parent.node_, true);
  // A deadline can only be tightened: under a parent with 10 s left, asking for 30 s keeps the 10
  // s.
  if (!node->deadline || deadline < *node->deadline) node->deadline = deadline;
  CancelFunc cancel{std::weak_ptr<ContextNode>(node)};
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  // Passing false matters only under a parent that cannot be cancelled; otherwise the node still
  // registers and is cancelled along with it.
  auto node = internal::deriveNode(parent.node_, false);
  node->key = std::move(key);
  node->value = std::move(value);
  node->has_value = true;
  return Context(std::move(node));
}

}  // namespace kube

#include "controller/detachconfig/detach_lock.h"

#include <mutex>

namespace rulewarden::detachconfig {

void DetachLock::Set() {
  kube::WriterLock lock(mutex_);
  is_locked_ = true;
}

void DetachLock::Reset() {
  kube::WriterLock lock(mutex_);
  is_locked_ = false;
  running_ = 0;
}

void DetachLock::IncreaseRunCounter() {
  kube::WriterLock lock(mutex_);
  ++running_;
}

void DetachLock::DecreaseRunCounter() {
  kube::WriterLock lock(mutex_);
  --running_;
}

bool DetachLock::IsLocked() const {
  kube::ReaderLock lock(mutex_);
  return is_locked_;
}

bool DetachLock::HasSynced() const {
  kube::ReaderLock lock(mutex_);
  return is_locked_ && running_ == 0;
}

bool DetachLock::TryIncreaseRunCounter() {
  kube::WriterLock lock(mutex_);
  if (is_locked_) return false;
  ++running_;
  return true;
}

std::optional<GatedSection> GatedSection::Enter(DetachLock* lock) {
  if (lock != nullptr && !lock->TryIncreaseRunCounter()) return std::nullopt;
  return GatedSection(lock);
}

// A moved-from section holds null, so one entry is counted out once however often the section is
// moved.
GatedSection::~GatedSection() {
  if (lock_ != nullptr) lock_->DecreaseRunCounter();
}

}  // namespace rulewarden::detachconfig

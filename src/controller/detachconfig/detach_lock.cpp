/*
 * Implements a gate with a run counter, both guarded by one mutex, so that HasSynced judges a flag
 * and a count from the same moment.
 */
#include "controller/detachconfig/detach_lock.h"

#include <mutex>

namespace rulewarden::detachconfig {

void DetachLock::Set() {
  std::unique_lock lock(mutex_);
  isLocked_ = true;
}

void DetachLock::Reset() {
  std::unique_lock lock(mutex_);
  isLocked_ = false;
  running_ = 0;
}

// Counts even when the gate is set; TryIncreaseRunCounter is the variant that refuses.
void DetachLock::IncreaseRunCounter() {
  std::unique_lock lock(mutex_);
  ++running_;
}

void DetachLock::DecreaseRunCounter() {
  std::unique_lock lock(mutex_);
  --running_;
}

bool DetachLock::IsLocked() const {
  std::shared_lock lock(mutex_);
  return isLocked_;
}

bool DetachLock::HasSynced() const {
  std::shared_lock lock(mutex_);
  return isLocked_ && running_ == 0;
}

bool DetachLock::TryIncreaseRunCounter() {
  std::unique_lock lock(mutex_);
  if (isLocked_) return false;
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

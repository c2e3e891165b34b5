/*
 * Keeps at most one pending update notice and decides when another may be raised. record() opens a
 * notice and hands out its sequence, attach() ties the id of the shown notification to it, and
 * ended() drops it or marks it dismissed for the day. Showing happens between those calls, outside
 * the lock, so late results are matched by sequence or id before they change anything.
 */
#include "voxmerin/app_update/notice.hpp"

#include <atomic>
#include <ctime>

namespace voxmerin::app_update {

namespace {
std::atomic<std::uint64_t> next_notice_sequence{1};
}

// Falls back to the UTC day when local time cannot be had, which near midnight can differ from the
// local one.
std::chrono::year_month_day local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) {
    return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  }
  return std::chrono::year_month_day(std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(local.tm_mday)));
}

UpdateNoticeText update_notice_text(const std::string& version, bool ready, bool required) {
  std::string message;
  if (required && ready)
    message = "Обязательное обновление готово. Установите его, чтобы продолжить диктовку.";
  else if (required)
    message = "Требуется обновить Voxmerin, чтобы продолжить диктовку.";
  else if (ready)
    message = "Обновление скачано и готово к установке.";
  else
    message = "Доступно обновление Voxmerin.";
  return UpdateNoticeText{std::move(message), version, required};
}

std::optional<UpdateNoticeBoard::Recorded> UpdateNoticeBoard::record(const std::string& version, bool ready,
                                                                     std::chrono::year_month_day today) {
  std::lock_guard lock(mutex_);
  // Only a strictly later day passes: after a dismissal on the 17th, both the 17th and a clock set
  // back to the 16th are refused.
  if (dismissed_on_ && !(*dismissed_on_ < today)) return std::nullopt;
  if (pending_ && !pending_->dismissed) return std::nullopt;
  Recorded recorded;
  // A notice still pending here was dismissed on an earlier day; the caller gets its id, if it had
  // one, to take the old item away.
  if (pending_) recorded.replaced_id = pending_->notification_id;
  recorded.sequence = next_notice_sequence.fetch_add(1);
  pending_ = PendingUpdateNotice{version, std::nullopt, recorded.sequence, false, ready};
  return recorded;
}

bool UpdateNoticeBoard::attach(std::uint64_t sequence, const std::string& version, bool ready, const std::string& id) {
  std::lock_guard lock(mutex_);
  // The notice may have been withdrawn or replaced while its notification was being shown. False
  // means the id was not stored.
  if (!pending_ || pending_->sequence != sequence || pending_->version != version || pending_->ready != ready ||
      pending_->notification_id) {
    return false;
  }
  pending_->notification_id = id;
  return true;
}

void UpdateNoticeBoard::drop_unshown(const std::string& version, bool ready) {
  std::lock_guard lock(mutex_);
  if (pending_ && pending_->version == version && pending_->ready == ready && !pending_->notification_id) {
    pending_.reset();
  }
}

std::optional<std::string> UpdateNoticeBoard::withdraw() {
  std::lock_guard lock(mutex_);
  // Copied before the reset, which destroys the notice holding it.
  std::optional<std::string> id = pending_ ? pending_->notification_id : std::nullopt;
  pending_.reset();
  return id;
}

void UpdateNoticeBoard::ended(std::uint64_t sequence, const std::string& id, bool shown,
                              std::chrono::year_month_day today) {
  std::lock_guard lock(mutex_);
  if (!pending_ || pending_->sequence != sequence) return;
  // An outcome that arrives before attach() has no id to compare with, so the sequence alone
  // decides.
  if (pending_->notification_id && *pending_->notification_id != id) return;
  if (!shown) {
    pending_.reset();
    return;
  }
  if (!pending_->dismissed) {
    pending_->dismissed = true;
    dismissed_on_ = today;
  }
}

std::optional<PendingUpdateNotice> UpdateNoticeBoard::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::optional<std::chrono::year_month_day> UpdateNoticeBoard::dismissed_on() const {
  std::lock_guard lock(mutex_);
  return dismissed_on_;
}

}  // namespace voxmerin::app_update

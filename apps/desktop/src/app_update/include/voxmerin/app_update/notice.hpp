#pragma once
// The update notice's bookkeeping: at most one notice at a time, and the
// local day on which a notice was last shown (no further notice that day). Every notice gets a number from one
// process-wide counter, so that a late answer or end of an older notice never touches a newer one.
//
//   auto recorded = board.record(version, ready, today);   // none: skipped
//   std::string id = show(...);                            // no lock held
//   if (!board.attach(recorded->sequence, version, ready, id)) hide(id);
//   board.ended(sequence, id, /*shown=*/true, today);  // the item's outcome
//
// Thread-safe: one lock, held only for the bookkeeping itself.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace voxmerin::app_update {

struct PendingUpdateNotice {
  std::string version;
  std::optional<std::string> notification_id;  // once the item is shown
  std::uint64_t sequence = 0;
  bool dismissed = false;  // the item was shown: it counts for the day
  bool ready = false;      // downloaded and ready to install
  bool operator==(const PendingUpdateNotice&) const = default;
};

// The local calendar date of now.
std::chrono::year_month_day local_today();

// The notification the notice becomes: one of four messages by (required,
// ready), the action openAppUpdate with the version, warning when required.
struct UpdateNoticeText {
  std::string message;
  std::string version;
  bool warning = false;
  bool operator==(const UpdateNoticeText&) const = default;
};
UpdateNoticeText update_notice_text(const std::string& version, bool ready, bool required);

class UpdateNoticeBoard {
 public:
  struct Recorded {
    std::uint64_t sequence = 0;
    std::optional<std::string> replaced_id;  // the item of the notice replaced, to hide
  };
  // Records a new notice unless a notice was shown today (or on a later
  // day) or a notice is recorded and not yet shown; none when skipped.
  std::optional<Recorded> record(const std::string& version, bool ready, std::chrono::year_month_day today);
  // Stores the shown item's id when the notice is still this one and has
  // none; false: it was withdrawn or replaced meanwhile (hide the item).
  bool attach(std::uint64_t sequence, const std::string& version, bool ready, const std::string& id);
  // Drops the notice that could not be shown (no item id yet).
  void drop_unshown(const std::string& version, bool ready);
  // Takes the notice out; its item id, to hide.
  std::optional<std::string> withdraw();
  // The item's one outcome: shown (its page reported ready: the notice
  // stays, marked, and blocks further notices today), or failed, replaced,
  // closed or withdrawn before that (the notice is dropped).
  void ended(std::uint64_t sequence, const std::string& id, bool shown, std::chrono::year_month_day today);

  std::optional<PendingUpdateNotice> pending() const;
  std::optional<std::chrono::year_month_day> dismissed_on() const;

 private:
  mutable std::mutex mutex_;
  std::optional<PendingUpdateNotice> pending_;
  std::optional<std::chrono::year_month_day> dismissed_on_;
};

}  // namespace voxmerin::app_update

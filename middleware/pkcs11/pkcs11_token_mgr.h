// The token list: slot IDs, discovery passes, device events and the table
// of slots that changed since they were last reported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkcs11/pkcs11_token.h"

namespace rx {
namespace p11 {

class pkcs11_token_mgr {
 public:
  static constexpr size_t k_changed_slots = 8;

  pkcs11_token_mgr();
  ~pkcs11_token_mgr();

  // Hands the device criteria and OEM filter to the token API.
  void init(const char* criteria, const char* oem_id);
  // One discovery pass; the number of tokens. Tokens it drops, and tokens
  // it adds after the first pass, are recorded as changed slots.
  size_t discover_all_tokens();

  // One event pass: the token list brought up to the devices listed now,
  // every slot that changed recorded. Runs under the global lock.
  CK_RV UpdateSlotEvent();
  // Blocks in the token API's device wait (without the global lock), then
  // runs an event pass under it. CKR_OK after an insertion or removal, 1
  // after a wait that reported neither, else the wait's failure code.
  // `*event` receives the event value.
  CK_RV waitfor_dev_event(ULONG* event);
  // Ends a running device wait of this process.
  void cancel_dev_event();

  pkcs11_token* find_token_by_slot(CK_SLOT_ID slot) const;
  pkcs11_token* find_token_by_device_name(const std::string& name) const;
  CK_SLOT_ID find_available_slot_id() const;
  pkcs11_token* create_token(const std::string& name, CK_SLOT_ID* slot, bool* is_new);
  void remove_token(const std::string& name, CK_SLOT_ID* slot);
  void remove_all_tokens();
  size_t get_token_number() const { return tokens_.size(); }
  // One past the highest slot ID a token ever had (0: none yet).
  CK_SLOT_ID slot_span() const { return slot_span_; }
  size_t get_exist_token_number();
  const std::vector<std::unique_ptr<pkcs11_token>>& tokens() const { return tokens_; }

  // Records a changed slot (kept once; dropped when 8 other slots wait)
  // and wakes the callers waiting for one.
  void set_changed_slot(CK_SLOT_ID slot);
  // Takes the lowest recorded changed slot; k_no_slot when none.
  CK_SLOT_ID take_changed_slot();
  // Waits at most `limit` for a changed slot, or until `stop()` holds
  // (checked whenever the waiter is woken); k_no_slot when none came.
  CK_SLOT_ID wait_changed_slot(std::chrono::milliseconds limit, const std::function<bool()>& stop);
  // Wakes every caller of wait_changed_slot so it checks its stop test.
  void wake_waiters();

  // Back to a manager without tokens, events or earlier passes.
  void reset();

 private:
  CK_SLOT_ID take_changed_slot_locked();
  // Drops the tokens whose device is not in `names` and creates tokens for
  // the new names, recording the changed slots (new ones if `record_new`).
  void reconcile(const std::vector<std::string>& names, bool record_new);

  std::vector<std::unique_ptr<pkcs11_token>> tokens_;
  // Whether a discovery pass already ran: the tokens of the first pass
  // were there from the start and are no slot events.
  bool discovered_ = false;
  CK_SLOT_ID slot_span_ = 0;
  // The changed-slot table has its own lock: it is read by waiting callers
  // that hold no global lock.
  std::mutex changed_mutex_;
  std::condition_variable changed_cv_;
  CK_SLOT_ID changed_[k_changed_slots];
};

// The names of a token API name list (NUL-terminated names ending with an
// empty name) of at most `size` bytes.
std::vector<std::string> split_name_list(const char* list, size_t size);

}  // namespace p11
}  // namespace rx

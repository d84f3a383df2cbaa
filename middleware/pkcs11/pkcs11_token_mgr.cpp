// The token list, slot IDs and the changed-slot table.
#include "pkcs11/pkcs11_token_mgr.h"

#include <algorithm>
#include <cstring>

#include "pkcs11/p11_lock.h"
#include "skf.h"
#include "vkf_ext.h"

namespace rx {
namespace p11 {

std::vector<std::string> split_name_list(const char* list, size_t size) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < size) {
    const size_t n = strnlen(list + pos, size - pos);
    if (n == 0 || pos + n >= size) break;  // the end, or an unterminated name
    names.emplace_back(list + pos, n);
    pos += n + 1;
  }
  return names;
}

pkcs11_token_mgr::pkcs11_token_mgr() { std::fill(std::begin(changed_), std::end(changed_), k_no_slot); }

pkcs11_token_mgr::~pkcs11_token_mgr() {
  // Runs when the library is unloaded, after the token API's own objects
  // may have been destroyed: the handles are dropped, not closed.
  for (auto& t : tokens_) t->abandon();
}

void pkcs11_token_mgr::init(const char* criteria, const char* oem_id) {
  char c[1024] = {};
  char o[64] = {};
  std::strncpy(c, criteria, sizeof c - 1);
  std::strncpy(o, oem_id, sizeof o - 1);
  (void)VKF_SetEnumDeviceString(c, o);
}

pkcs11_token* pkcs11_token_mgr::find_token_by_slot(CK_SLOT_ID slot) const {
  for (const auto& t : tokens_)
    if (t->slot_id() == slot) return t.get();
  return nullptr;
}

pkcs11_token* pkcs11_token_mgr::find_token_by_device_name(const std::string& name) const {
  for (const auto& t : tokens_)
    if (t->device_name() == name) return t.get();
  return nullptr;
}

CK_SLOT_ID pkcs11_token_mgr::find_available_slot_id() const {
  for (CK_SLOT_ID s = 0;; ++s)
    if (find_token_by_slot(s) == nullptr) return s;
}

pkcs11_token* pkcs11_token_mgr::create_token(const std::string& name, CK_SLOT_ID* slot, bool* is_new) {
  if (pkcs11_token* t = find_token_by_device_name(name)) {
    if (t->is_exist()) {
      t->set_revalidated();
      if (slot) *slot = t->slot_id();
      if (is_new) *is_new = false;
      return t;
    }
    remove_token(name, nullptr);
  }
  tokens_.push_back(std::make_unique<pkcs11_token>(name, find_available_slot_id()));
  if (tokens_.back()->slot_id() >= slot_span_) slot_span_ = tokens_.back()->slot_id() + 1;
  if (slot) *slot = tokens_.back()->slot_id();
  if (is_new) *is_new = true;
  return tokens_.back().get();
}

void pkcs11_token_mgr::remove_token(const std::string& name, CK_SLOT_ID* slot) {
  for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
    if ((*it)->device_name() != name) continue;
    if (slot) *slot = (*it)->slot_id();
    tokens_.erase(it);  // the token disconnects in its destructor
    return;
  }
}

void pkcs11_token_mgr::remove_all_tokens() { tokens_.clear(); }

size_t pkcs11_token_mgr::get_exist_token_number() {
  size_t n = 0;
  for (const auto& t : tokens_)
    if (t->is_exist()) ++n;
  return n;
}

void pkcs11_token_mgr::reconcile(const std::vector<std::string>& names, bool record_new) {
  // Every token whose device is no longer listed goes in this pass. Its
  // slot is an event in either kind of pass: a monitor that looks after a
  // discovery pass finds the token gone already and would not report it.
  for (size_t i = 0; i < tokens_.size();) {
    if (std::find(names.begin(), names.end(), tokens_[i]->device_name()) == names.end()) {
      set_changed_slot(tokens_[i]->slot_id());
      tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(i));  // disconnects
    } else {
      ++i;
    }
  }
  for (const std::string& n : names) {
    CK_SLOT_ID slot = k_no_slot;
    bool is_new = false;
    create_token(n, &slot, &is_new);
    if (is_new && record_new) set_changed_slot(slot);
  }
  discovered_ = true;
}

size_t pkcs11_token_mgr::discover_all_tokens() {
  char list[1024] = {};
  ULONG size = sizeof list;
  if (SKF_EnumDev(TRUE, list, &size) != SAR_OK) return tokens_.size();
  // The tokens of the very first pass were there from the start; later
  // arrivals are events. Recorded slot events stay until reported.
  reconcile(split_name_list(list, std::min<size_t>(size, sizeof list)), discovered_);
  return tokens_.size();
}

CK_RV pkcs11_token_mgr::UpdateSlotEvent() {
  char list[1024] = {};
  ULONG size = sizeof list;
  if (ULONG rv = SKF_EnumDev(TRUE, list, &size)) return rv;
  reconcile(split_name_list(list, std::min<size_t>(size, sizeof list)), true);
  return CKR_OK;
}

CK_RV pkcs11_token_mgr::waitfor_dev_event(ULONG* event) {
  char names[1024] = {};
  ULONG len = sizeof names;
  ULONG ev = 0;
  const ULONG rv = SKF_WaitForDevEvent(names, &len, &ev);
  // A list too long for the buffer still means that devices came or went.
  if (rv != SAR_OK && rv != SAR_BUFFER_TOO_SMALL) return rv;
  // Whatever the wait reported, the token list is compared with the
  // devices listed now: a change another pass saw first leaves nothing to
  // do, and no change is ever missed.
  {
    mutex guard(g_pMutex);
    if (CK_RV pass = UpdateSlotEvent()) return pass;
  }
  *event = ev;
  if (rv == SAR_BUFFER_TOO_SMALL) return CKR_OK;
  return (ev == DEV_EVENT_ARRIVED || ev == DEV_EVENT_REMOVED) ? CKR_OK : 1;
}

void pkcs11_token_mgr::cancel_dev_event() { (void)SKF_CancelWaitForDevEvent(); }

void pkcs11_token_mgr::set_changed_slot(CK_SLOT_ID slot) {
  {
    std::lock_guard<std::mutex> g(changed_mutex_);
    for (CK_SLOT_ID& e : changed_) {
      if (e == k_no_slot || e == slot) {
        e = slot;
        break;
      }
    }
  }
  changed_cv_.notify_all();
}

CK_SLOT_ID pkcs11_token_mgr::take_changed_slot_locked() {
  for (CK_SLOT_ID& e : changed_) {
    if (e != k_no_slot) {
      const CK_SLOT_ID s = e;
      e = k_no_slot;
      return s;
    }
  }
  return k_no_slot;
}

CK_SLOT_ID pkcs11_token_mgr::take_changed_slot() {
  std::lock_guard<std::mutex> g(changed_mutex_);
  return take_changed_slot_locked();
}

CK_SLOT_ID pkcs11_token_mgr::wait_changed_slot(std::chrono::milliseconds limit,
                                               const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> l(changed_mutex_);
  CK_SLOT_ID s = take_changed_slot_locked();
  if (s != k_no_slot || stop()) return s;
  changed_cv_.wait_for(l, limit, [&] {
    s = take_changed_slot_locked();
    return s != k_no_slot || stop();
  });
  return s;
}

void pkcs11_token_mgr::wake_waiters() {
  // Taking the lock orders the wake after a waiter's last stop test.
  { std::lock_guard<std::mutex> g(changed_mutex_); }
  changed_cv_.notify_all();
}

void pkcs11_token_mgr::reset() {
  tokens_.clear();
  discovered_ = false;
  slot_span_ = 0;
  std::lock_guard<std::mutex> g(changed_mutex_);
  std::fill(std::begin(changed_), std::end(changed_), k_no_slot);
}

}  // namespace p11
}  // namespace rx

// Module start and stop, the slot list, slot and token information.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "pkcs11/pkcs11_core.h"
#include "pkcs11/pkcs11_object_store.h"
#include "pkcs11/pkcs11_handlers.h"
#include "pkcs11/pkcs11_mechanism.h"

namespace rx {
namespace p11 {

Pkcs11Core g_pkcs11_core;

namespace {

constexpr int64_t k_slot_cache_seconds = 3;
constexpr CK_ULONG k_placeholder_slots = 4;

std::mutex g_clock_mutex;
std::function<int64_t()> g_clock;

int64_t now_seconds() {
  {
    std::lock_guard<std::mutex> g(g_clock_mutex);
    if (g_clock) return g_clock();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void blank_pad(CK_UTF8CHAR* field, size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, strnlen(text, size));
}

}  // namespace

void Pkcs11Core::set_clock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> g(g_clock_mutex);
  g_clock = std::move(clock);
}

Pkcs11Core::Pkcs11Core() : owner_pid_(::getpid()) {}

Pkcs11Core::~Pkcs11Core() {
  // Library unload: operations still open drop their token API handles.
  abandon_token_handles();
  // A forked child's exit: the connections are the parent's.
  if (owner_pid_ != ::getpid())
    for (const auto& t : tokens_.tokens()) t->abandon();
}

void Pkcs11Core::reset() {
  stop_slot_events();
  sessions_.clear();
  tokens_.reset();
  last_reported_slot_ = k_no_slot;
  slot_stamp_set_ = false;
}

CK_RV Pkcs11Core::C_Initialize() {
  {
    std::lock_guard<std::mutex> g(monitor_mutex_);
    stop_ = false;
  }
  tokens_.init(g_p11_device_criteria, g_p11_oem_id);
  return CKR_OK;
}

CK_RV Pkcs11Core::C_Finalize() {
  // The slot events were stopped before (stop_slot_events, without the
  // global lock). Session key pairs do not outlive the module's life on the
  // token. Every login ends, on the token too; then every session and every
  // object goes, and with them every handle: the next C_Initialize starts
  // with none. Tokens keep their slots.
  for (const auto& t : tokens_.tokens()) t->store().drop_all_session_key_containers();
  for (const auto& t : tokens_.tokens())
    if (t->user_type() != k_nobody) (void)t->end_login();
  sessions_.clear();
  for (const auto& t : tokens_.tokens()) t->end_module_life();
  return CKR_OK;
}

void Pkcs11Core::forget_after_fork() {
  {
    std::lock_guard<std::mutex> g(monitor_mutex_);
    // The thread is the parent's: its record is kept, never joined or
    // freed (its thread object would insist on a join).
    if (monitor_ != nullptr) inherited_monitor_ = monitor_;
    monitor_ = nullptr;
    monitor_done_ = false;
    monitor_result_ = CKR_OK;
    device_waits_ = 0;
    stop_ = false;
    owner_pid_ = ::getpid();
  }
  abandon_token_handles();
  sessions_.clear();
  for (const auto& t : tokens_.tokens()) t->abandon();
  tokens_.reset();
  resume_token_handles();
  last_reported_slot_ = k_no_slot;
  slot_stamp_set_ = false;
}

size_t Pkcs11Core::update_slot_list() {
  const int64_t now = now_seconds();
  if (!slot_stamp_set_) {
    slot_stamp_ = now;
    slot_stamp_set_ = true;
  }
  const size_t n = tokens_.get_token_number();
  if (n > 0) {
    const int64_t diff = now >= slot_stamp_ ? now - slot_stamp_ : slot_stamp_ - now;
    if (diff < k_slot_cache_seconds) return n;
    const size_t alive = tokens_.get_exist_token_number();
    slot_stamp_ = now;
    // Without the monitor thread nothing else would ever list a token
    // plugged beside the known ones: enumerate again.
    if (alive == n && monitor_running()) return n;
  }
  const size_t found = tokens_.discover_all_tokens();
  slot_stamp_ = now;
  last_reported_slot_ = k_no_slot;
  if (found > 0 && g_mondev_with_thread == 1) start_monitor_thread();
  return found;
}

CK_RV Pkcs11Core::C_GetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
  const size_t n = update_slot_list();
  if (n == 0 && !present) {
    if (list == nullptr) {
      *count = k_placeholder_slots;
      return CKR_OK;
    }
    if (*count < k_placeholder_slots) {
      *count = k_placeholder_slots;
      return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < k_placeholder_slots; ++i) list[i] = i;
    *count = k_placeholder_slots;
    return CKR_OK;
  }
  if (list == nullptr) {
    *count = n;
    return CKR_OK;
  }
  if (*count < n) {
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  *count = n;
  size_t i = 0;
  for (const auto& t : tokens_.tokens()) list[i++] = t->slot_id();
  return CKR_OK;
}

bool Pkcs11Core::is_known_slot(CK_SLOT_ID slot) {
  return slot < k_placeholder_slots || slot < tokens_.slot_span();
}

CK_RV Pkcs11Core::slot_token(CK_SLOT_ID slot, pkcs11_token** token) {
  if (!slot_stamp_set_) (void)update_slot_list();
  *token = tokens_.find_token_by_slot(slot);
  if (*token != nullptr) return CKR_OK;
  return is_known_slot(slot) ? CKR_TOKEN_NOT_PRESENT : CKR_SLOT_ID_INVALID;
}

CK_RV Pkcs11Core::C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  pkcs11_token* t = nullptr;
  const CK_RV found = slot_token(slot, &t);
  if (found == CKR_SLOT_ID_INVALID) return found;
  char desc[80];
  std::snprintf(desc, sizeof desc, "Virtual Slot %lu", static_cast<unsigned long>(slot));
  blank_pad(info->slotDescription, sizeof info->slotDescription, desc);
  blank_pad(info->manufacturerID, sizeof info->manufacturerID, "");
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  if (t != nullptr) info->flags |= CKF_TOKEN_PRESENT;
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return CKR_OK;
}

CK_RV Pkcs11Core::C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  pkcs11_token* t = nullptr;
  if (CK_RV rv = slot_token(slot, &t)) return rv;
  return t->get_token_info(info);
}

CK_RV Pkcs11Core::C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  pkcs11_token* t = nullptr;
  if (CK_RV rv = slot_token(slot, &t)) return rv;
  return get_mechanism_list(list, count);
}

CK_RV Pkcs11Core::C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                     CK_MECHANISM_INFO* info) {
  pkcs11_token* t = nullptr;
  if (CK_RV rv = slot_token(slot, &t)) return rv;
  return get_mechanism_info(type, info);
}

CK_RV Pkcs11Core::C_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR* pin, CK_ULONG pin_len,
                              CK_UTF8CHAR* label) {
  pkcs11_token* t = nullptr;
  if (CK_RV rv = slot_token(slot, &t)) return rv;
  // The token compares PINs as texts: a NUL would let a wrong SO PIN pass
  // for its prefix.
  if (pin != nullptr && pin_len != 0 && std::memchr(pin, 0, pin_len) != nullptr)
    return CKR_PIN_INCORRECT;
  return t->init_token(pin, pin_len, label);
}

CK_RV Pkcs11Core::vendor_token(CK_SLOT_ID slot, pkcs11_token** token) {
  *token = tokens_.find_token_by_slot(slot);
  return *token == nullptr ? CKR_DEVICE_REMOVED : CKR_OK;
}

}  // namespace p11
}  // namespace rx

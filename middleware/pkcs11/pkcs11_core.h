// The module object: the token and session managers and the work behind
// each exported function. The exported shells (p11_entry.cpp,
// p11_vendor_entry.cpp) take the global lock and call one method here;
// methods never call exported functions.
#pragma once

#include <atomic>
#include <chrono>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "pkcs11/pkcs11_object_mgr.h"
#include "pkcs11/pkcs11_session.h"
#include "pkcs11/pkcs11_token_mgr.h"
#include "rx7100_pkcs11.h"

struct os_thread;

namespace rx {
namespace p11 {

class Pkcs11Core {
 public:
  Pkcs11Core();
  virtual ~Pkcs11Core();

  CK_RV C_Initialize();
  CK_RV C_Finalize();

  // Slots and tokens (pkcs11_core_slots.cpp).
  size_t update_slot_list();
  CK_RV C_GetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count);
  CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info);
  CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info);
  CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count);
  CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
  CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot);

  // The slot monitor (pkcs11_slot_monitor.cpp). start_monitor_thread starts
  // the thread unless it runs or the module is stopping; a thread that
  // ended on its own is joined and replaced. stop_slot_events ends every
  // blocking C_WaitForSlotEvent and stops and joins the thread; the caller
  // must not hold the global lock (the thread takes it for its passes).
  void start_monitor_thread();
  void stop_slot_events();
  // CKF_LIBRARY_CANT_CREATE_OS_THREADS: no monitor thread is started; a
  // blocking C_WaitForSlotEvent waits on the devices in the caller's thread.
  void set_no_threads(bool on) { no_threads_ = on; }
  bool monitor_running();
  // How long a blocking C_WaitForSlotEvent sleeps between two looks at
  // the changed slots when nothing wakes it (tests shorten it).
  static void set_slot_event_poll(std::chrono::milliseconds interval);
  CK_RV C_InitToken(CK_SLOT_ID slot, CK_UTF8CHAR* pin, CK_ULONG pin_len, CK_UTF8CHAR* label);
  // The token of a slot for the standard functions: CKR_SLOT_ID_INVALID for
  // a slot ID the slot list never named, CKR_TOKEN_NOT_PRESENT for a known
  // slot without a token. The first such call after loading runs a
  // discovery pass, so a plugged token is there without C_GetSlotList.
  CK_RV slot_token(CK_SLOT_ID slot, pkcs11_token** token);
  // Whether the slot list named (or would name) this slot ID: a token's
  // slot, one of the placeholder slots, or a slot that held a token before.
  bool is_known_slot(CK_SLOT_ID slot);

  // Sessions and login (pkcs11_core_sessions.cpp).
  CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* app, CK_NOTIFY notify,
                      CK_SESSION_HANDLE* out);
  CK_RV C_CloseSession(CK_SESSION_HANDLE h);
  CK_RV C_CloseAllSessions(CK_SLOT_ID slot);
  CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* info);
  CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG pin_len);
  CK_RV C_Logout(CK_SESSION_HANDLE h);
  CK_RV C_InitPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR* pin, CK_ULONG pin_len);
  CK_RV C_SetPIN(CK_SESSION_HANDLE h, CK_UTF8CHAR* old_pin, CK_ULONG old_len,
                 CK_UTF8CHAR* new_pin, CK_ULONG new_len);
  CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count);
  CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count);
  CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h);
  CK_RV C_SeedRandom(CK_SESSION_HANDLE h);

  // Objects and searches (pkcs11_core_objects.cpp).
  CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                       CK_OBJECT_HANDLE* out);
  CK_RV C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* tmpl, CK_ULONG count,
                     CK_OBJECT_HANDLE* out);
  CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o);
  CK_RV C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ULONG* size);
  CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* tmpl,
                            CK_ULONG count);
  CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* tmpl,
                            CK_ULONG count);
  CK_RV V_CreateContainer(CK_SESSION_HANDLE h, const CK_CHAR* name);
  CK_RV V_DeleteContainer(CK_SESSION_HANDLE h, const CK_CHAR* name);
  CK_RV V_EnumContainer(CK_SESSION_HANDLE h, CK_CHAR* buf, CK_ULONG* len);
  CK_RV V_GetContainerInfo(CK_SESSION_HANDLE h, const CK_CHAR* name, CK_ULONG* type,
                           CK_ULONG* sign_bits, CK_ULONG* exch_bits, CK_ULONG* sign_cert,
                           CK_ULONG* exch_cert);
  CK_RV V_ReloadObjects(CK_SESSION_HANDLE h);
  CK_RV V_ConstructMSCMapFiles(CK_SLOT_ID slot, const CK_CHAR* name);
  // The object of a session's token by handle (crypto contexts keep it);
  // null when the session, its token or the object is gone.
  std::shared_ptr<pkcs11_object> find_object(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o);
  CK_RV object_of(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, pkcs11_session** session,
                  pkcs11_token** token, std::shared_ptr<pkcs11_object>* obj);
  // Session objects of a closing session.
  void drop_session_objects(pkcs11_token* t, CK_SESSION_HANDLE h);

  // The session and its token; CKR_SESSION_HANDLE_INVALID or
  // CKR_DEVICE_REMOVED when either is missing. `token` may be null when
  // only the session is needed.
  CK_RV session_token(CK_SESSION_HANDLE h, pkcs11_session** session, pkcs11_token** token);
  // Functions whose work comes with the object store and the mechanisms:
  // the session and token lookups, then CKR_FUNCTION_NOT_SUPPORTED.
  CK_RV session_pending(CK_SESSION_HANDLE h);

  // The vendor functions' token lookup: CKR_DEVICE_REMOVED when missing.
  CK_RV vendor_token(CK_SLOT_ID slot, pkcs11_token** token);

  pkcs11_token_mgr& token_mgr() { return tokens_; }
  pkcs11_session_mgr& session_mgr() { return sessions_; }

  // Drops every session and token (tests, library unload).
  void reset();

  // Fork: the monitor's mutex is held across fork() so the child never
  // inherits it locked; the child forgets the parent's module (monitor
  // thread, device waits, sessions, token connections) without calling
  // the token API or waiting.
  void lock_for_fork() { monitor_mutex_.lock(); }
  void unlock_after_fork() { monitor_mutex_.unlock(); }
  void forget_after_fork();

  // The clock of the slot-list cache, in seconds (tests inject their own).
  static void set_clock(std::function<int64_t()> clock);

 private:
  static void* slot_monitor_thread(void* arg);
  void monitor_loop();
  // One device wait with its event pass, counted so that stopping knows
  // whether a wait must be cancelled.
  CK_RV waitfor_slot_event(ULONG* event);
  bool stopping();
  // The monitor ended on its own with a failure (not a cancelled wait).
  bool monitor_failed();
  bool monitor_failed_locked() const;

  pkcs11_token_mgr tokens_;
  pkcs11_session_mgr sessions_;
  std::atomic<CK_SLOT_ID> last_reported_slot_{k_no_slot};
  int64_t slot_stamp_ = 0;
  bool slot_stamp_set_ = false;

  // The monitor thread and the device waits; guarded by monitor_mutex_.
  std::mutex monitor_mutex_;
  os_thread* monitor_ = nullptr;
  os_thread* inherited_monitor_ = nullptr;  // a forked child's copy of the parent's
  bool monitor_done_ = false;           // its loop has ended
  CK_RV monitor_result_ = CKR_OK;       // why it ended
  int device_waits_ = 0;                // threads inside waitfor_slot_event
  bool stop_ = false;                   // set by C_Finalize, cleared by C_Initialize
  pid_t owner_pid_;                     // the process the monitor and waits belong to
  std::atomic<bool> no_threads_{false};  // the application forbids threads
};

extern Pkcs11Core g_pkcs11_core;

}  // namespace p11
}  // namespace rx

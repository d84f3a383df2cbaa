// The return-code rows of the PKCS#11 conformance program: one call each,
// with the codes PKCS#11 v2.20 lists for it. A row answers for this
// project's module (`ours`) and, where the reference module supports the
// call the same way, for SoftHSM2 (`ref`; empty: not compared). A row with
// several codes is one where v2.20 allows several.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "p11_module_env.h"

namespace p11conf {

using p11env::attr;
using p11env::module_env;
using p11env::utf8;

// Every return value PKCS#11 v2.20 defines (its pkcs11t.h).
inline bool is_v220(CK_RV rv) {
  // The table is static, so it is built once on the first call; its values are in ascending order,
  // but the lookup below does not rely on that.
  static const CK_RV k[] = {
      0x000, 0x001, 0x002, 0x003, 0x005, 0x006, 0x007, 0x008, 0x009, 0x00A, 0x010, 0x011,
      0x012, 0x013, 0x020, 0x021, 0x030, 0x031, 0x032, 0x040, 0x041, 0x050, 0x051, 0x054,
      0x060, 0x062, 0x063, 0x064, 0x065, 0x066, 0x067, 0x068, 0x069, 0x06A, 0x070, 0x071,
      0x082, 0x090, 0x091, 0x0A0, 0x0A1, 0x0A2, 0x0A3, 0x0A4, 0x0B0, 0x0B1, 0x0B3, 0x0B4,
      0x0B5, 0x0B6, 0x0B7, 0x0B8, 0x0C0, 0x0C1, 0x0D0, 0x0D1, 0x0E0, 0x0E1, 0x0E2, 0x0F0,
      0x0F1, 0x0F2, 0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x110, 0x112, 0x113, 0x114,
      0x115, 0x120, 0x121, 0x130, 0x150, 0x160, 0x170, 0x180, 0x190, 0x191, 0x1A0, 0x1A1,
      0x200};
  // std::find scans the whole table, so any value not listed gives false; k_check_failed is one of
  // those values, since it is larger than every entry.
  return std::find(std::begin(k), std::end(k), rv) != std::end(k);
}

// The keys and objects of the logged-in part of the program.
struct keys {
  // Every handle starts at 0, which PKCS#11 reserves as CK_INVALID_HANDLE, so a row that runs
  // before a key is filled in passes a handle no module accepts.
  CK_OBJECT_HANDLE rsa_pub = 0, rsa_priv = 0, aes = 0, des3 = 0, des = 0, data = 0;
};

// What a row runs with: the module, a session (public or logged in, as
// the table says) and the keys.
struct ctx {
  // A reference, not a copy, so a row that finalizes, re-initializes or re-finds the slot changes
  // the state every later row runs with.
  module_env& env;
  // A plain value: a row that opens a replacement session writes it here, and only code that reads
  // this same ctx afterwards sees the new handle.
  CK_SESSION_HANDLE s;
  // Held by reference, so the keys object must outlive the ctx and every row call made with it.
  const keys& k;
  // Shorthand every row and helper uses to reach the function list of the loaded module.
  CK_FUNCTION_LIST* f() const { return env.f; }
};

// One conformance check: `what` names it, `call` returns the code the module gave, and the row
// passes if that code appears in `ours` (or in `ref` when run against SoftHSM2).
struct row {
  const char* what;
  std::function<CK_RV(ctx&)> call;
  // More than one code here means v2.20 allows each of them for this call; k_check_failed is never
  // listed, so a row that reports it always fails.
  std::vector<CK_RV> ours;
  // Empty means the reference module is not compared on this row, as with k_softhsm_keeps.
  std::vector<CK_RV> ref;
};

// The rows use these three values as a session, an object and a slot the module does not know;
// each of those rows expects the matching *_INVALID code.
constexpr CK_SESSION_HANDLE k_bad_session = 0x7FFF1234;
constexpr CK_OBJECT_HANDLE k_bad_object = 0x7FFF4321;
constexpr CK_SLOT_ID k_bad_slot = 88888;
// A row's own check failed (not a PKCS#11 value).
constexpr CK_RV k_check_failed = 0xC0FFEE;

// CK_MECHANISM's parameter pointer is non-const, hence the const_cast; the mechanism only points
// at `p`, so `p` must stay alive while the module uses it, which is why the IVs below are static.
inline CK_MECHANISM mech(CK_MECHANISM_TYPE t, const void* p = nullptr, CK_ULONG n = 0) {
  return CK_MECHANISM{t, const_cast<void*>(p), n};
}

// Runs `init`, then `fail` (which must fail), then `init` again: the second
// init tells whether the failure ended the operation (CKR_OK) or left it
// active (CKR_OPERATION_ACTIVE). `finish` ends whatever is left for the
// next row.
inline CK_RV failure_ends(const std::function<CK_RV()>& init, const std::function<CK_RV()>& fail,
                          const std::function<void()>& finish) {
  // If the first init already fails, the row can tell nothing about what a failure does to the
  // operation, so it reports k_check_failed.
  if (init() != CKR_OK) return k_check_failed;
  const CK_RV rv = fail();
  // These two codes mean `fail` did not end in an error, so the premise of the row does not hold;
  // the operation is still finished first so it does not leak into the next row.
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
    finish();
    return k_check_failed;
  }
  // Example: the module drops the digest after C_Digest with a null length, so this init answers
  // CKR_OK; a module that kept it answers CKR_OPERATION_ACTIVE, as the SoftHSM2 comment below
  // describes.
  const CK_RV again = init();
  // Runs in both cases, because a successful second init has itself left an operation active.
  finish();
  return again;
}

// Ends the operation of a family, whatever state it is in.
inline std::function<void()> finisher(ctx& c, char family) {
  // The lambda captures `c` by reference, so it is only valid while that ctx lives; failure_ends
  // calls it within the same row.
  return [&c, family] {
    // Results of the final calls are dropped: they are made only for their side effect of ending
    // the operation, and a call on a family with nothing active just returns an error.
    CK_BYTE out[512];
    CK_ULONG n = sizeof out;
    switch (family) {
      case 'd': c.f()->C_DigestFinal(c.s, out, &n); break;
      case 'e': c.f()->C_EncryptFinal(c.s, out, &n); break;
      case 'D': c.f()->C_DecryptFinal(c.s, out, &n); break;
      case 's': c.f()->C_SignFinal(c.s, out, &n); break;
      // Every letter not listed above, including the 'v' the verify row passes, lands here;
      // C_VerifyFinal gets 128 bytes of the buffer as a signature, whatever they hold.
      default: c.f()->C_VerifyFinal(c.s, out, 128); break;
    }
  };
}

// SoftHSM2 checks the arguments before it looks at the operation and keeps
// the operation after bad arguments (the next init answers
// CKR_OPERATION_ACTIVE): those rows are not compared.
const std::vector<CK_RV> k_softhsm_keeps;

// Rows run in a public session (nobody logged in).
inline std::vector<row> public_rows() {
  // Static, so the bytes outlive the row lambdas that use them; only the first three bytes are set
  // and the other thirteen are zero, and rows pass either 3 or 16 of them.
  static const CK_BYTE data[16] = {1, 2, 3};
  const std::vector<CK_RV> none;
  // Rows run in list order and some change shared state: the re-initialize row replaces the
  // session, and the double-login row logs out again before returning.
  std::vector<row> r = {
      {"C_GetSlotInfo unknown slot",
       [](ctx& c) { CK_SLOT_INFO i; return c.f()->C_GetSlotInfo(k_bad_slot, &i); },
       {CKR_SLOT_ID_INVALID}, {CKR_SLOT_ID_INVALID}},
      {"C_GetTokenInfo unknown slot",
       [](ctx& c) { CK_TOKEN_INFO i; return c.f()->C_GetTokenInfo(k_bad_slot, &i); },
       {CKR_SLOT_ID_INVALID}, {CKR_SLOT_ID_INVALID}},
      {"C_GetMechanismList unknown slot",
       [](ctx& c) { CK_ULONG n = 0; return c.f()->C_GetMechanismList(k_bad_slot, nullptr, &n); },
       {CKR_SLOT_ID_INVALID}, {CKR_SLOT_ID_INVALID}},
      {"C_GetMechanismInfo unknown slot",
       [](ctx& c) { CK_MECHANISM_INFO i; return c.f()->C_GetMechanismInfo(k_bad_slot, CKM_SHA_1, &i); },
       {CKR_SLOT_ID_INVALID}, {CKR_SLOT_ID_INVALID}},
      {"C_GetMechanismInfo unknown mechanism",
       [](ctx& c) { CK_MECHANISM_INFO i; return c.f()->C_GetMechanismInfo(c.env.slot, 0x7FFFFF01, &i); },
       {CKR_MECHANISM_INVALID}, {CKR_MECHANISM_INVALID}},
      {"C_OpenSession unknown slot",
       [](ctx& c) {
         // NULL application and notify arguments; only the slot decides this row's result.
         CK_SESSION_HANDLE h;
         return c.f()->C_OpenSession(k_bad_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
       },
       {CKR_SLOT_ID_INVALID}, {CKR_SLOT_ID_INVALID}},
      {"C_OpenSession without CKF_SERIAL_SESSION",
       [](ctx& c) {
         CK_SESSION_HANDLE h;
         // Flags 0 lacks CKF_SERIAL_SESSION, which PKCS#11 requires for every session, so the
         // expected answer is CKR_SESSION_PARALLEL_NOT_SUPPORTED.
         return c.f()->C_OpenSession(c.env.slot, 0, nullptr, nullptr, &h);
       },
       {CKR_SESSION_PARALLEL_NOT_SUPPORTED}, {CKR_SESSION_PARALLEL_NOT_SUPPORTED}},
      {"C_CloseAllSessions unknown slot",
       [](ctx& c) { return c.f()->C_CloseAllSessions(k_bad_slot); },
       {CKR_SLOT_ID_INVALID}, {CKR_SLOT_ID_INVALID}},
      {"C_InitToken unknown slot",
       [](ctx& c) {
         std::vector<CK_UTF8CHAR> l = p11env::label32("x");
         return c.f()->C_InitToken(k_bad_slot, utf8(p11env::k_so_pin), 11, l.data());
       },
       {CKR_SLOT_ID_INVALID}, {CKR_SLOT_ID_INVALID}},
      {"C_GetSlotInfo after a new C_Initialize reports the token",
       [](ctx& c) {
         // c.env.reset() runs before the module is finalized; the finalize and initialize that
         // follow must both succeed, or the row reports k_check_failed rather than a module code.
         c.env.reset();
         if (c.f()->C_Finalize(nullptr) != CKR_OK || c.f()->C_Initialize(nullptr) != CKR_OK)
           return k_check_failed;
         // SoftHSM2 numbers its slots anew; this module keeps them, and
         // must know the token before any slot list is asked for.
         if (c.env.kind == p11env::which::softhsm && !c.env.find_slot_by_label())
           return k_check_failed;
         // Zero-initialized, so flags stays 0 if the call fails without filling it in.
         CK_SLOT_INFO i{};
         CK_RV rv = c.f()->C_GetSlotInfo(c.env.slot, &i);
         // A slot that answers CKR_OK but does not report a token present fails the row through
         // k_check_failed.
         if (rv == CKR_OK && !(i.flags & CKF_TOKEN_PRESENT)) rv = k_check_failed;
         // The session of the row is gone with C_Finalize; the next row
         // opens its own.
         c.s = c.env.open();
         // The result is that of C_GetSlotInfo, not of reopening the session.
         return rv;
       },
       {CKR_OK}, {CKR_OK}},
      {"C_CloseSession invalid session", [](ctx& c) { return c.f()->C_CloseSession(k_bad_session); },
       {CKR_SESSION_HANDLE_INVALID}, {CKR_SESSION_HANDLE_INVALID}},
      {"C_GetSessionInfo invalid session",
       [](ctx& c) { CK_SESSION_INFO i; return c.f()->C_GetSessionInfo(k_bad_session, &i); },
       {CKR_SESSION_HANDLE_INVALID}, {CKR_SESSION_HANDLE_INVALID}},
      {"C_Login invalid session",
       [](ctx& c) { return c.f()->C_Login(k_bad_session, CKU_USER, utf8("x"), 1); },
       {CKR_SESSION_HANDLE_INVALID}, {CKR_SESSION_HANDLE_INVALID}},
      {"C_Login wrong PIN",
       [](ctx& c) { return c.f()->C_Login(c.s, CKU_USER, utf8("wrong-pin-9"), 11); },
       {CKR_PIN_INCORRECT}, {CKR_PIN_INCORRECT}},
      {"C_Login unknown user type",
       [](ctx& c) { return c.f()->C_Login(c.s, 7, utf8(p11env::k_user_pin), 10); },
       {CKR_USER_TYPE_INVALID}, {CKR_USER_TYPE_INVALID}},
      {"C_Login of the user twice",
       [](ctx& c) {
         // The first login must succeed; only the second one, made on the same session, is the
         // call under test.
         if (c.env.login(c.s) != CKR_OK) return k_check_failed;
         const CK_RV rv = c.env.login(c.s);
         // Logs out again, with its result dropped, so the session is public for the rows that
         // follow, such as C_Logout without login.
         c.f()->C_Logout(c.s);
         return rv;
       },
       {CKR_USER_ALREADY_LOGGED_IN}, {CKR_USER_ALREADY_LOGGED_IN}},
      // SoftHSM2 answers CKR_OK.
      {"C_Logout without login", [](ctx& c) { return c.f()->C_Logout(c.s); },
       {CKR_USER_NOT_LOGGED_IN}, {}},
      {"C_InitPIN in a public session",
       [](ctx& c) { return c.f()->C_InitPIN(c.s, utf8("new-pin-1"), 9); },
       {CKR_USER_NOT_LOGGED_IN}, {CKR_USER_NOT_LOGGED_IN}},
      {"C_SetPIN in a read-only session",
       [](ctx& c) {
         // A second session opened with open(false), closed before the row returns so later rows
         // work only with c.s.
         CK_SESSION_HANDLE ro = c.env.open(false);
         // The lengths 10 and 9 are passed as written; "new-pin-1" is nine bytes long.
         const CK_RV rv = c.f()->C_SetPIN(ro, utf8(p11env::k_user_pin), 10, utf8("new-pin-1"), 9);
         c.f()->C_CloseSession(ro);
         return rv;
       },
       {CKR_SESSION_READ_ONLY}, {CKR_SESSION_READ_ONLY}},
      {"C_FindObjectsFinal invalid session",
       [](ctx& c) { return c.f()->C_FindObjectsFinal(k_bad_session); },
       {CKR_SESSION_HANDLE_INVALID}, {CKR_SESSION_HANDLE_INVALID}},
      {"C_FindObjectsFinal without a search", [](ctx& c) { return c.f()->C_FindObjectsFinal(c.s); },
       {CKR_OPERATION_NOT_INITIALIZED}, {CKR_OPERATION_NOT_INITIALIZED}},
      {"C_FindObjects without a search",
       [](ctx& c) {
         CK_OBJECT_HANDLE o[2];
         CK_ULONG n = 0;
         // No search was started on this session, so the module must refuse before it writes any
         // handles into `o`.
         return c.f()->C_FindObjects(c.s, o, 2, &n);
       },
       {CKR_OPERATION_NOT_INITIALIZED}, {CKR_OPERATION_NOT_INITIALIZED}},
      {"C_SeedRandom null seed", [](ctx& c) { return c.f()->C_SeedRandom(c.s, nullptr, 1); },
       {CKR_ARGUMENTS_BAD}, {CKR_ARGUMENTS_BAD}},
      {"C_GenerateRandom null buffer", [](ctx& c) { return c.f()->C_GenerateRandom(c.s, nullptr, 1); },
       {CKR_ARGUMENTS_BAD}, {CKR_ARGUMENTS_BAD}},
      {"C_GenerateKeyPair in a read-write public session",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_RSA_PKCS_KEY_PAIR_GEN);
         CK_ULONG bits = 1024;
         CK_BBOOL yes = CK_TRUE;
         // Token keys of 1024 bits with a private half marked CKA_PRIVATE; nobody is logged in, so
         // the module must refuse with CKR_USER_NOT_LOGGED_IN, and `a` and `b` are never read.
         CK_ATTRIBUTE pub[] = {attr(CKA_TOKEN, &yes, 1), attr(CKA_MODULUS_BITS, &bits, sizeof bits)};
         CK_ATTRIBUTE pri[] = {attr(CKA_TOKEN, &yes, 1), attr(CKA_PRIVATE, &yes, 1)};
         CK_OBJECT_HANDLE a, b;
         return c.f()->C_GenerateKeyPair(c.s, &m, pub, 2, pri, 2, &a, &b);
       },
       {CKR_USER_NOT_LOGGED_IN}, {CKR_USER_NOT_LOGGED_IN}},
      {"C_GenerateKeyPair of token keys in a read-only session",
       [](ctx& c) {
         // Read-only session: creating token objects needs a read-write session, so the expected
         // code is CKR_SESSION_READ_ONLY whatever the key parameters are.
         CK_SESSION_HANDLE ro = c.env.open(false);
         CK_MECHANISM m = mech(CKM_RSA_PKCS_KEY_PAIR_GEN);
         CK_ULONG bits = 1024;
         CK_BBOOL yes = CK_TRUE;
         CK_ATTRIBUTE pub[] = {attr(CKA_TOKEN, &yes, 1), attr(CKA_MODULUS_BITS, &bits, sizeof bits)};
         CK_ATTRIBUTE pri[] = {attr(CKA_TOKEN, &yes, 1)};
         CK_OBJECT_HANDLE a, b;
         const CK_RV rv = c.f()->C_GenerateKeyPair(ro, &m, pub, 2, pri, 1, &a, &b);
         c.f()->C_CloseSession(ro);
         return rv;
       },
       {CKR_SESSION_READ_ONLY}, {CKR_SESSION_READ_ONLY}},
      {"C_DigestInit null mechanism", [](ctx& c) { return c.f()->C_DigestInit(c.s, nullptr); },
       {CKR_ARGUMENTS_BAD}, {CKR_ARGUMENTS_BAD}},
      {"C_EncryptInit invalid session",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         // Key handle 1 is arbitrary; the row expects the unknown session to be reported.
         return c.f()->C_EncryptInit(k_bad_session, &m, 1);
       },
       {CKR_SESSION_HANDLE_INVALID}, {CKR_SESSION_HANDLE_INVALID}},
      {"C_Digest without C_DigestInit",
       [](ctx& c) {
         CK_BYTE out[64];
         CK_ULONG n = sizeof out;
         // Three input bytes and a 64-byte output; no C_DigestInit was made on this session, so
         // the module must answer CKR_OPERATION_NOT_INITIALIZED.
         return c.f()->C_Digest(c.s, const_cast<CK_BYTE*>(data), 3, out, &n);
       },
       {CKR_OPERATION_NOT_INITIALIZED}, {CKR_OPERATION_NOT_INITIALIZED}},
      {"C_EncryptUpdate without C_EncryptInit",
       [](ctx& c) {
         CK_BYTE out[64];
         CK_ULONG n = sizeof out;
         return c.f()->C_EncryptUpdate(c.s, const_cast<CK_BYTE*>(data), 16, out, &n);
       },
       {CKR_OPERATION_NOT_INITIALIZED}, {CKR_OPERATION_NOT_INITIALIZED}},
      {"C_Digest with null length ends the digest",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_SHA256);
         // The failing call passes a null output and a null length pointer, which is an argument
         // error rather than a length query.
         return failure_ends([&] { return c.f()->C_DigestInit(c.s, &m); },
                             [&] { return c.f()->C_Digest(c.s, const_cast<CK_BYTE*>(data), 3, nullptr, nullptr); },
                             finisher(c, 'd'));
       },
       {CKR_OK}, k_softhsm_keeps},
      {"C_DigestUpdate with null data ends the digest",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_SHA256);
         // A null data pointer with a length of 5 must fail, and the row checks whether the digest
         // survives it.
         return failure_ends([&] { return c.f()->C_DigestInit(c.s, &m); },
                             [&] { return c.f()->C_DigestUpdate(c.s, nullptr, 5); },
                             finisher(c, 'd'));
       },
       {CKR_OK}, k_softhsm_keeps},
      {"C_DigestFinal with null length ends the digest",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_SHA_1);
         // C_DigestFinal with both pointers null, so the module cannot return a length.
         return failure_ends([&] { return c.f()->C_DigestInit(c.s, &m); },
                             [&] { return c.f()->C_DigestFinal(c.s, nullptr, nullptr); },
                             finisher(c, 'd'));
       },
       {CKR_OK}, k_softhsm_keeps},
      {"C_GetOperationState",
       [](ctx& c) { CK_ULONG n = 0; return c.f()->C_GetOperationState(c.s, nullptr, &n); },
       {CKR_FUNCTION_NOT_SUPPORTED}, {}},
      {"C_GetFunctionStatus", [](ctx& c) { return c.f()->C_GetFunctionStatus(c.s); },
       {CKR_FUNCTION_NOT_PARALLEL}, {CKR_FUNCTION_NOT_PARALLEL}},
      {"C_CancelFunction", [](ctx& c) { return c.f()->C_CancelFunction(c.s); },
       {CKR_FUNCTION_NOT_PARALLEL}, {CKR_FUNCTION_NOT_PARALLEL}},
  };
  (void)none;
  // The vector is rebuilt on every call, but the byte data it points to is static.
  return r;
}

// Rows run in a read-write session with the user logged in, with the keys.
inline std::vector<row> user_rows() {
  // 32 bytes with the first five set and the rest zero; iv16 has its first three bytes set to 9
  // and the rest zero.
  static const CK_BYTE data[32] = {1, 2, 3, 4, 5};
  static const CK_BYTE iv16[16] = {9, 9, 9};
  // The lambdas capture this pointer by value; it points into the static array, so it stays valid
  // after user_rows returns.
  CK_BYTE* in = const_cast<CK_BYTE*>(data);
  // Signs all 32 bytes of `data` with SHA256-RSA-PKCS and rsa_priv in one C_Sign, which ends the
  // signing operation; false on any failing call, so the caller can report k_check_failed.
  auto sign_rsa = [](ctx& c, std::vector<CK_BYTE>* sig) {
    CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
    if (c.f()->C_SignInit(c.s, &m, c.k.rsa_priv) != CKR_OK) return false;
    // 512 bytes holds a signature for a modulus of up to 4096 bits.
    sig->resize(512);
    CK_ULONG n = sig->size();
    if (c.f()->C_Sign(c.s, const_cast<CK_BYTE*>(data), sizeof data, sig->data(), &n) != CKR_OK)
      return false;
    // Shrinks to the length the module wrote, e.g. 256 bytes for a 2048-bit key.
    sig->resize(n);
    return true;
  };
  std::vector<row> r = {
      {"C_SignInit with a data object as key",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
         // A data object handle exists but is no key, so this module is expected to answer
         // CKR_KEY_HANDLE_INVALID.
         return c.f()->C_SignInit(c.s, &m, c.k.data);
       },
       // SoftHSM2 looks at CKA_SIGN first and finds none.
       {CKR_KEY_HANDLE_INVALID}, {CKR_KEY_HANDLE_INVALID, CKR_KEY_FUNCTION_NOT_PERMITTED}},
      {"C_SignInit with an unknown handle",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
         return c.f()->C_SignInit(c.s, &m, k_bad_object);
       },
       // SoftHSM2 answers CKR_OBJECT_HANDLE_INVALID, which v2.20 does not list.
       {CKR_KEY_HANDLE_INVALID}, {}},
      {"C_EncryptInit AES mechanism with an RSA key",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         return c.f()->C_EncryptInit(c.s, &m, c.k.rsa_pub);
       },
       {CKR_KEY_TYPE_INCONSISTENT}, {CKR_KEY_TYPE_INCONSISTENT}},
      {"C_EncryptInit RSA mechanism with an AES key",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_RSA_PKCS);
         return c.f()->C_EncryptInit(c.s, &m, c.k.aes);
       },
       {CKR_KEY_TYPE_INCONSISTENT}, {CKR_KEY_TYPE_INCONSISTENT}},
      {"C_EncryptInit DES3 mechanism with an AES key",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_DES3_ECB);
         return c.f()->C_EncryptInit(c.s, &m, c.k.aes);
       },
       {CKR_KEY_TYPE_INCONSISTENT}, {CKR_KEY_TYPE_INCONSISTENT}},
      {"C_Encrypt AES-ECB of a partial block",
       [in](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         if (c.f()->C_EncryptInit(c.s, &m, c.k.aes) != CKR_OK) return k_check_failed;
         CK_BYTE out[64];
         CK_ULONG n = sizeof out;
         // AES-ECB without padding takes whole 16-byte blocks only; 15 bytes is one short, so
         // CKR_DATA_LEN_RANGE.
         return c.f()->C_Encrypt(c.s, in, 15, out, &n);
       },
       {CKR_DATA_LEN_RANGE}, {CKR_DATA_LEN_RANGE}},
      {"C_Decrypt AES-CBC of a partial block",
       [in](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_CBC, iv16, 16);
         if (c.f()->C_DecryptInit(c.s, &m, c.k.aes) != CKR_OK) return k_check_failed;
         CK_BYTE out[64];
         CK_ULONG n = sizeof out;
         // 17 bytes of CBC ciphertext is one byte past a whole 16-byte block, so
         // CKR_ENCRYPTED_DATA_LEN_RANGE.
         return c.f()->C_Decrypt(c.s, in, 17, out, &n);
       },
       {CKR_ENCRYPTED_DATA_LEN_RANGE}, {CKR_ENCRYPTED_DATA_LEN_RANGE}},
      {"C_EncryptFinal AES-ECB after a partial block",
       [in](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         if (c.f()->C_EncryptInit(c.s, &m, c.k.aes) != CKR_OK) return k_check_failed;
         CK_BYTE out[64];
         CK_ULONG n = sizeof out;
         // 20 bytes in: one 16-byte block can be output and 4 bytes stay pending, which is what
         // makes the final call fail.
         if (c.f()->C_EncryptUpdate(c.s, in, 20, out, &n) != CKR_OK) return k_check_failed;
         // Reset because C_EncryptUpdate overwrote `n` with its own output length.
         n = sizeof out;
         return c.f()->C_EncryptFinal(c.s, out, &n);
       },
       {CKR_DATA_LEN_RANGE}, {CKR_DATA_LEN_RANGE}},
      // SoftHSM2 answers CKR_MECHANISM_INVALID.
      {"C_EncryptInit AES-CBC with an 8-byte IV",
       [](ctx& c) {
         // AES-CBC needs a 16-byte IV; passing only the first 8 bytes of iv16 must be refused as a
         // parameter error.
         CK_MECHANISM m = mech(CKM_AES_CBC, iv16, 8);
         return c.f()->C_EncryptInit(c.s, &m, c.k.aes);
       },
       {CKR_MECHANISM_PARAM_INVALID}, {}},
      // v2.20 allows CKR_ARGUMENTS_BAD too, which SoftHSM2 answers.
      {"C_DecryptInit DES3-CBC-PAD without an IV",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_DES3_CBC_PAD);
         // DES3-CBC-PAD needs an 8-byte IV, and this mechanism carries no parameter at all.
         return c.f()->C_DecryptInit(c.s, &m, c.k.des3);
       },
       {CKR_MECHANISM_PARAM_INVALID}, {CKR_MECHANISM_PARAM_INVALID, CKR_ARGUMENTS_BAD}},
      {"C_Verify of an altered RSA signature",
       [sign_rsa](ctx& c) {
         std::vector<CK_BYTE> sig;
         if (!sign_rsa(c, &sig)) return k_check_failed;
         // Flips one bit in the middle byte, e.g. byte 128 of a 256-byte signature, so its length
         // stays right and only its value is wrong.
         sig[sig.size() / 2] ^= 0x40;
         CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
         if (c.f()->C_VerifyInit(c.s, &m, c.k.rsa_pub) != CKR_OK) return k_check_failed;
         return c.f()->C_Verify(c.s, const_cast<CK_BYTE*>(data), sizeof data, sig.data(), sig.size());
       },
       {CKR_SIGNATURE_INVALID}, {CKR_SIGNATURE_INVALID}},
      {"C_Verify of a signature of the wrong length",
       [sign_rsa](ctx& c) {
         std::vector<CK_BYTE> sig;
         if (!sign_rsa(c, &sig)) return k_check_failed;
         CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
         if (c.f()->C_VerifyInit(c.s, &m, c.k.rsa_pub) != CKR_OK) return k_check_failed;
         // One byte short, e.g. 255 bytes for a 256-byte signature, so the length check fires
         // instead of the value check.
         return c.f()->C_Verify(c.s, const_cast<CK_BYTE*>(data), sizeof data, sig.data(),
                                sig.size() - 1);
       },
       {CKR_SIGNATURE_LEN_RANGE}, {CKR_SIGNATURE_LEN_RANGE}},
      {"C_VerifyFinal of an altered RSA signature",
       [sign_rsa](ctx& c) {
         std::vector<CK_BYTE> sig;
         if (!sign_rsa(c, &sig)) return k_check_failed;
         // Flips the low bit of byte 3 and checks the multi-part path: C_VerifyUpdate with the
         // whole input, then C_VerifyFinal.
         sig[3] ^= 1;
         CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
         if (c.f()->C_VerifyInit(c.s, &m, c.k.rsa_pub) != CKR_OK) return k_check_failed;
         if (c.f()->C_VerifyUpdate(c.s, const_cast<CK_BYTE*>(data), sizeof data) != CKR_OK)
           return k_check_failed;
         return c.f()->C_VerifyFinal(c.s, sig.data(), sig.size());
       },
       {CKR_SIGNATURE_INVALID}, {CKR_SIGNATURE_INVALID}},
      {"C_Encrypt with null length ends the encryption",
       [in](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         // A null output and a null length pointer cannot be a length query, so C_Encrypt must
         // fail.
         return failure_ends([&] { return c.f()->C_EncryptInit(c.s, &m, c.k.aes); },
                             [&] { return c.f()->C_Encrypt(c.s, in, 16, nullptr, nullptr); },
                             finisher(c, 'e'));
       },
       {CKR_OK}, k_softhsm_keeps},
      {"C_DecryptUpdate with null length ends the decryption",
       [in](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         return failure_ends([&] { return c.f()->C_DecryptInit(c.s, &m, c.k.aes); },
                             [&] { return c.f()->C_DecryptUpdate(c.s, in, 16, nullptr, nullptr); },
                             finisher(c, 'D'));
       },
       {CKR_OK}, k_softhsm_keeps},
      {"C_Sign with null length ends the signature",
       [in](ctx& c) {
         CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
         return failure_ends([&] { return c.f()->C_SignInit(c.s, &m, c.k.rsa_priv); },
                             [&] { return c.f()->C_Sign(c.s, in, 16, nullptr, nullptr); },
                             finisher(c, 's'));
       },
       {CKR_OK}, k_softhsm_keeps},
      {"C_SignUpdate with null data ends the signature",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
         return failure_ends([&] { return c.f()->C_SignInit(c.s, &m, c.k.rsa_priv); },
                             [&] { return c.f()->C_SignUpdate(c.s, nullptr, 4); },
                             finisher(c, 's'));
       },
       {CKR_OK}, k_softhsm_keeps},
      {"C_Verify with null signature ends the verification",
       [in](ctx& c) {
         CK_MECHANISM m = mech(CKM_SHA256_RSA_PKCS);
         return failure_ends([&] { return c.f()->C_VerifyInit(c.s, &m, c.k.rsa_pub); },
                             [&] { return c.f()->C_Verify(c.s, in, 16, nullptr, 128); },
                             finisher(c, 'v'));
       },
       {CKR_OK}, k_softhsm_keeps},
      {"C_Encrypt into a short buffer keeps the encryption",
       [in](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         if (c.f()->C_EncryptInit(c.s, &m, c.k.aes) != CKR_OK) return k_check_failed;
         CK_BYTE out[32];
         // 32 bytes of AES-ECB input give 32 bytes out, so a stated room of 8 must bring
         // CKR_BUFFER_TOO_SMALL with `n` set to the needed 32; any other answer fails the row.
         CK_ULONG n = 8;
         if (c.f()->C_Encrypt(c.s, in, 32, out, &n) != CKR_BUFFER_TOO_SMALL || n != 32)
           return k_check_failed;
         // `n` is now 32 and the same operation is expected to still be active, so this call must
         // succeed; success also ends the encryption for the next row.
         return c.f()->C_Encrypt(c.s, in, 32, out, &n);
       },
       {CKR_OK}, {CKR_OK}},
      {"C_DigestKey unknown key",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_SHA_1);
         if (c.f()->C_DigestInit(c.s, &m) != CKR_OK) return k_check_failed;
         // The code of C_DigestKey is kept; C_DigestFinal afterwards ends whatever digest is left,
         // with its result dropped.
         const CK_RV rv = c.f()->C_DigestKey(c.s, k_bad_object);
         CK_BYTE out[20];
         CK_ULONG n = sizeof out;
         c.f()->C_DigestFinal(c.s, out, &n);
         return rv;
       },
       {CKR_KEY_HANDLE_INVALID}, {}},
      {"C_WrapKey unknown wrapping key",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         CK_ULONG n = 0;
         // A null output buffer makes this a length query, so only the unknown wrapping key can
         // make it fail.
         return c.f()->C_WrapKey(c.s, &m, k_bad_object, c.k.aes, nullptr, &n);
       },
       {CKR_WRAPPING_KEY_HANDLE_INVALID}, {}},
      {"C_WrapKey of a data object",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         CK_ULONG n = 0;
         // The AES key wraps, but the object to wrap is the data object, which is no key.
         return c.f()->C_WrapKey(c.s, &m, c.k.aes, c.k.data, nullptr, &n);
       },
       {CKR_KEY_HANDLE_INVALID}, {}},
      {"C_WrapKey AES-ECB of a DES key",
       [](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         CK_BYTE out[64];
         CK_ULONG n = sizeof out;
         // A DES key value is 8 bytes, not a whole 16-byte AES block, so ECB wrapping cannot take
         // it.
         return c.f()->C_WrapKey(c.s, &m, c.k.aes, c.k.des, out, &n);
       },
       {CKR_KEY_SIZE_RANGE}, {}},
      {"C_UnwrapKey unknown unwrapping key",
       [in](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
         CK_KEY_TYPE kt = CKK_AES;
         CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &kt, sizeof kt)};
         CK_OBJECT_HANDLE h;
         // 16 bytes of wrapped input, one whole AES block, so only the unknown unwrapping key is
         // wrong.
         return c.f()->C_UnwrapKey(c.s, &m, k_bad_object, in, 16, t, 2, &h);
       },
       // SoftHSM2 answers CKR_OBJECT_HANDLE_INVALID, which v2.20 does not list.
       {CKR_UNWRAPPING_KEY_HANDLE_INVALID}, {}},
      {"C_UnwrapKey with a data object as unwrapping key",
       [in](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
         CK_KEY_TYPE kt = CKK_AES;
         CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &kt, sizeof kt)};
         CK_OBJECT_HANDLE h;
         // The data object stands where an unwrapping key belongs, so the expected code names the
         // unwrapping key.
         return c.f()->C_UnwrapKey(c.s, &m, c.k.data, in, 16, t, 2, &h);
       },
       {CKR_UNWRAPPING_KEY_HANDLE_INVALID}, {}},
      {"C_UnwrapKey of a partial block",
       [in](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
         CK_KEY_TYPE kt = CKK_AES;
         CK_BBOOL no = CK_FALSE;
         CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls), attr(CKA_KEY_TYPE, &kt, sizeof kt),
                             attr(CKA_TOKEN, &no, 1)};
         CK_OBJECT_HANDLE h;
         // 15 bytes is no whole AES block; CKA_TOKEN false keeps any key the module might still
         // create a session object.
         return c.f()->C_UnwrapKey(c.s, &m, c.k.aes, in, 15, t, 3, &h);
       },
       {CKR_WRAPPED_KEY_LEN_RANGE}, {}},
      {"C_UnwrapKey without a key type",
       [in](ctx& c) {
         CK_MECHANISM m = mech(CKM_AES_ECB);
         CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
         CK_ATTRIBUTE t[] = {attr(CKA_CLASS, &cls, sizeof cls)};
         CK_OBJECT_HANDLE h;
         // The template gives only CKA_CLASS; without CKA_KEY_TYPE the module cannot tell what key
         // to build, so CKR_TEMPLATE_INCOMPLETE.
         return c.f()->C_UnwrapKey(c.s, &m, c.k.aes, in, 16, t, 1, &h);
       },
       {CKR_TEMPLATE_INCOMPLETE}, {}},
  };
  // Like public_rows, a fresh vector each call; the rows point at static data and at `in`, which
  // stay valid.
  return r;
}

}  // namespace p11conf

// apdu_rsa_manager and apdu_ecc_manager: the key-pair, RSA and SM2
// commands.
#include <cstddef>
#include <vector>

#include "apdu/apdu_ecc_manager.h"
#include "apdu/apdu_rsa_manager.h"

namespace {

using bytes = std::vector<unsigned char>;

// This is the largest extended Lc. buf_ok applies it to each buffer, and make applies it again to
// the whole assembled body.
constexpr int k_lc_max = 65535;
// These communication timeouts are used only by the key-generation commands, set through
// set_comm_timeout. RSA generation gets 30 s and ECC generation 2 s.
constexpr int k_gen_rsa_timeout_ms = 30000;
constexpr int k_gen_ecc_timeout_ms = 2000;

bool byte_ok(int v) { return v >= 0 && v <= 0xFF; }
bool id_ok(int v) { return v >= 0 && v <= 0xFFFF; }
// A null pointer passes only with length 0, so put never reads through null. Callers that need
// data also reject len == 0 themselves.
bool buf_ok(const unsigned char* p, int n) { return n >= 0 && n <= k_lc_max && (p || n == 0); }

// Writes big-endian: bits 2048 (0x0800) becomes 08 00. Only the low 16 bits of x are kept.
void put16(bytes& v, unsigned x) {
  v.push_back(static_cast<unsigned char>(x >> 8));
  v.push_back(static_cast<unsigned char>(x));
}
// Writes the high half first: 0x00010203 becomes 00 01 02 03.
void put32(bytes& v, unsigned x) {
  put16(v, x >> 16);
  put16(v, x & 0xFFFF);
}
void put(bytes& v, const unsigned char* p, int n) {
  // The n > 0 guard means an empty buffer adds nothing, including the null-with-zero-length case
  // that buf_ok allows.
  if (n > 0) v.insert(v.end(), p, p + n);
}
// Builds the 4-byte prefix shared by most bodies: app id then container id, two bytes each.
bytes ids(int app_id, int container_id) {
  bytes v;
  put16(v, static_cast<unsigned>(app_id));
  put16(v, static_cast<unsigned>(container_id));
  return v;
}

// A record with `data` (null when it is too long for one command); case 4E
// records get Le 0 (as much as the token answers).
apdu* make(int apdu_case, unsigned char cla, int ins, int p1, int p2, const char* name,
           const bytes& data, int timeout_ms = 0) {
  // An empty body is rejected too, so every command built through make carries data. Case 1 and 2E
  // commands construct their apdu directly instead. Buffers that each pass buf_ok can still be
  // rejected here. For example, a 65535-byte public key plus a 4-byte length field exceeds 65535.
  if (data.empty() || data.size() > static_cast<size_t>(k_lc_max)) return nullptr;
  apdu* a = new apdu(apdu_case, cla, ins, p1, p2, name);
  a->set_lc_data(data.data(), static_cast<int>(data.size()));
  if (apdu_case == APDU_CASE_4E) a->set_le(0);
  // A timeout of 0 leaves the record's default in place.
  if (timeout_ms > 0) a->set_comm_timeout(timeout_ms);
  return a;
}

}  // namespace

apdu* apdu_rsa_manager::create_apdu_gen_rsa_keypair(int app_id, int container_id, int bits) {
  // bits is limited to 0-65535 because it is sent as two bytes. For app 1, container 2 and bits
  // 2048, the body is 00 01 00 02 08 00.
  if (!id_ok(app_id) || !id_ok(container_id) || !id_ok(bits)) return nullptr;
  bytes v = ids(app_id, container_id);
  put16(v, static_cast<unsigned>(bits));
  return make(APDU_CASE_4E, 0x80, 0x54, 0, 0, "GenRSAKeyPair", v, k_gen_rsa_timeout_ms);
}

apdu* apdu_rsa_manager::create_apdu_gen_rsa_keypair_ex(int app_id, int container_id, int bits,
                                                       int p1) {
  if (!id_ok(app_id) || !id_ok(container_id) || !id_ok(bits) || !byte_ok(p1)) return nullptr;
  bytes v = ids(app_id, container_id);
  put16(v, static_cast<unsigned>(bits));
  // Same body as GenRSAKeyPair, but CLA C0, INS 26, the caller's P1, and the same RSA timeout.
  return make(APDU_CASE_4E, 0xC0, 0x26, p1, 0, "GenRSAKeyPairEx", v, k_gen_rsa_timeout_ms);
}

apdu* apdu_rsa_manager::create_apdu_export_public_key(int app_id, int container_id, int selector) {
  if (!id_ok(app_id) || !id_ok(container_id) || !byte_ok(selector)) return nullptr;
  // The body is only the two ids. The selector travels as P1 and the key comes back in the
  // response, since Le is 0.
  return make(APDU_CASE_4E, 0x80, 0x88, selector, 0, "ExportPublicKey", ids(app_id, container_id));
}

apdu* apdu_rsa_manager::create_apdu_import_ext_rsa_keypair_head(int app_id, int container_id,
                                                                int selector) {
  if (!id_ok(app_id) || !id_ok(container_id) || !byte_ok(selector)) return nullptr;
  // Only the head is built here: the two ids with the selector as P1. Case 3E, so no Le is set.
  return make(APDU_CASE_3E, 0xC0, 0x20, selector, 0, "ImportExtRSAKeyPair",
              ids(app_id, container_id));
}

// Shared by commands whose body is the ids followed by raw data. The explicit len == 0 check makes
// the data mandatory, although buf_ok alone would accept it empty.
static apdu* container_data(int apdu_case, unsigned char cla, int ins, const char* name,
                            int app_id, int container_id, int p1, int p2,
                            const unsigned char* data, int len) {
  if (!id_ok(app_id) || !id_ok(container_id) || !byte_ok(p1) || !byte_ok(p2) ||
      !buf_ok(data, len) || len == 0)
    return nullptr;
  bytes v = ids(app_id, container_id);
  put(v, data, len);
  return make(apdu_case, cla, ins, p1, p2, name, v);
}

apdu* apdu_rsa_manager::create_apdu_rsa_sign_data(int app_id, int container_id, int p1, int p2,
                                                  const unsigned char* data, int len) {
  // The signature is not asked for through Le here, because make sets Le only for case 4E.
  return container_data(APDU_CASE_3E, 0x80, 0x58, "RSASignData", app_id, container_id, p1, p2,
                        data, len);
}

apdu* apdu_rsa_manager::create_apdu_rsa_sign_ex(int app_id, int container_id, int p1, int p2,
                                                const unsigned char* data, int len) {
  return container_data(APDU_CASE_4E, 0xC0, 0x1C, "RSASignEx", app_id, container_id, p1, p2,
                        data, len);
}

// Body layout: the public key raw with no length prefix, then a 4-byte data length, the data, a
// 2-byte signature length and the signature. The length fields alone make the body at least 6
// bytes, so make never sees it empty.
apdu* apdu_rsa_manager::create_apdu_rsa_verify(int p1, int p2, const unsigned char* pub,
                                               int pub_len, const unsigned char* data, int len,
                                               const unsigned char* sig, int sig_len) {
  if (!byte_ok(p1) || !byte_ok(p2) || !buf_ok(pub, pub_len) || !buf_ok(data, len) ||
      !buf_ok(sig, sig_len) || sig_len > 0xFFFF)
    return nullptr;
  bytes v;
  put(v, pub, pub_len);
  put32(v, static_cast<unsigned>(len));
  put(v, data, len);
  put16(v, static_cast<unsigned>(sig_len));
  put(v, sig, sig_len);
  return make(APDU_CASE_3E, 0x80, 0x5E, p1, p2, "RSAVerify", v);
}

apdu* apdu_rsa_manager::create_apdu_rsa_verify_ex(int app_id, int container_id, int p1, int p2,
                                                  const unsigned char* data, int len,
                                                  const unsigned char* sig, int sig_len) {
  if (!id_ok(app_id) || !id_ok(container_id) || !byte_ok(p1) || !byte_ok(p2) ||
      !buf_ok(data, len) || !buf_ok(sig, sig_len) || len == 0 || sig_len == 0)
    return nullptr;
  // Unlike RSAVerify, the signature is appended with no length prefix. The token can find it only
  // from what follows the 4-byte data length. For example, len 32 and sig_len 128 give 4+4+32+128
  // = 168 bytes.
  bytes v = ids(app_id, container_id);
  put32(v, static_cast<unsigned>(len));
  put(v, data, len);
  put(v, sig, sig_len);
  return make(APDU_CASE_3E, 0xC0, 0x1E, p1, p2, "RSAVerifyEx", v);
}

apdu* apdu_rsa_manager::create_apdu_rsa_container_op(int ins, int app_id, int container_id,
                                                     int selector, const unsigned char* data,
                                                     int len) {
  // Only these four INS values are accepted; any other returns null before any argument is
  // checked. The name depends only on INS, while CLA C0 and case 4E are shared.
  const char* name = ins == 0x14   ? "RSAPublic"
                     : ins == 0x16 ? "RSAPrivate"
                     : ins == 0x18 ? "RSAEncrypt"
                     : ins == 0x1A ? "RSADecrypt"
                                   : nullptr;
  if (!name) return nullptr;
  // The selector becomes P1 and P2 is fixed at 0. container_data also requires non-empty data.
  return container_data(APDU_CASE_4E, 0xC0, ins, name, app_id, container_id, selector, 0, data,
                        len);
}

apdu* apdu_rsa_manager::create_apdu_ext_rsa_pubkey_op(int p1, const unsigned char* pub,
                                                      int pub_len, const unsigned char* data,
                                                      int len) {
  // P1 chooses the command name: 1 is "ExRSAPubKeyEncrypt" and 0 is "ExRSAPubKeyOperation". The
  // body is the public key raw, then a 4-byte length and the data.
  if ((p1 != 0 && p1 != 1) || !buf_ok(pub, pub_len) || !buf_ok(data, len)) return nullptr;
  bytes v;
  put(v, pub, pub_len);
  put32(v, static_cast<unsigned>(len));
  put(v, data, len);
  return make(APDU_CASE_4E, 0x80, 0x60, p1, 0,
              p1 ? "ExRSAPubKeyEncrypt" : "ExRSAPubKeyOperation", v);
}

apdu* apdu_ecc_manager::create_apdu_gen_ecc_keypair(int app_id, int container_id, int bits) {
  // bits is sent as four bytes, so only negative values are rejected. The body is 8 bytes.
  if (!id_ok(app_id) || !id_ok(container_id) || bits < 0) return nullptr;
  bytes v = ids(app_id, container_id);
  put32(v, static_cast<unsigned>(bits));
  return make(APDU_CASE_4E, 0x80, 0x70, 0, 0, "GenECCKeyPair", v, k_gen_ecc_timeout_ms);
}

apdu* apdu_ecc_manager::create_apdu_import_ext_ecc_keypair(int app_id, int container_id,
                                                           int selector, const unsigned char* data,
                                                           int len) {
  // Case 3E with the selector as P1. The key data follows the ids raw and must not be empty.
  return container_data(APDU_CASE_3E, 0xC0, 0x2C, "ImportExtECCKeyPair", app_id, container_id,
                        selector, 0, data, len);
}

// ex switches only CLA/INS and the name, C0 2A versus 80 74; the body is the same. Mode 2 leaves
// out the id length and id, although id is still checked by buf_ok. For example, mode 1 with a
// 16-byte id and 32 data bytes gives 4+4+16+32 = 56 bytes; mode 2 gives 4+32 = 36.
apdu* apdu_ecc_manager::create_apdu_ecc_sign_data(bool ex, int app_id, int container_id, int mode,
                                                  int p2, const unsigned char* id, int id_len,
                                                  const unsigned char* data, int len) {
  if (!id_ok(app_id) || !id_ok(container_id) || !byte_ok(mode) || !byte_ok(p2) ||
      !buf_ok(data, len) || !buf_ok(id, id_len))
    return nullptr;
  bytes v = ids(app_id, container_id);
  if (mode != 2) {
    put32(v, static_cast<unsigned>(id_len));
    put(v, id, id_len);
  }
  put(v, data, len);
  return ex ? make(APDU_CASE_3E, 0xC0, 0x2A, mode, p2, "ECCSignDataEx", v)
            : make(APDU_CASE_3E, 0x80, 0x74, mode, p2, "ECCSignData", v);
}

apdu* apdu_ecc_manager::create_apdu_ecc_verify(const unsigned char* pub, int pub_len,
                                               const unsigned char* data, int len,
                                               const unsigned char* sig, int sig_len) {
  if (!buf_ok(pub, pub_len) || !buf_ok(data, len) || !buf_ok(sig, sig_len)) return nullptr;
  bytes v;
  put(v, pub, pub_len);
  put32(v, static_cast<unsigned>(len));
  put(v, data, len);
  // The signature goes last with no length prefix, after the 4-byte data length and data.
  put(v, sig, sig_len);
  return make(APDU_CASE_3E, 0x80, 0x76, 0, 0, "ECCVerify", v);
}

apdu* apdu_ecc_manager::create_apdu_ext_ecc_encrypt(const unsigned char* pub, int pub_len,
                                                    const unsigned char* data, int len) {
  // Same pub, length, data layout as the RSA external public-key operation, under 80 7A, with Le 0
  // for the result.
  if (!buf_ok(pub, pub_len) || !buf_ok(data, len)) return nullptr;
  bytes v;
  put(v, pub, pub_len);
  put32(v, static_cast<unsigned>(len));
  put(v, data, len);
  return make(APDU_CASE_4E, 0x80, 0x7A, 0, 0, "ExECCEncrypt", v);
}

apdu* apdu_ecc_manager::create_apdu_ecc_private_decrypt(int app_id, int container_id,
                                                        int selector, const unsigned char* cipher,
                                                        int len) {
  // The ciphertext may be empty: the body is then the ids and a zero 4-byte length, 8 bytes.
  if (!id_ok(app_id) || !id_ok(container_id) || !byte_ok(selector) || !buf_ok(cipher, len))
    return nullptr;
  bytes v = ids(app_id, container_id);
  put32(v, static_cast<unsigned>(len));
  put(v, cipher, len);
  return make(APDU_CASE_4E, 0xC0, 0x28, selector, 0, "ECCPriDecrypt", v);
}

apdu* apdu_rsa_manager::create_apdu_rsa_sign_interactive(int value, int app_id, int container_id,
                                                         int p1, int p2, const unsigned char* data,
                                                         int len) {
  if (!id_ok(value) || !id_ok(app_id) || !id_ok(container_id) || !byte_ok(p1) || !byte_ok(p2) ||
      !buf_ok(data, len) || len == 0)
    return nullptr;
  bytes v;
  // value comes first, as two bytes, ahead of the ids. This is why ids() is appended after it
  // rather than used to start the body.
  put16(v, static_cast<unsigned>(value));
  const bytes i = ids(app_id, container_id);
  v.insert(v.end(), i.begin(), i.end());
  put(v, data, len);
  return make(APDU_CASE_4E, 0xC0, 0xA0, p1, p2, "RSASignInteractive", v);
}

apdu* apdu_rsa_manager::create_apdu_rsa_sign_interactive_cancel(int p1, int p2) {
  if (!byte_ok(p1) || !byte_ok(p2)) return nullptr;
  // Shares INS A0 with RSASignInteractive but is case 1 with no body. It is built directly because
  // make rejects empty data.
  return new apdu(APDU_CASE_1, 0xC0, 0xA0, p1, p2, "RSASignInteractiveCancel");
}

apdu* apdu_ecc_manager::create_apdu_ecc_sign_interactive(int value, int app_id, int container_id,
                                                         int mode, int p2, const unsigned char* id,
                                                         int id_len, const unsigned char* data,
                                                         int len) {
  if (!id_ok(value) || !id_ok(app_id) || !id_ok(container_id) || !byte_ok(mode) || !byte_ok(p2) ||
      !buf_ok(data, len) || !buf_ok(id, id_len))
    return nullptr;
  bytes v;
  put16(v, static_cast<unsigned>(value));
  const bytes i = ids(app_id, container_id);
  v.insert(v.end(), i.begin(), i.end());
  // Same mode-2 rule as ECCSignData: the id length and id are left out, but only after value and
  // the ids.
  if (mode != 2) {
    put32(v, static_cast<unsigned>(id_len));
    put(v, id, id_len);
  }
  put(v, data, len);
  return make(APDU_CASE_3E, 0xC0, 0xA2, mode, p2, "ECCSignDataInteractive", v);
}

apdu* apdu_ecc_manager::create_apdu_ecc_sign_interactive_cancel(int p1, int p2) {
  if (!byte_ok(p1) || !byte_ok(p2)) return nullptr;
  // Case 1 cancel on the INS of ECCSignDataInteractive, built without make for the same reason as
  // the RSA cancel.
  return new apdu(APDU_CASE_1, 0xC0, 0xA2, p1, p2, "ECCSignDataInteractiveCancel");
}

// kind selects both the name and the timeout: 1 gives RSA with 30 s, 2 gives SM2 with 2 s. P2 is
// fixed at 01 and the body is only the two-byte bits.
apdu* apdu_rsa_manager::create_apdu_gen_ext_keypair(int kind, int bits) {
  if ((kind != 1 && kind != 2) || !id_ok(bits)) return nullptr;
  bytes v;
  put16(v, static_cast<unsigned>(bits));
  return make(APDU_CASE_4E, 0xC0, 0x80, kind, 0x01,
              kind == 1 ? "GenExtRSAKeyPair" : "GenExtSM2KeyPair", v,
              kind == 1 ? k_gen_rsa_timeout_ms : k_gen_ecc_timeout_ms);
}

apdu* apdu_rsa_manager::create_apdu_export_ext_pubkey(int kind) {
  if (kind != 1 && kind != 2) return nullptr;
  // Case 2E with no body, so Le 0 is set here directly; make is not used.
  apdu* a = new apdu(APDU_CASE_2E, 0xC0, 0x82, kind, 0x00,
                     kind == 1 ? "ExportExtRSAPubKey" : "ExportExtSM2PubKey");
  a->set_le(0);
  return a;
}

apdu* apdu_rsa_manager::create_apdu_import_ext_keypair_to_ram(int kind, const unsigned char* key,
                                                              int len) {
  // The key bytes are the entire body, with no ids or length prefix, and must not be empty.
  if ((kind != 1 && kind != 2) || !buf_ok(key, len) || len == 0) return nullptr;
  bytes v;
  put(v, key, len);
  return make(APDU_CASE_3E, 0xC0, 0x84, kind, 0x00,
              kind == 1 ? "ImportExtRsaKeyPairToRam" : "ImportExtECCKeyPairToRam", v);
}

apdu* apdu_rsa_manager::create_apdu_ram_operation(int kind, int mode, const unsigned char* data,
                                                  int len) {
  if ((kind != 1 && kind != 2) || (mode != 0 && mode != 1) || !buf_ok(data, len) || len == 0)
    return nullptr;
  bytes v;
  // Only kind 2 with mode 1 prefixes the data with its 4-byte length; every other combination
  // sends the data bare. For example, 64 bytes in that case give a 68-byte body. INS is 86 for
  // kind 1 and 88 for kind 2, with mode as P1.
  if (kind == 2 && mode == 1) put32(v, static_cast<unsigned>(len));
  put(v, data, len);
  return make(APDU_CASE_4E, 0xC0, kind == 1 ? 0x86 : 0x88, mode, 0x00,
              kind == 1 ? "RSAOperation" : "ECCOperation", v);
}

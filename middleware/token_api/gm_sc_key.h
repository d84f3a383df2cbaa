// Token API objects below a container or a device: session keys, MAC
// contexts and digest contexts, and the list that holds them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "token_api/gm_handle.h"
#include "token_api/gm_object_list.h"
#include "token_api/gm_stream_mgr.h"

// A symmetric session key held on the token under a key identifier, with
// the state of the operation running on it: padding type, the IV of the
// high-speed form and the input not yet sent.
class gm_sc_key : public gm_handle {
 public:
  static constexpr size_t k_max_iv = 32;
  static constexpr size_t k_max_key = 32;

  gm_sc_key(uint32_t key_id, uint32_t alg_id);
  ~gm_sc_key() override;
  uint32_t get_key_id() const { return key_id_; }
  uint32_t get_alg_id() const { return alg_id_; }
  uint32_t get_cont_id() const { return cont_id_; }
  void set_cont_id(uint32_t v) { cont_id_ = v; }

  // Key size: 24 for AES-192 and 3-key 3DES, 32 for AES-256, 8 for DES,
  // else 16. Block size: 8 for DES and 3DES, else 16.
  static int get_key_size(uint32_t alg_id);
  static int get_block_size(uint32_t alg_id);
  int get_key_size() const { return get_key_size(alg_id_); }
  int get_block_size() const { return get_block_size(alg_id_); }
  // The low four bits of the id: 1 ECB, 2 CBC, 4 CFB, 8 OFB.
  uint32_t get_mode() const { return alg_id_ & 0x0F; }

  uint32_t get_padding_type() const { return padding_; }
  void set_padding_type(uint32_t v) { padding_ = v; }
  // Stores at most k_max_iv bytes (false, nothing stored, for more).
  bool set_iv(const unsigned char* iv, size_t n);
  const unsigned char* get_iv() const { return iv_; }
  uint32_t get_iv_len() const { return iv_len_; }
  uint32_t get_first_piece() const { return first_piece_; }
  void set_first_piece(uint32_t v) { first_piece_ = v; }

  // n rounded up to whole blocks; a whole block more for padding type 1 when
  // n is already aligned.
  size_t get_padding_result_len(size_t n) const;
  // n rounded down to whole blocks.
  size_t get_block_align_result_len(size_t n) const;
  // False for unaligned data without padding in ECB or CBC.
  bool check_alg_data_len(size_t n) const;
  // False when an SM1, SSF33 or SM4 CBC/CFB/OFB IV is not one block long.
  bool check_iv_len(size_t n) const;
  // The bytes of the stream a decrypt piece may take: with padding type 1
  // the last block stays for the final step.
  size_t get_decrypt_data_len() const;

  gm_stream_mgr& stream() { return stream_; }

  // The key's own value, for a key the library holds itself (not a token
  // key id): at most k_max_key bytes (false, nothing kept, for more).
  bool set_key_value(const unsigned char* v, size_t n);
  const unsigned char* get_key_value() const { return key_value_; }
  uint32_t get_key_value_len() const { return key_value_len_; }

 private:
  uint32_t key_id_;
  uint32_t alg_id_;
  uint32_t cont_id_ = 0;
  uint32_t reserved_ = 0;
  uint32_t padding_ = 0;
  unsigned char iv_[k_max_iv] = {};
  uint32_t iv_len_ = 0;
  uint32_t first_piece_ = 0;
  unsigned char key_value_[k_max_key] = {};
  uint32_t key_value_len_ = 0;
  gm_stream_mgr stream_;
};

// A MAC context over a token session key.
class gm_sc_mac : public gm_handle {
 public:
  gm_sc_mac(uint32_t key_id, uint32_t alg_id, uint32_t cont_id);
  uint32_t get_key_id() const { return key_id_; }
  uint32_t get_alg_id() const { return alg_id_; }
  uint32_t get_cont_id() const { return cont_id_; }
  static int get_block_size() { return 16; }

 private:
  uint32_t key_id_;
  uint32_t alg_id_;
  uint32_t cont_id_;
};

// A digest context of a device; the token computes unless switched to the
// software engine.
class gm_sc_digest : public gm_handle {
 public:
  explicit gm_sc_digest(uint32_t alg_id);
  uint32_t get_alg_id() const { return alg_id_; }
  // The identifier sent to the token (4 is sent as 3).
  uint32_t get_dev_alg_id() const;
  // Digest length: 32 for 1, 3 and 4; 20 for 2; 16 for 0x81; 48 for 0x82;
  // 64 for 0x83; else 0.
  int get_block_size() const;
  void use_software_engine() { engine_ = 0; }
  // 1: the token computes; 0: the middleware does.
  uint32_t get_engine() const { return engine_; }

 private:
  uint32_t alg_id_;
  uint32_t engine_ = 1;
};

// An owning list of handle objects of one kind.
class gm_handle_mgr : public gm_object_list<gm_handle> {
 public:
  gm_handle* get_first_handle() { return first(); }
  gm_handle* get_next_handle() { return next(); }
  gm_handle* get_by_handle(HANDLE h) const {
    return h ? find_if([h](gm_handle* o) { return o->get_handle() == h; }) : nullptr;
  }
  // Destroys the object with that handle: 0; 1 when there is none.
  int remove_by_handle(HANDLE h) {
    gm_handle* o = get_by_handle(h);
    return o ? remove(o) : 1;
  }
};

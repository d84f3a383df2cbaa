/*
 * A fixed table maps each algorithm identifier to its key length, block size, mode and family.
 * evp_setup turns an entry and a session key into an EVP cipher name and the key bytes that cipher
 * takes. cipher_stream keeps one EVP context across start, update and finish, with EVP padding off
 * and PKCS#5 padding done by hand. mac_stream builds a CBC-MAC from single ECB block encryptions,
 * carrying the chaining block and unaligned input between updates. start must succeed before
 * update or finish are used.
 */
#include "crypto/sym_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace vtok {

namespace {

// find_sym_alg finds entries by linear scan; key_len and block here drive every key-length and IV
// check further on.
constexpr sym_alg k_algs[] = {
    {0x101, 16, 16, sym_mode::ecb, "SM1"},   {0x102, 16, 16, sym_mode::cbc, "SM1"},
    {0x104, 16, 16, sym_mode::cfb, "SM1"},   {0x108, 16, 16, sym_mode::ofb, "SM1"},
    {0x110, 16, 16, sym_mode::mac, "SM1"},   {0x201, 16, 16, sym_mode::ecb, "SSF33"},
    {0x202, 16, 16, sym_mode::cbc, "SSF33"}, {0x204, 16, 16, sym_mode::cfb, "SSF33"},
    {0x208, 16, 16, sym_mode::ofb, "SSF33"}, {0x210, 16, 16, sym_mode::mac, "SSF33"},
    {0x401, 16, 16, sym_mode::ecb, "SM4"},   {0x402, 16, 16, sym_mode::cbc, "SM4"},
    {0x404, 16, 16, sym_mode::cfb, "SM4"},   {0x408, 16, 16, sym_mode::ofb, "SM4"},
    {0x410, 16, 16, sym_mode::mac, "SM4"},   {0x80000211, 8, 8, sym_mode::ecb, "DES"},
    {0x80000212, 8, 8, sym_mode::cbc, "DES"}, {0x80000221, 16, 8, sym_mode::ecb, "3DES2"},
    {0x80000222, 16, 8, sym_mode::cbc, "3DES2"}, {0x80000241, 24, 8, sym_mode::ecb, "3DES3"},
    {0x80000242, 24, 8, sym_mode::cbc, "3DES3"}, {0x80000111, 16, 16, sym_mode::ecb, "AES"},
    {0x80000112, 16, 16, sym_mode::cbc, "AES"}, {0x80000121, 24, 16, sym_mode::ecb, "AES"},
    {0x80000122, 24, 16, sym_mode::cbc, "AES"}, {0x80000141, 32, 16, sym_mode::ecb, "AES"},
    {0x80000142, 32, 16, sym_mode::cbc, "AES"},
};

// MAC mode has no suffix, so it yields null and evp_setup refuses it; mac_stream asks for ECB
// instead.
const char* mode_suffix(sym_mode m) {
  switch (m) {
    case sym_mode::ecb: return "ECB";
    case sym_mode::cbc: return "CBC";
    case sym_mode::cfb: return "CFB";
    case sym_mode::ofb: return "OFB";
    case sym_mode::mac: break;
  }
  return nullptr;
}

// The stand-in key of SM1 and SSF33: SM3(label || key), first 16 bytes.
bool standin_key(const char* label, const std::vector<uint8_t>& key, std::vector<uint8_t>* out) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sm3(EVP_MD_fetch(nullptr, "SM3", nullptr),
                                                     EVP_MD_free);
  // If SM3 cannot be fetched or any digest step fails, evp_setup fails, and cipher_stream::start
  // answers wrong_data.
  if (!ctx || !sm3 || EVP_DigestInit_ex(ctx.get(), sm3.get(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), label, std::strlen(label)) != 1 ||
      EVP_DigestUpdate(ctx.get(), key.data(), key.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md, &n) != 1 || n < 16)
    return false;
  out->assign(md, md + 16);
  OPENSSL_cleanse(md, sizeof md);
  return true;
}

struct evp_cipher_deleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct evp_ctx_deleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

const sym_alg* find_sym_alg(uint32_t id) {
  for (const sym_alg& a : k_algs)
    if (a.id == id) return &a;
  return nullptr;
}

bool evp_setup(const sym_alg& alg, sym_mode mode, const std::vector<uint8_t>& key,
               std::string* cipher_name, std::vector<uint8_t>* cipher_key) {
  const char* m = mode_suffix(mode);
  // The key must match the table length exactly; a 16-byte key for an entry with key_len 24 is
  // refused.
  if (!m || key.size() != alg.key_len) return false;
  const std::string fam = alg.family;
  // SM1, SSF33 and SM4 all run as SM4 in the requested mode, which makes them the only families
  // that can reach CFB and OFB.
  if (fam == "SM4" || fam == "SM1" || fam == "SSF33") {
    *cipher_name = std::string("SM4-") + m;
    if (fam == "SM4") {
      *cipher_key = key;
      return true;
    }
    return standin_key(fam == "SM1" ? "vtoken SM1 stand-in" : "vtoken SSF33 stand-in", key,
                       cipher_key);
  }
  // Every other family is limited to ECB and CBC.
  if (mode != sym_mode::ecb && mode != sym_mode::cbc) return false;
  // The AES name comes from the key length; a 24-byte key in CBC gives "AES-192-CBC".
  if (fam == "AES") {
    *cipher_name = "AES-" + std::to_string(alg.key_len * 8) + "-" + m;
    *cipher_key = key;
    return true;
  }
  if (fam == "3DES2") {
    *cipher_name = std::string("DES-EDE-") + m;
    *cipher_key = key;
    return true;
  }
  // Single DES is 3DES with three equal keys (E-D-E cancels to one E).
  *cipher_name = std::string("DES-EDE3-") + m;
  if (fam == "3DES3") {
    *cipher_key = key;
  } else {
    // An 8-byte DES key is copied three times into 24 bytes.
    cipher_key->clear();
    for (int i = 0; i < 3; ++i) cipher_key->insert(cipher_key->end(), key.begin(), key.end());
  }
  return true;
}

// ---- cipher_stream ----

struct cipher_stream::impl {
  std::unique_ptr<EVP_CIPHER_CTX, evp_ctx_deleter> ctx{EVP_CIPHER_CTX_new()};
};

cipher_stream::cipher_stream() : p_(new impl) {}
cipher_stream::~cipher_stream() = default;

uint16_t cipher_stream::start(const sym_alg& alg, const std::vector<uint8_t>& key, bool encrypt,
                              const std::vector<uint8_t>& iv, uint32_t padding,
                              uint32_t feedback_bits) {
  if (alg.mode == sym_mode::mac || padding > 1) return symsw::wrong_data;
  // Every mode except ECB needs an IV exactly one block long. CFB accepts feedback of only 0 or
  // the full block, so 16-byte SM4 CFB takes 0 or 128.
  if (alg.mode != sym_mode::ecb && iv.size() != alg.block) return symsw::wrong_data;
  if (alg.mode == sym_mode::cfb && feedback_bits != 0 && feedback_bits != alg.block * 8)
    return symsw::wrong_data;
  std::string name;
  std::vector<uint8_t> k;
  if (!evp_setup(alg, alg.mode, key, &name, &k)) return symsw::wrong_data;
  std::unique_ptr<EVP_CIPHER, evp_cipher_deleter> cipher(
      EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
  const bool ok = cipher && p_->ctx &&
                  EVP_CipherInit_ex2(p_->ctx.get(), cipher.get(), k.data(),
                                     alg.mode == sym_mode::ecb ? nullptr : iv.data(),
                                     encrypt ? 1 : 0, nullptr) == 1;
  // The derived key copy is wiped whether or not the init succeeded.
  if (!k.empty()) OPENSSL_cleanse(k.data(), k.size());
  if (!ok) return symsw::no_diagnosis;
  // finish adds and strips PKCS#5 bytes itself, which lets it check alignment and report bad
  // padding with its own status words.
  EVP_CIPHER_CTX_set_padding(p_->ctx.get(), 0);
  encrypt_ = encrypt;
  pad_ = padding == 1 && (alg.mode == sym_mode::ecb || alg.mode == sym_mode::cbc);
  // Stream modes get a block of 1, so the alignment check in finish always passes for them.
  block_ = (alg.mode == sym_mode::ecb || alg.mode == sym_mode::cbc) ? alg.block : 1;
  fed_ = 0;
  return symsw::ok;
}

uint16_t cipher_stream::update(const uint8_t* in, size_t n, std::vector<uint8_t>* out) {
  if (n == 0) return symsw::ok;
  // Keeps the int cast in the EVP call below from overflowing.
  if (n > 0x7FFFFFF0) return symsw::wrong_length;
  const size_t at = out->size();
  // EVP can write up to n plus one held block, so n + block_ is reserved and then trimmed to what
  // was written. On failure, out goes back to its old length.
  out->resize(at + n + block_);
  int got = 0;
  if (EVP_CipherUpdate(p_->ctx.get(), out->data() + at, &got, in, static_cast<int>(n)) != 1) {
    out->resize(at);
    return symsw::no_diagnosis;
  }
  out->resize(at + static_cast<size_t>(got));
  // fed_ counts input bytes, not output, and sets the pad count in finish.
  fed_ += n;
  return symsw::ok;
}

uint16_t cipher_stream::finish(const uint8_t* in, size_t n, std::vector<uint8_t>* out) {
  const size_t start = out->size();
  if (uint16_t s = update(in, n, out); s != symsw::ok) return s;
  if (encrypt_ && pad_) {
    // A whole block of padding is added when the input is already aligned. With block 16, fed 20
    // gives 12 bytes of 0x0C, and fed 32 gives 16 bytes of 0x10.
    const size_t count = block_ - static_cast<size_t>(fed_ % block_);
    const std::vector<uint8_t> pad(count, static_cast<uint8_t>(count));
    if (uint16_t s = update(pad.data(), pad.size(), out); s != symsw::ok) return s;
  }
  // Without padding, input that is not a multiple of the block is refused here; for example, 20
  // bytes of CBC.
  if (fed_ % block_ != 0) return symsw::wrong_length;
  int tail = 0;
  uint8_t rest[64];
  // With EVP padding off, the final call is expected to write nothing; anything else is treated as
  // a library failure.
  if (EVP_CipherFinal_ex(p_->ctx.get(), rest, &tail) != 1 || tail != 0) return symsw::no_diagnosis;
  if (!encrypt_ && pad_) {
    // The final step must hold the last block to take the padding off.
    if (out->size() - start < block_) return symsw::wrong_length;
    const uint8_t count = out->back();
    // Each of the last count bytes must equal count, which lies in 1..block; a block ending 03 03
    // 03 loses three bytes.
    if (count == 0 || count > block_) return symsw::bad_padding;
    for (size_t i = 0; i < count; ++i)
      if ((*out)[out->size() - 1 - i] != count) return symsw::bad_padding;
    out->resize(out->size() - count);
  }
  return symsw::ok;
}

// ---- mac_stream ----

mac_stream::~mac_stream() {
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
  if (!pending_.empty()) OPENSSL_cleanse(pending_.data(), pending_.size());
}

uint16_t mac_stream::start(const sym_alg& alg, const std::vector<uint8_t>& key,
                           const std::vector<uint8_t>& iv, uint32_t padding) {
  // The IV is the first chaining value and must be one block long.
  if (padding > 1 || iv.size() != alg.block) return symsw::wrong_data;
  std::vector<uint8_t> k;
  // The family is set up in ECB so that run_blocks can chain each block itself; the previous key
  // is wiped before it is replaced.
  if (!evp_setup(alg, sym_mode::ecb, key, &cipher_, &k)) return symsw::wrong_data;
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
  key_ = std::move(k);
  // state_ is the running chaining value, and pending_ holds input bytes short of a whole block.
  state_ = iv;
  pending_.clear();
  block_ = alg.block;
  padding_ = padding;
  return symsw::ok;
}

uint16_t mac_stream::run_blocks(const uint8_t* in, size_t n) {
  // The cipher and context are fetched again on every call; only key_ and state_ carry over
  // between calls.
  std::unique_ptr<EVP_CIPHER, evp_cipher_deleter> cipher(
      EVP_CIPHER_fetch(nullptr, cipher_.c_str(), nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, evp_ctx_deleter> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx || EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key_.data(), nullptr, nullptr) != 1)
    return symsw::no_diagnosis;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::vector<uint8_t> x(block_), y(block_ * 2);
  for (size_t off = 0; off + block_ <= n; off += block_) {
    // Each block is XORed with the chaining value and encrypted, and that output becomes the next
    // chaining value. y has room for twice the block as EVP output headroom.
    for (size_t i = 0; i < block_; ++i) x[i] = state_[i] ^ in[off + i];
    int got = 0;
    if (EVP_EncryptUpdate(ctx.get(), y.data(), &got, x.data(), static_cast<int>(block_)) != 1 ||
        got != static_cast<int>(block_))
      return symsw::no_diagnosis;
    std::memcpy(state_.data(), y.data(), block_);
  }
  return symsw::ok;
}

uint16_t mac_stream::update(const uint8_t* in, size_t n) {
  if (key_.empty()) return symsw::wrong_data;
  pending_.insert(pending_.end(), in, in + n);
  // With block 16 and 37 pending bytes, 32 are chained and 5 stay pending.
  const size_t whole = pending_.size() / block_ * block_;
  if (uint16_t s = run_blocks(pending_.data(), whole); s != symsw::ok) return s;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  return symsw::ok;
}

uint16_t mac_stream::finish(std::vector<uint8_t>* mac) {
  if (key_.empty()) return symsw::wrong_data;
  // Padding goes on a copy of pending_, so the fed data is left untouched.
  std::vector<uint8_t> last = pending_;
  if (padding_ == 0) {
    // Five pending bytes of a 16-byte block become those 5 bytes, 0x80 and 10 zeros; with nothing
    // pending, the block is 0x80 followed by 15 zeros.
    last.push_back(0x80);
    while (last.size() % block_) last.push_back(0);
  } else {
    // Five pending bytes get 11 bytes of 0x0B; with nothing pending, a full block of 0x10 is
    // added.
    const size_t count = block_ - last.size() % block_;
    last.insert(last.end(), count, static_cast<uint8_t>(count));
  }
  // saved is restored on both paths, because on failure run_blocks may already have advanced
  // state_ partway.
  const std::vector<uint8_t> saved = state_;
  if (uint16_t s = run_blocks(last.data(), last.size()); s != symsw::ok) {
    state_ = saved;
    return s;
  }
  mac->assign(state_.begin(), state_.begin() + mac_len);
  state_ = saved;
  return symsw::ok;
}

}  // namespace vtok

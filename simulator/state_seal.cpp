/*
 * Encrypts and decrypts saved-state fields with AES-256-GCM under one process-wide key held in a
 * mutex-guarded holder. use_key_file installs the key from a file, creating the file with random
 * bytes when it is missing; use_process_key installs a fresh random key; otherwise a random key is
 * made on the first seal or open. seal_hex and open_hex take a copy of the key under the mutex,
 * bind each box to its field label as additional data, and wipe the key copy afterwards. Boxes
 * travel as lowercase hex.
 */
#include "state_seal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vtok {
namespace seal {

namespace {

// A box is 12 + 16 = 28 bytes longer than its plain text.
constexpr size_t nonce_size = 12;
constexpr size_t tag_size = 16;

// ready stays false until a key is set; the key bytes are wiped on destruction.
struct key_holder {
  std::mutex mu;
  std::array<uint8_t, state_key_size> key{};
  bool ready = false;
  ~key_holder() { OPENSSL_cleanse(key.data(), key.size()); }
};

// A function-local static, constructed once on first use, even with threads.
key_holder& holder() {
  static key_holder h;
  return h;
}

// Both callers hold h.mu. A failing random source throws before ready is set, so no zero key is
// ever marked ready.
void fresh_process_key(key_holder& h) {
  if (RAND_bytes(h.key.data(), static_cast<int>(h.key.size())) != 1)
    throw std::runtime_error("no random bytes for the state key");
  h.ready = true;
}

// A copy of the current key (made on first use).
std::array<uint8_t, state_key_size> current_key() {
  key_holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mu);
  if (!h.ready) fresh_process_key(h);
  return h.key;
}

struct fd_closer {
  int fd;
  ~fd_closer() {
    // A descriptor of -1 from a failed open is not closed.
    if (fd >= 0) ::close(fd);
  }
};

struct ctx_free {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, ctx_free>;

std::string errno_text() { return std::strerror(errno); }

bool create_key_file(const std::string& path, std::string* error) {
  // O_EXCL lets only one process create and write the key. O_NOFOLLOW refuses a symbolic link as
  // the last path component.
  fd_closer f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) {
    // Another process made it first: read that one.
    if (errno == EEXIST) return true;
    *error = "cannot create " + path + ": " + errno_text();
    return false;
  }
  std::array<uint8_t, state_key_size> k{};
  // fchmod sets 0600 whatever the umask did to the open mode. A short write counts as failure.
  bool ok = RAND_bytes(k.data(), static_cast<int>(k.size())) == 1 && ::fchmod(f.fd, 0600) == 0 &&
            ::write(f.fd, k.data(), k.size()) == static_cast<ssize_t>(k.size()) && ::fsync(f.fd) == 0;
  OPENSSL_cleanse(k.data(), k.size());
  // A failed key file is removed, so a later run does not find a partial key.
  if (!ok) {
    *error = "cannot write " + path + ": " + errno_text();
    ::unlink(path.c_str());
  }
  return ok;
}

// Accepts both letter cases; the exception passes out of open_hex to its caller.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("bad hex digit in a sealed field");
}

}  // namespace

// error may be null. The key is installed only after every check passes, so any failure keeps the
// previous key.
bool use_key_file(const std::string& path, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  fd_closer f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0 && errno == ENOENT) {
    if (!create_key_file(path, error)) return false;
    // Opens again the file just created, or the one another process created first.
    f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (f.fd < 0) {
    *error = "cannot open " + path + ": " + errno_text();
    return false;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *error = path + " belongs to another user";
    return false;
  }
  // Any group or other permission bit fails, so 0640 or 0604 is refused.
  if ((st.st_mode & 077) != 0) {
    *error = path + " is readable or writable by others (mode must be 0600)";
    return false;
  }
  if (st.st_size != static_cast<off_t>(state_key_size)) {
    *error = path + " is not a " + std::to_string(state_key_size) + "-byte key";
    return false;
  }
  std::array<uint8_t, state_key_size> k{};
  // A short read fails as a whole.
  const bool read_ok = ::read(f.fd, k.data(), k.size()) == static_cast<ssize_t>(k.size());
  if (!read_ok) {
    *error = "cannot read " + path;
    OPENSSL_cleanse(k.data(), k.size());
    return false;
  }
  key_holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mu);
  h.key = k;
  h.ready = true;
  OPENSSL_cleanse(k.data(), k.size());
  return true;
}

// Replaces any key, including one taken from a file.
void use_process_key() {
  key_holder& h = holder();
  std::lock_guard<std::mutex> lock(h.mu);
  fresh_process_key(h);
}

// The nonce is random for every box. The label goes in as additional data: an update with a null
// output buffer. For example a 32-byte plain text gives a 60-byte box, 120 hex characters.
std::string seal_hex(const std::string& label, const std::vector<uint8_t>& plain) {
  std::array<uint8_t, state_key_size> key = current_key();
  std::vector<uint8_t> box(nonce_size + plain.size() + tag_size);
  ctx_ptr c(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  const bool ok =
      c && RAND_bytes(box.data(), nonce_size) == 1 &&
      EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), box.data()) == 1 &&
      EVP_EncryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(label.data()),
                        static_cast<int>(label.size())) == 1 &&
      EVP_EncryptUpdate(c.get(), box.data() + nonce_size, &n, plain.data(),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c.get(), box.data() + nonce_size + n, &m) == 1 &&
      static_cast<size_t>(n + m) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, tag_size,
                          box.data() + nonce_size + plain.size()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  // Any failed step throws std::runtime_error; no partial box is returned.
  if (!ok) throw std::runtime_error("sealing a state field failed");
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(box.size() * 2);
  for (uint8_t b : box) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

std::vector<uint8_t> open_hex(const std::string& label, const std::string& hex, size_t max) {
  // The length checks come before decoding. The subtraction is reached only when the box holds at
  // least 28 bytes, so it cannot wrap. For example 120 hex characters give 60 bytes and 32 plain
  // bytes, accepted only when max is 32 or more.
  if (hex.size() % 2 != 0 || hex.size() / 2 < nonce_size + tag_size ||
      hex.size() / 2 - nonce_size - tag_size > max)
    throw std::invalid_argument("sealed field of a bad length");
  std::vector<uint8_t> box(hex.size() / 2);
  for (size_t i = 0; i < box.size(); ++i)
    box[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  const size_t len = box.size() - nonce_size - tag_size;
  std::vector<uint8_t> plain(len);
  std::array<uint8_t, state_key_size> key = current_key();
  ctx_ptr c(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  const bool ok =
      c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), box.data()) == 1 &&
      EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(label.data()),
                        static_cast<int>(label.size())) == 1 &&
      EVP_DecryptUpdate(c.get(), plain.data(), &n, box.data() + nonce_size, static_cast<int>(len)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, tag_size, box.data() + nonce_size + len) ==
          1 &&
      EVP_DecryptFinal_ex(c.get(), plain.data() + n, &m) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    // The unverified plain text is wiped before the exception is thrown.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw std::invalid_argument("sealed field does not open under this install's state key");
  }
  return plain;
}

}  // namespace seal
}  // namespace vtok

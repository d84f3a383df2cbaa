// Session key pairs: a pair generated with CKA_TOKEN false still needs a
// container on the token for its private key. Such a container carries its
// owner in its name, "tmp_" + the owning process id (8 hexadecimal digits)
// + "_" + that process's start time in clock ticks since boot (12 digits)
// + "_" + 4 random digits. No process lists its keys as objects; the owner
// deletes it when the pair's session ends, when the pair is destroyed and
// at C_Finalize, and any process deletes it once its owner is gone.
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkcs11/pkcs11_object_store.h"
#include "skf.h"
#include "skf_objects.h"

namespace rx {
namespace p11 {

namespace {

constexpr char k_temp_prefix[] = "tmp_";

// Field 22 of /proc/<pid>/stat, or 0 when the process does not exist.
uint64_t process_start_ticks(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name (field 2) may hold blanks and parentheses: count from
  // its closing parenthesis, which is followed by field 3.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

struct owner {
  long pid = 0;
  uint64_t start = 0;
};

owner self() {
  static const owner me = [] {
    owner o;
    o.pid = static_cast<long>(::getpid());
    o.start = process_start_ticks(o.pid);
    return o;
  }();
  // A forked child is another owner.
  if (me.pid != static_cast<long>(::getpid())) {
    owner o;
    o.pid = static_cast<long>(::getpid());
    o.start = process_start_ticks(o.pid);
    return o;
  }
  return me;
}

bool parse_owner(const std::string& name, owner* out) {
  if (name.compare(0, sizeof k_temp_prefix - 1, k_temp_prefix) != 0) return false;
  unsigned int pid = 0, rnd = 0;
  unsigned long long start = 0;
  int used = 0;
  if (std::sscanf(name.c_str() + sizeof k_temp_prefix - 1, "%8x_%12llx_%4x%n", &pid, &start, &rnd,
                  &used) != 3)
    return false;
  if (static_cast<size_t>(used) != name.size() - (sizeof k_temp_prefix - 1)) return false;
  out->pid = static_cast<long>(pid);
  out->start = start;
  return true;
}

}  // namespace

bool pkcs11_object_store::is_temporary_container(const std::string& name) {
  owner o;
  return parse_owner(name, &o);
}

bool pkcs11_object_store::is_own_temporary_container(const std::string& name) {
  owner o;
  if (!parse_owner(name, &o)) return false;
  const owner me = self();
  return o.pid == me.pid && o.start == (me.start & 0xFFFFFFFFFFFFull);
}

CK_RV pkcs11_object_store::new_temporary_container_name(std::string* out) {
  const owner me = self();
  unsigned char r[2];
  if (RAND_bytes(r, sizeof r) != 1) return CKR_FUNCTION_FAILED;
  char name[40];
  std::snprintf(name, sizeof name, "%s%08x_%012llx_%02x%02x", k_temp_prefix,
                static_cast<unsigned int>(me.pid),
                static_cast<unsigned long long>(me.start & 0xFFFFFFFFFFFFull), r[0], r[1]);
  *out = name;
  return CKR_OK;
}

CK_RV pkcs11_object_store::delete_temporary_container(const std::string& name) {
  HAPPLICATION a = nullptr;
  if (CK_RV rv = app(&a)) return rv;
  for (auto it = containers_.begin(); it != containers_.end(); ++it) {
    if ((*it)->name != name) continue;
    if ((*it)->handle != nullptr) (void)SKF_CloseContainer((*it)->handle);
    containers_.erase(it);
    break;
  }
  std::string n = name;
  return SKF_DeleteContainer(a, &n[0]);
}

void pkcs11_object_store::sweep_temporary_containers() {
  for (size_t i = 0; i < containers_.size();) {
    owner o;
    const std::string name = containers_[i]->name;
    if (!parse_owner(name, &o) || is_own_temporary_container(name)) {
      ++i;
      continue;
    }
    const uint64_t start = process_start_ticks(o.pid) & 0xFFFFFFFFFFFFull;
    if (start != 0 && start == o.start) {
      ++i;  // its owner still runs
      continue;
    }
    // A refusal (no user logged in yet) leaves it for a later load.
    if (delete_temporary_container(name) != CKR_OK) {
      if (i < containers_.size() && containers_[i]->name == name) ++i;
    }
  }
}

void pkcs11_object_store::drop_session_key_containers(CK_SESSION_HANDLE session) {
  std::vector<std::string> names;
  for (const auto& o : objects_.objects()) {
    if (o->is_token_object() || o->session() != session || o->get_class() != CKO_PRIVATE_KEY)
      continue;
    const std::string n = o->get_container_name();
    if (is_own_temporary_container(n)) names.push_back(n);
  }
  for (const std::string& n : names) {
    // A copy made in another session keeps the container.
    bool shared = false;
    for (const auto& o : objects_.objects())
      if (o->session() != session && o->get_class() == CKO_PRIVATE_KEY && o->get_container_name() == n)
        shared = true;
    if (!shared) (void)delete_temporary_container(n);
  }
}

void pkcs11_object_store::drop_all_session_key_containers() {
  std::vector<std::string> names;
  for (const auto& o : objects_.objects())
    if (!o->is_token_object() && is_own_temporary_container(o->get_container_name()))
      names.push_back(o->get_container_name());
  for (const auto& c : containers_)
    if (is_own_temporary_container(c->name)) names.push_back(c->name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& n : names) (void)delete_temporary_container(n);
  objects_.remove_if([](const pkcs11_object& o) {
    return !o.is_token_object() && is_own_temporary_container(o.get_container_name());
  });
}

}  // namespace p11
}  // namespace rx

/*
 * Chooses the virtual token service directory for a process and checks that it is private and
 * answering. vtoken_service_dir prefers RX7100_VTOKEN; otherwise it builds the default path with
 * vtoken_default_dir and keeps it only when vtoken_dir_usable passes, which needs
 * vtoken_dir_private first and then a real connection.
 */
#include "transport/vtoken_default.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace rx {
namespace plat {

namespace {
constexpr char k_env[] = "RX7100_VTOKEN";
constexpr char k_subdir[] = "rx7100-vtoken";
constexpr char k_socket[] = "vtoken.sock";
}  // namespace

std::string vtoken_default_dir(const char* xdg_runtime_dir, uid_t uid) {
  if (xdg_runtime_dir && xdg_runtime_dir[0] == '/') {
    std::string dir = xdg_runtime_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Trailing slashes are trimmed first, so "/run/user/1000/" and "/run/user/1000" give the same
    // path, and a bare "/" gives "/rx7100-vtoken" with no doubled slash.
    if (dir != "/") dir += '/';
    return dir + k_subdir;
  }
  // For example, uid 1000 gives /tmp/rx7100-vtoken-1000.
  return std::string("/tmp/") + k_subdir + "-" + std::to_string(uid);
}

bool vtoken_dir_private(const std::string& dir, uid_t uid) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link in place of the directory fails.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return false;
  const std::string path = dir + "/" + k_socket;
  // A missing socket still passes, but any other lstat error fails.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISSOCK(st.st_mode) && st.st_uid == uid;
}

bool vtoken_dir_usable(const std::string& dir, uid_t uid) {
  struct stat st {};
  if (!vtoken_dir_private(dir, uid)) return false;
  const std::string path = dir + "/" + k_socket;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the NUL copied below.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A socket left behind by a service that died refuses the connection.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string vtoken_service_dir() {
  if (const char* dir = ::secure_getenv(k_env)) return dir;
  // The runtime directory only counts for an ordinary (not set-id) process.
  const std::string dir = vtoken_default_dir(::secure_getenv("XDG_RUNTIME_DIR"), ::geteuid());
  return vtoken_dir_usable(dir, ::geteuid()) ? dir : std::string();
}

}  // namespace plat
}  // namespace rx

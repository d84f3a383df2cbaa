// Where a program finds the rx7100-vtoken service without being told.
//
// RX7100_VTOKEN=DIR names the service directory explicitly (an empty value
// means "real tokens only"). Without it, an installed library on a machine
// without hardware still reaches a virtual token that the user started with
// `rx7100-vtoken serve` and no --dir: the service's default directory is
// $XDG_RUNTIME_DIR/rx7100-vtoken, or /tmp/rx7100-vtoken-UID when
// XDG_RUNTIME_DIR is not set to an absolute path. The library uses that
// directory only while a service of the same user answers on its socket;
// otherwise it talks to the USB bus as usual.
#pragma once

#include <string>

#include <sys/types.h>

namespace rx {
namespace plat {

// The default service directory for `uid`, from `xdg_runtime_dir` (may be
// null).
std::string vtoken_default_dir(const char* xdg_runtime_dir, uid_t uid);

// True when `dir` is a real directory (not a symbolic link) owned by `uid`,
// with no access for group or others, and a process accepts connections on
// its socket "vtoken.sock" (itself a socket owned by `uid`).
bool vtoken_dir_usable(const std::string& dir, uid_t uid);

// True when `dir` is a real directory (not a symbolic link) owned by `uid`
// with no access for group or others, and its "vtoken.sock", when there,
// is a socket owned by `uid`. The client checks it before every connection,
// so a directory named by RX7100_VTOKEN never leads into another user's
// (or a world-writable) place, whenever it appears.
bool vtoken_dir_private(const std::string& dir, uid_t uid);

// The service directory this process uses: RX7100_VTOKEN (read with
// secure_getenv, so ignored in set-id programs) when set (empty when it is
// set but empty), else the default directory when it is usable, else empty
// (real tokens).
std::string vtoken_service_dir();

}  // namespace plat
}  // namespace rx

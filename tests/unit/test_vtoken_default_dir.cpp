// Where the library looks for the rx7100-vtoken service when RX7100_VTOKEN is
// not set: the default directory's name, and the checks a directory must
// pass before the library trusts the socket in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include "transport/vtoken_client_backend.h"
#include "transport/vtoken_default.h"

namespace {

using rx::plat::vtoken_default_dir;
using rx::plat::vtoken_dir_usable;

TEST(VtokenDefaultDir, NameFromTheRuntimeDirectoryOrTmp) {
  struct row {
    const char* runtime;
    uid_t uid;
    const char* want;
  } rows[] = {
      {"/run/user/1000", 1000, "/run/user/1000/rx7100-vtoken"},
      {"/run/user/1000///", 1000, "/run/user/1000/rx7100-vtoken"},
      {"/", 0, "/rx7100-vtoken"},
      {nullptr, 1000, "/tmp/rx7100-vtoken-1000"},
      {"", 0, "/tmp/rx7100-vtoken-0"},
      {"run/user/5", 5, "/tmp/rx7100-vtoken-5"},  // not absolute: ignored
  };
  for (const row& r : rows) {
    EXPECT_EQ(r.want, vtoken_default_dir(r.runtime, r.uid)) << (r.runtime ? r.runtime : "(null)");
  }
}

// A directory laid out as the service lays it out, with a listening socket
// the test can close to leave a stale one behind.
class UsableDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rx-vtdefault-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    root_ = tmpl;
    dir_ = root_ + "/svc";
    ASSERT_EQ(0, ::mkdir(dir_.c_str(), 0700));
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
    (void)!std::system(("rm -rf '" + root_ + "'").c_str());
  }
  void listen_in(const std::string& dir) {
    const std::string path = dir + "/vtoken.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    path.copy(addr.sun_path, path.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    ASSERT_EQ(0, ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(listener_, 4));
  }

  std::string root_, dir_;
  int listener_ = -1;
};

TEST_F(UsableDir, AServiceOfTheSameUserIsUsed) {
  listen_in(dir_);
  EXPECT_TRUE(vtoken_dir_usable(dir_, ::geteuid()));
}

TEST_F(UsableDir, DirectoriesTheLibraryMustNotTrust) {
  // No directory, no socket.
  EXPECT_FALSE(vtoken_dir_usable(root_ + "/missing", ::geteuid()));
  EXPECT_FALSE(vtoken_dir_usable(dir_, ::geteuid()));

  listen_in(dir_);
  // Another user's directory.
  EXPECT_FALSE(vtoken_dir_usable(dir_, ::geteuid() + 1));
  // Open to the group or to others.
  for (mode_t mode : {0750, 0705, 0770, 0777}) {
    ASSERT_EQ(0, ::chmod(dir_.c_str(), mode));
    EXPECT_FALSE(vtoken_dir_usable(dir_, ::geteuid())) << std::oct << mode;
  }
  ASSERT_EQ(0, ::chmod(dir_.c_str(), 0700));
  // A symbolic link to a good directory (someone else may own the link's
  // place, e.g. in /tmp).
  const std::string link = root_ + "/link";
  ASSERT_EQ(0, ::symlink(dir_.c_str(), link.c_str()));
  EXPECT_FALSE(vtoken_dir_usable(link, ::geteuid()));
  EXPECT_TRUE(vtoken_dir_usable(dir_, ::geteuid()));
}

TEST_F(UsableDir, SocketLeftByADeadServiceIsNotUsed) {
  listen_in(dir_);
  ::close(listener_);
  listener_ = -1;
  struct stat st {};
  ASSERT_EQ(0, ::lstat((dir_ + "/vtoken.sock").c_str(), &st));  // still there
  EXPECT_FALSE(vtoken_dir_usable(dir_, ::geteuid()));
}

TEST_F(UsableDir, ARegularFileNamedLikeTheSocketIsNotUsed) {
  const std::string path = dir_ + "/vtoken.sock";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fclose(f);
  EXPECT_FALSE(vtoken_dir_usable(dir_, ::geteuid()));
}

// A directory named explicitly (RX7100_VTOKEN) gets the same owner and mode
// checks before every connection: the client never even connects to a
// socket in another user's, a shared or a linked directory.
TEST_F(UsableDir, ExplicitDirectoryIsCheckedBeforeEveryConnection) {
  listen_in(dir_);
  const std::string link = root_ + "/link";
  ASSERT_EQ(0, ::symlink(dir_.c_str(), link.c_str()));
  struct row {
    const char* what;
    mode_t mode;
    bool other_owner;
    bool via_link;
    bool connects;
  } rows[] = {
      {"private directory", 0700, false, false, true},
      {"world-writable", 0777, false, false, false},
      {"sticky world-writable", 01777, false, false, false},
      {"readable by others", 0755, false, false, false},
      {"another user's", 0700, true, false, false},
      {"through a symbolic link", 0700, false, true, false},
  };
  for (const row& r : rows) {
    if (r.other_owner && ::geteuid() != 0) continue;  // needs root to give it away
    ASSERT_EQ(0, ::chmod(dir_.c_str(), r.mode));
    ASSERT_EQ(0, ::chown(dir_.c_str(), r.other_owner ? 65534 : ::geteuid(), static_cast<gid_t>(-1)));
    {
      rx::plat::vtoken_client_backend client(r.via_link ? link : dir_);
      client.set_deadline_margin_ms(20);  // the listener never answers HELLO
      EXPECT_EQ(0u, client.client_id()) << r.what;
    }
    pollfd p{listener_, POLLIN, 0};
    const bool attempted = ::poll(&p, 1, 0) == 1;
    EXPECT_EQ(r.connects, attempted) << r.what;
    if (attempted) {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  ASSERT_EQ(0, ::chown(dir_.c_str(), ::geteuid(), static_cast<gid_t>(-1)));
  ASSERT_EQ(0, ::chmod(dir_.c_str(), 0700));
}

TEST(VtokenServiceDir, EnvironmentIsReadOnlyOutsideSetIdPrograms) {
  // secure_getenv answers like getenv in an ordinary process.
  ::setenv("RX7100_VTOKEN", "/some/dir", 1);
  EXPECT_EQ("/some/dir", rx::plat::vtoken_service_dir());
  ::setenv("RX7100_VTOKEN", "", 1);
  EXPECT_EQ("", rx::plat::vtoken_service_dir());
  ::unsetenv("RX7100_VTOKEN");
}

}  // namespace

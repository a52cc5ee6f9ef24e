// The private files of the login layer: the private directory, the storage key and the
// credentials file of a process group (written, loaded, refused and removed).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "connpair.h"
#include "ipctest.h"
#include "login/login_internal.h"
#include "qschild.h"

namespace {

namespace login = qs::ipc::login;
using qstest::OutputCapture;

class LoginStoreTest : public qstest::IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    // The socket directory outlives the test that fixed it: each test starts without private files.
    std::filesystem::remove_all(private_dir());
    login::login_data().clear();
  }
  void TearDown() override {
    login::login_data().clear();
    std::filesystem::remove_all(private_dir());
    IpcTest::TearDown();
  }
  std::string private_dir() const { return std::string(TutGetSocketDir()) + "/user-" + std::to_string(geteuid()); }
  static void set_login(const char *user, const char *passwd, const char *role = nullptr, T_IPC_MSG data = nullptr) {
    auto &d = login::login_data();
    d.clear();
    if (user != nullptr) d.user = user, d.has_user = true;
    if (passwd != nullptr) d.passwd = passwd, d.has_passwd = true;
    if (role != nullptr) d.role = role, d.has_role = true;
    d.user_data = data;
  }
  struct Loaded {
    bool ok = false;
    std::string user, passwd, role;
    T_INT4 data_number = -1;
  };
  static Loaded load() {
    Loaded out;
    T_STR u = nullptr, p = nullptr, r = nullptr;
    T_IPC_MSG m = nullptr;
    out.ok = ovMsgFileLoadCredentials(&u, &p, &r, &m) != 0;
    if (u != nullptr) out.user = u, T_FREE(u, "user");
    if (p != nullptr) out.passwd = p, T_FREE(p, "password");
    if (r != nullptr) out.role = r, T_FREE(r, "role");
    if (m != nullptr) out.data_number = qstest::msg_number(m), TipcMsgDestroy(m);
    return out;
  }
  // Writes a file of messages as the credentials file would be, each sealed when asked.
  static bool write_file(const std::string &path, const std::vector<T_IPC_MSG> &msgs, bool sealed) {
    int fd = qs::create_private_file(path.c_str());
    if (fd < 0) return false;
    login::PrivateMsgFile file;
    bool ok = file.attach(fdopen(fd, "w"), T_IPC_MSG_FILE_CREATE_WRITE_BINARY);
    for (T_IPC_MSG m : msgs) {
      ok = ok && (sealed ? ovMsgFileWriteEncrypted(file.get(), m) : TipcMsgFileWrite(file.get(), m));
      TipcMsgDestroy(m);
    }
    return file.close() && ok;
  }
  static T_IPC_MSG request(std::initializer_list<std::function<bool(T_IPC_MSG)>> fields) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_LOGIN_REQUEST));
    for (auto &f : fields) f(m);
    return m;
  }
};

mode_t mode_of(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Waits until the storage key's file is old enough for its key to be kept in memory (a change
// to it would show in its stamps), and reads it once so that it is; false when that did not
// come within the deadline.
bool key_is_kept(const std::string &file) {
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!login::later_changes_show(file, st)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  std::vector<uint8_t> key;
  return login::storage_key(&key);
}

TEST_F(LoginStoreTest, NoSecretIsKeptInAPrivateDirectoryOthersCanReach) {
  std::string dir;
  ASSERT_TRUE(qs::private_socket_dir(&dir));
  EXPECT_EQ(dir, private_dir());
  EXPECT_EQ(mode_of(dir) & 07777, 0700u);
  EXPECT_TRUE(S_ISDIR(mode_of(dir)));

  struct Case {
    const char *what;
    std::function<void(const std::string &)> spoil;
    const char *why;
  };
  const std::vector<Case> cases = {
      {"group bits", [](const std::string &d) { chmod(d.c_str(), 0750); }, "is not usable"},
      {"a symbolic link",
       [this](const std::string &d) {
         std::filesystem::remove_all(d);
         std::filesystem::create_directory(path("elsewhere"));
         chmod(path("elsewhere").c_str(), 0700);
         symlink(path("elsewhere").c_str(), d.c_str());
       },
       "is not usable"},
      {"a file", [](const std::string &d) { std::filesystem::remove_all(d); std::ofstream(d) << "x"; },
       "is not usable"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(path("elsewhere"));
    ASSERT_TRUE(qs::private_socket_dir(&dir));
    c.spoil(dir);
    EXPECT_FALSE(qs::private_socket_dir(&dir));
    OutputCapture out;
    std::vector<uint8_t> key;
    EXPECT_FALSE(login::storage_key(&key));
    EXPECT_NE(out.text().find(c.why), std::string::npos) << out.text();
    EXPECT_TRUE(key.empty());
    std::filesystem::remove(dir);
  }
}

TEST_F(LoginStoreTest, StorageKeyIsMadeOnceAndOnlyAPrivateFileOfItsLengthIsUsed) {
  std::vector<uint8_t> first, again;
  ASSERT_TRUE(login::storage_key(&first));
  ASSERT_EQ(first.size(), 32u);
  const std::string file = private_dir() + "/storage.key";
  EXPECT_EQ(mode_of(file) & 07777, 0600u);
  ASSERT_TRUE(login::storage_key(&again));
  EXPECT_EQ(first, again);
  EXPECT_NE(first, std::vector<uint8_t>(32, 0));

  struct Case {
    const char *what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"group-readable", [&] { chmod(file.c_str(), 0640); }},
      {"short", [&] { truncate(file.c_str(), 31); }},
      {"a symbolic link",
       [&] {
         std::filesystem::rename(file, private_dir() + "/real.key");
         symlink((private_dir() + "/real.key").c_str(), file.c_str());
       }},
      {"another owner",
       [&] {
         if (geteuid() == 0) chown(file.c_str(), 4321, 4321);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another owner" && geteuid() != 0) continue;
    std::filesystem::remove(file);
    std::filesystem::remove(private_dir() + "/real.key");
    ASSERT_TRUE(login::storage_key(&first));
    // Spoiled while the key is kept in memory: the checks still see it.
    ASSERT_TRUE(key_is_kept(file));
    c.spoil();
    OutputCapture out;
    std::vector<uint8_t> key;
    EXPECT_FALSE(login::storage_key(&key));
    EXPECT_TRUE(key.empty());
    EXPECT_NE(out.text().find("is not used"), std::string::npos) << out.text();
    EXPECT_TRUE(exists(file));  // never replaced behind the user's back
  }
}

// The key kept in memory follows its file: another key put in its place (a new file renamed
// over it, or removed and made anew, which may reuse its inode) or rewritten in place with its
// old modification time put back is read anew, not taken from memory.
TEST_F(LoginStoreTest, AKeptStorageKeyFollowsItsFile) {
  const std::string file = private_dir() + "/storage.key";
  auto write_key = [](const std::string &path, const std::vector<uint8_t> &bytes) {
    const int fd = qs::create_private_file(path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  };
  struct Case {
    const char *what;
    std::function<void(const std::vector<uint8_t> &)> replace;
  };
  const std::vector<Case> cases = {
      {"renamed over it",
       [&](const std::vector<uint8_t> &k) {
         write_key(file + ".new", k);
         std::filesystem::rename(file + ".new", file);
       }},
      {"removed and made anew",
       [&](const std::vector<uint8_t> &k) {
         std::filesystem::remove(file);
         write_key(file, k);
       }},
      {"rewritten in place, its time put back",
       [&](const std::vector<uint8_t> &k) {
         struct stat st {};
         ASSERT_EQ(lstat(file.c_str(), &st), 0);
         const int fd = open(file.c_str(), O_WRONLY | O_NOFOLLOW);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, k.data(), k.size(), 0), static_cast<ssize_t>(k.size()));
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         futimens(fd, times);
         close(fd);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    std::vector<uint8_t> kept, other, now;
    ASSERT_TRUE(login::storage_key(&kept));
    ASSERT_TRUE(key_is_kept(file));
    ASSERT_TRUE(login::storage_key(&now));
    EXPECT_EQ(now, kept);
    for (uint8_t b : kept) other.push_back(static_cast<uint8_t>(b ^ 0x5a));
    c.replace(other);
    ASSERT_TRUE(login::storage_key(&now));
    EXPECT_EQ(now, other);
  }
}

TEST_F(LoginStoreTest, CredentialsAreWrittenOnceForTheGroupSealedAndReadBack) {
  set_login("alice", "secret pw", "admin", qstest::test_msg(77));
  ASSERT_TRUE(ovMsgFileSaveCredentials(T_FALSE));
  const char *name = TovIdentityGetFileName();
  ASSERT_NE(name, nullptr);
  const std::string file = name;
  char user[T_STRING_SIZE];
  TutGetUserName(user);
  EXPECT_EQ(file, private_dir() + "/" + user + std::to_string(getpgrp()) + ".brk");
  EXPECT_EQ(mode_of(file) & 07777, 0600u);
  // Nothing of the password is readable in the file.
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("secret pw"), std::string::npos);
  EXPECT_EQ(bytes.find("alice"), std::string::npos);

  Loaded got = load();
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.user, "alice");
  EXPECT_EQ(got.passwd, "secret pw");
  EXPECT_EQ(got.role, "admin");
  EXPECT_EQ(got.data_number, 77);
  T_INT4 pid = 0;
  ASSERT_TRUE(ovMsgFileGetPid(&pid));
  EXPECT_EQ(pid, getpid());

  // Another login of the group leaves the first file in place; an overwrite replaces it.
  set_login("bob", "other");
  ASSERT_TRUE(ovMsgFileSaveCredentials(T_FALSE));
  EXPECT_EQ(load().user, "alice");
  ASSERT_TRUE(ovMsgFileSaveCredentials(T_TRUE));
  got = load();
  EXPECT_EQ(got.user, "bob");
  EXPECT_EQ(got.role, "");
  EXPECT_EQ(got.data_number, -1);
  EXPECT_EQ(mode_of(file) & 07777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(private_dir()), std::filesystem::directory_iterator()),
            2);  // the key and the file, no leftover of the overwrite
}

// A login makes its file ready while it waits for the broker: the file appears only when the
// login is saved, a login that is not saved leaves nothing behind, and a file another process
// of the group wrote meanwhile stays.
TEST_F(LoginStoreTest, ALoginsFileAppearsOnlyOnSaveAndNeverReplacesTheGroupsFile) {
  const std::string file = TovIdentityGetFileName();
  auto entries = [this] {
    return std::distance(std::filesystem::directory_iterator(private_dir()), std::filesystem::directory_iterator());
  };
  set_login("alice", "pw a");
  {
    login::CredentialsDraft draft;
    draft.prepare();
    EXPECT_FALSE(exists(file));
    draft.save();
  }
  EXPECT_EQ(load().user, "alice");
  EXPECT_EQ(mode_of(file) & 07777, 0600u);
  EXPECT_EQ(entries(), 2);  // the key and the file
  // The logoff knows the file as its own.
  EXPECT_TRUE(ovMsgFileDestroyCredentials(T_FALSE));
  EXPECT_FALSE(exists(file));

  // A refused login: nothing but the key.
  { login::CredentialsDraft().prepare(); }
  EXPECT_EQ(entries(), 1);

  // Another process of the group saves its file while this login waits.
  {
    login::CredentialsDraft draft;
    draft.prepare();
    qstest::ChildRun run = qstest::run_in_child([] {
      set_login("carol", "pw c");
      return ovMsgFileSaveCredentials(T_FALSE) ? 0 : 1;
    });
    ASSERT_TRUE(run.exited && run.code == 0) << run.out;
    OutputCapture out;
    draft.save();
    EXPECT_EQ(out.text(), "");
  }
  EXPECT_EQ(load().user, "carol");
  EXPECT_EQ(entries(), 2);
  // Not this process's file: a logoff leaves it.
  EXPECT_TRUE(ovMsgFileDestroyCredentials(T_FALSE));
  EXPECT_TRUE(exists(file));
}

TEST_F(LoginStoreTest, OnlyTheWriterRemovesTheFileUnlessForced) {
  // A file written by another process of the group.
  qstest::ChildRun run = qstest::run_in_child([] {
    set_login("carol", "pw");
    return ovMsgFileSaveCredentials(T_FALSE) ? 0 : 1;
  });
  ASSERT_TRUE(run.exited && run.code == 0) << run.out;
  const std::string file = TovIdentityGetFileName();
  T_INT4 pid = 0;
  ASSERT_TRUE(ovMsgFileGetPid(&pid));
  EXPECT_NE(pid, getpid());
  EXPECT_TRUE(ovMsgFileDestroyCredentials(T_FALSE));
  EXPECT_TRUE(exists(file));
  EXPECT_TRUE(ovMsgFileDestroyCredentials(T_TRUE));
  EXPECT_FALSE(exists(file));
  // Without a file the writer cannot be read.
  EXPECT_FALSE(ovMsgFileDestroyCredentials(T_FALSE));
}

TEST_F(LoginStoreTest, TagsAreReadInAnyOrderUpToTheFirstThatCannotBeRead) {
  const std::string file = TovIdentityGetFileName();
  auto i4 = [](T_INT4 v) { return [v](T_IPC_MSG m) { return TipcMsgAppendInt4(m, v) != 0; }; };
  auto str = [](const char *s) { return [s](T_IPC_MSG m) { return TipcMsgAppendStr(m, s) != 0; }; };
  struct Case {
    const char *what;
    T_IPC_MSG msg;
    bool ok;
    const char *user;
    const char *passwd;
  };
  const std::vector<Case> cases = {
      {"user and data only",
       request({i4(1), i4(99), i4(2), str("dave"),
                [](T_IPC_MSG m) {
                  T_IPC_MSG d = qstest::test_msg(5);
                  bool ok = TipcMsgAppendInt4(m, 4) && TipcMsgAppendMsg(m, d);
                  TipcMsgDestroy(d);
                  return ok;
                }}),
       true, "dave", ""},
      {"password first, later value wins", request({i4(1), i4(99), i4(1), str("p1"), i4(2), str("u"), i4(1), str("p2")}),
       true, "u", "p2"},
      {"unknown tag ends the list at its value", request({i4(1), i4(99), i4(2), str("eve"), i4(9), str("x"), i4(1), str("p")}),
       true, "eve", ""},
      {"neither user nor password", request({i4(1), i4(99), i4(3), str("role")}), false, "", ""},
      {"a value of the wrong type", request({i4(1), i4(99), i4(2), i4(5)}), false, "", ""},
      {"no writer field", request({i4(1)}), false, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    ASSERT_TRUE(write_file(file, {c.msg}, true));
    Loaded got = load();
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.passwd, c.passwd);
    EXPECT_EQ(exists(file), c.ok);  // a file that does not load is removed
  }
}

TEST_F(LoginStoreTest, RefusedFilesAreNeverReadAndAreRemoved) {
  const std::string file = TovIdentityGetFileName();
  const std::string target = path("target.brk");
  struct Case {
    const char *what;
    std::function<void()> make;
    bool root_only;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [&] {
         set_login("mallory", "pw");
         ASSERT_TRUE(ovMsgFileSaveCredentials(T_FALSE));
         std::filesystem::rename(file, target);
         symlink(target.c_str(), file.c_str());
       },
       false},
      {"other owner",
       [&] {
         set_login("mallory", "pw");
         ASSERT_TRUE(ovMsgFileSaveCredentials(T_FALSE));
         chown(file.c_str(), 4321, 4321);
       },
       true},
      {"group-readable",
       [&] {
         set_login("mallory", "pw");
         ASSERT_TRUE(ovMsgFileSaveCredentials(T_FALSE));
         chmod(file.c_str(), 0640);
       },
       false},
      {"unsealed",
       [&] {
         set_login("mallory", "pw");
         ASSERT_TRUE(write_file(file, {login::build_login_request(login::login_data(), true)}, false));
       },
       false},
      {"other storage key",
       [&] {
         set_login("mallory", "pw");
         ASSERT_TRUE(ovMsgFileSaveCredentials(T_FALSE));
         std::filesystem::remove(private_dir() + "/storage.key");
       },
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root_only && geteuid() != 0) continue;
    std::filesystem::remove(file);
    std::filesystem::remove(target);
    c.make();
    OutputCapture out;
    Loaded got = load();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.user, "");
    EXPECT_EQ(got.passwd, "");
    EXPECT_FALSE(exists(file));
    if (std::string(c.what) == "symbolic link") {
      EXPECT_TRUE(exists(target));  // the link went, not what it named
    }
  }
}

TEST_F(LoginStoreTest, NamesOverTheBoundsOrLeavingTheDirectoryAreRefusedNotCut) {
  set_login("frank", "pw");
  const std::string fits(51, 'u');
  struct Case {
    std::string user;
    bool ok;
  };
  const std::vector<Case> cases = {{fits, true}, {fits + "x", false}, {"../escape", false}, {"..", false}, {"a/b", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.user);
    setenv("QS_FORCE_USER_NAME", c.user.c_str(), 1);
    const char *name = TovIdentityGetFileName();
    EXPECT_EQ(name != nullptr, c.ok);
    OutputCapture out;
    EXPECT_EQ(ovMsgFileSaveCredentials(T_FALSE) != 0, c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(name), private_dir() + "/" + c.user + std::to_string(getpgrp()) + ".brk");
    } else {
      EXPECT_NE(out.text().find("not written"), std::string::npos);
    }
  }
  unsetenv("QS_FORCE_USER_NAME");
  for (const auto &entry : std::filesystem::directory_iterator(TutGetSocketDir())) {
    EXPECT_EQ(entry.path().filename().string().find("escape"), std::string::npos);
  }
}

TEST_F(LoginStoreTest, AFailedSaveIsReported) {
  set_login("gina", "pw");
  // The private directory cannot be used: the save says so.
  std::string dir;
  ASSERT_TRUE(qs::private_socket_dir(&dir));
  chmod(dir.c_str(), 0755);
  OutputCapture out;
  EXPECT_FALSE(ovMsgFileSaveCredentials(T_FALSE));
  EXPECT_NE(out.text().find("not written"), std::string::npos) << out.text();
}

}  // namespace

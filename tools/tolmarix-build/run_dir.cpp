// Safe use of a possibly shared output directory. The directory and every
// directory above it must be safe from renames by other users (checked once,
// before the build); below it, the driver works only through descriptors and
// creates names no one can predict.
#include "run_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <istream>
#include <map>
#include <sstream>
#include <vector>

#include "paths.h"
#include "run_files.h"

namespace tbuild {

namespace {

constexpr const char* k_state_dir = ".tolmarix";
constexpr const char* k_lock_file = "lock";
constexpr int k_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string errno_text() { return std::strerror(errno); }

std::string mode_text(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// The colon-separated fields of each line of a system file.
std::vector<std::vector<std::string>> fields_of(const char* file) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, ':');) f.push_back(part);
    out.push_back(std::move(f));
  }
  return out;
}

// A user other than this one and root belongs to group gid: as a member
// listed in /etc/group, or by the primary group in /etc/passwd. Read from the
// files themselves (the driver is linked statically, where the C library's
// user database may not load); a group the file does not know, or a member
// it does not name, counts as another user.
bool group_has_others(gid_t gid) {
  std::map<std::string, uid_t> uid_of;
  bool others = false;
  auto other = [](uid_t u) { return u != geteuid() && u != 0; };
  for (const auto& f : fields_of("/etc/passwd"))
    if (f.size() >= 4) {
      uid_t uid = static_cast<uid_t>(std::strtoul(f[2].c_str(), nullptr, 10));
      uid_of[f[0]] = uid;
      others |= static_cast<gid_t>(std::strtoul(f[3].c_str(), nullptr, 10)) == gid && other(uid);
    }
  bool known = false;
  for (const auto& f : fields_of("/etc/group")) {
    if (f.size() < 3 || static_cast<gid_t>(std::strtoul(f[2].c_str(), nullptr, 10)) != gid) continue;
    known = true;
    std::istringstream members(f.size() > 3 ? f[3] : "");
    for (std::string m; std::getline(members, m, ',');) {
      auto u = uid_of.find(m);
      others |= !m.empty() && (u == uid_of.end() || other(u->second));
    }
  }
  return others || !known;
}

// Writing by group gid is writing by others unless the group is this user's
// own or root's with no other member.
bool group_is_others(gid_t gid) { return (gid != getegid() && gid != 0) || group_has_others(gid); }

// The access ACL of path as (tag, permissions, id); empty without one.
struct acl_entry {
  std::uint16_t tag, perm;
  std::uint32_t id;
};
std::vector<acl_entry> access_acl(const std::string& path) {
  std::vector<acl_entry> out;
  ssize_t size = lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
  if (size <= 0) return out;  // none, or a file system without ACLs
  std::vector<unsigned char> raw(static_cast<std::size_t>(size));
  size = lgetxattr(path.c_str(), "system.posix_acl_access", raw.data(), raw.size());
  // The kernel's form: a 4-byte version (2), then 8 bytes an entry, little-endian.
  if (size < 4) return out;
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
    acl_entry e{};
    std::memcpy(&e.tag, &raw[at], 2);
    std::memcpy(&e.perm, &raw[at + 2], 2);
    std::memcpy(&e.id, &raw[at + 4], 4);
    out.push_back(e);
  }
  return out;
}

constexpr std::uint16_t k_acl_user = 0x02, k_acl_group_obj = 0x04, k_acl_group = 0x08, k_acl_mask = 0x10;
constexpr std::uint16_t k_acl_write = 0x02;

// Another user could rename or replace entries of a directory like this one.
std::string unsafe_because(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & S_ISVTX) != 0) return {};  // others may not rename what is ours
  if ((st.st_mode & S_IWOTH) != 0)
    return "is writable by all users (mode " + mode_text(st.st_mode) + ") without the sticky bit";
  std::vector<acl_entry> acl = access_acl(path);
  // With an ACL the mode's group bits are its mask; the owning group has an entry of its own.
  bool group_writes = (st.st_mode & S_IWGRP) != 0;
  std::uint16_t mask = 07;
  for (const auto& e : acl)
    if (e.tag == k_acl_mask) mask = e.perm;
  for (const auto& e : acl) {
    bool writes = (e.perm & mask & k_acl_write) != 0;
    if (e.tag == k_acl_group_obj) group_writes = writes;
    if (writes && e.tag == k_acl_user && e.id != geteuid() && e.id != 0)
      return "lets user " + std::to_string(e.id) + " write through its ACL, without the sticky bit";
    if (writes && e.tag == k_acl_group && group_is_others(e.id))
      return "lets group " + std::to_string(e.id) + " write through its ACL, without the sticky bit";
  }
  if (group_writes && group_is_others(st.st_gid))
    return "is writable by its group (gid " + std::to_string(st.st_gid) + ", mode " + mode_text(st.st_mode) +
           "), which has other members, without the sticky bit";
  return {};
}

// Each directory from / down to path, which exists and has no symbolic links;
// wanted is the output directory asked for (path or a directory below it).
void check_not_shared(const std::string& path, const std::string& wanted) {
  std::string prefix = "/";
  std::size_t i = 1;
  for (;;) {
    struct stat st;
    if (lstat(prefix.c_str(), &st) != 0) throw failure{"cannot inspect " + prefix + ": " + errno_text()};
    if (std::string why = unsafe_because(prefix, st); !why.empty()) {
      std::string text = "refusing the output directory " + wanted + ": ";
      if (prefix == wanted)
        text += "it";
      else if (prefix == tcommon::dir_name(wanted))
        text += "its parent directory " + prefix;
      else
        text += prefix + ", a directory above it,";
      text.append(" ").append(why);
      text +=
          ", so another user could replace what tolmarix-build writes there; "
          "choose an --output directory that only you can change";
      throw failure{text};
    }
    if (i >= path.size()) return;
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    prefix = path.substr(0, j);
    i = j + 1;
  }
}

bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; true when path itself was created.
bool make_dirs(const std::string& p) {
  if (p.empty() || is_dir(p)) return false;
  make_dirs(tcommon::dir_name(p));
  if (mkdir(p.c_str(), 0777) == 0) return true;
  if (errno == EEXIST && is_dir(p)) return false;
  if (errno == EEXIST) throw failure{"cannot create output directory " + p + ": it exists and is not a directory"};
  throw failure{"cannot create output directory " + p + ": " + errno_text()};
}

// A directory of this user that no one else can write, made or found at name in dir.
unique_fd private_dir_at(int dir, const std::string& name, const std::string& shown, bool* created) {
  *created = mkdirat(dir, name.c_str(), 0700) == 0;
  if (!*created && errno != EEXIST) throw failure{"cannot create " + shown + ": " + errno_text()};
  unique_fd fd(openat(dir, name.c_str(), k_dir_flags));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
    throw failure{shown + " must be a directory of this user that no one else can write"};
  if (*created && fchmod(fd.get(), 0700) != 0)  // whatever the umask
    throw failure{"cannot set the mode of " + shown + ": " + errno_text()};
  return fd;
}

// Removes name in dir and everything below it, without following links.
void remove_tree_at(int dir, const std::string& name) {
  unique_fd sub(openat(dir, name.c_str(), k_dir_flags));
  if (sub.get() >= 0) {
    DIR* d = fdopendir(dup(sub.get()));
    std::vector<std::string> names;
    for (dirent* e; d && (e = readdir(d));)
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    if (d) closedir(d);
    for (const auto& n : names)
      if (unlinkat(sub.get(), n.c_str(), 0) != 0 && errno == EISDIR) remove_tree_at(sub.get(), n);
  }
  unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

output_dir open_output(const std::string& path) {
  output_dir out;
  // Checked before anything is created: what is made below such a directory stays behind.
  std::string existing = path;
  for (std::string up; !is_dir(existing) && (up = tcommon::dir_name(existing)) != existing;) existing = up;
  if (std::string seen = tcommon::real_path(existing); !seen.empty()) {
    // The part of path still to be made, below what exists.
    bool below = path.size() > existing.size() && path.compare(0, existing.size(), existing) == 0 &&
                 path[existing.size()] == '/';
    std::string rest = existing == path ? "" : below ? path.substr(existing.size()) : path;
    std::string wanted = tcommon::join_path(seen, rest.substr(std::min(rest.size(), rest.find_first_not_of('/'))));
    check_not_shared(seen, wanted);
  }
  out.created_dir = make_dirs(path);
  out.path = tcommon::real_path(path);
  if (out.path.empty() || !is_dir(out.path)) throw failure{"output directory " + path + " is not a directory"};
  check_not_shared(out.path, out.path);
  out.dir = unique_fd(open(out.path.c_str(), k_dir_flags));
  if (out.dir.get() < 0 || faccessat(out.dir.get(), ".", W_OK, AT_EACCESS) != 0)
    throw failure{"cannot write the output directory " + out.path + ": " + errno_text()};
  out.state = private_dir_at(out.dir.get(), k_state_dir, out.path + "/" + k_state_dir, &out.created_state);
  return out;
}

// The file beside the build log where the library records, best effort, each
// process it ended because the log could not be written. Its room is taken
// now (the size stays 0, so appends land in the reserved blocks): on a full
// disk the library could not get a block for it then. A file system that
// cannot reserve still gets the file.
void reserve_lost_log(int run_fd) {
  unique_fd fd(openat(run_fd, tcommon::lost_log_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() >= 0) (void)fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, off_t{1} << 20);
}

run_dir make_run_dir(const output_dir& out) {
  run_dir run;
  for (int attempt = 0; attempt < 100 && run.name.empty(); ++attempt) {
    std::string name = "run-" + time_stamp() + "-" + random_suffix();
    if (mkdirat(out.state.get(), name.c_str(), 0700) == 0)
      run.name = name;
    else if (errno != EEXIST)
      throw failure{"cannot create a run directory in " + out.path + "/" + k_state_dir + ": " + errno_text()};
  }
  if (run.name.empty()) throw failure{"cannot find a free run directory name"};
  run.path = out.path + "/" + k_state_dir + "/" + run.name;
  run.fd = unique_fd(openat(out.state.get(), run.name.c_str(), k_dir_flags));
  if (run.fd.get() < 0 || fchmod(run.fd.get(), 0700) != 0 || flock(run.fd.get(), LOCK_SH) != 0)
    throw failure{"cannot open " + run.path + ": " + errno_text()};
  for (const char* sub : {tcommon::emit_dir_name, tcommon::temp_dir_name})
    if (mkdirat(run.fd.get(), sub, 0700) != 0 || fchmodat(run.fd.get(), sub, 0700, 0) != 0)
      throw failure{"cannot create " + run.path + "/" + sub + ": " + errno_text()};
  // The log is made here, writable whatever the umask: a log without write
  // permission tells every process of the build that its capture has ended.
  unique_fd log(
      openat(run.fd.get(), tcommon::build_log_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (log.get() < 0 || fchmod(log.get(), 0644) != 0)
    throw failure{"cannot create " + run.path + "/" + tcommon::build_log_name + ": " + errno_text()};
  reserve_lost_log(run.fd.get());
  return run;
}

void abandon(const output_dir& out, const run_dir* run) {
  if (run && !run->name.empty()) remove_tree_at(out.state.get(), run->name);
  if (out.created_state) {
    unlinkat(out.state.get(), k_lock_file, 0);
    unlinkat(out.dir.get(), k_state_dir, AT_REMOVEDIR);
  }
  if (out.created_dir) rmdir(out.path.c_str());
}

namespace {

constexpr const char* k_survivors = "survivors";

// Field 22 of /proc/PID/stat, or empty when the process is gone.
std::string start_time_of(pid_t pid) {
  unique_fd fd(open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  char buf[1024];
  ssize_t n = fd.get() < 0 ? -1 : read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string stat(buf, static_cast<std::size_t>(n));
  std::size_t at = stat.rfind(')');  // the command name may hold blanks
  for (int field = 2; at != std::string::npos && field < 22; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return {};
  return stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

bool has_live_survivor(int run_fd) {
  existing_file f = open_existing(run_fd, k_survivors);
  if (f.kind != existing_file::ours) return false;
  fd_streambuf buf(f.fd.get());
  std::istream in(&buf);
  long pid;
  std::string started;
  while (in >> pid >> started)
    if (start_time_of(static_cast<pid_t>(pid)) == started) return true;
  return false;
}

}  // namespace

void record_survivors(int run_fd, const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t p : pids) {
    std::string started = start_time_of(p);
    if (!started.empty()) text += std::to_string(p) + " " + started + "\n";
  }
  if (text.empty()) return;
  atomic_file f(run_fd, k_survivors);
  f.write(text);
  f.commit();
}

std::size_t prune_runs(const output_dir& out, std::size_t keep) {
  if (keep == 0) return 0;
  std::vector<std::string> runs;
  DIR* d = fdopendir(dup(out.state.get()));
  for (dirent* e; d && (e = readdir(d));)
    if (std::strncmp(e->d_name, "run-", 4) == 0) runs.emplace_back(e->d_name);
  if (d) closedir(d);
  std::sort(runs.begin(), runs.end());  // the names begin with the time
  std::size_t removed = 0;
  for (std::size_t i = 0; i + keep < runs.size(); ++i) {
    unique_fd fd(openat(out.state.get(), runs[i].c_str(), k_dir_flags));
    if (fd.get() < 0 || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a capture still runs there
    if (has_live_survivor(fd.get())) continue;                              // a process of it may still write
    remove_tree_at(out.state.get(), runs[i]);
    ++removed;
  }
  return removed;
}

unique_fd lock_output(const output_dir& out, const std::function<void()>& waiting) {
  unique_fd fd(openat(out.state.get(), k_lock_file, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw failure{"cannot open the lock " + out.path + "/" + k_state_dir + "/lock: " + errno_text()};
  if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno != EWOULDBLOCK) throw failure{"cannot lock " + out.path + ": " + errno_text()};
  waiting();
  while (flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) throw failure{"cannot lock " + out.path + ": " + errno_text()};
  return fd;
}

}  // namespace tbuild

// The run report's file on POSIX: mkstemp beside the named file, rename over it.
#include "../platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace kestrow::report_file {

namespace {

constexpr int MOST_LINKS = 8;
// Short, whatever the report's name: a name near NAME_MAX must still have a temporary.
constexpr char TEMP_NAME[] = ".kestrow-XXXXXX";

int fd = -1;
std::vector<char> temp, target;  // NUL-terminated, ready for the calls a signal handler may make

std::string folder_of(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

bool sticky_for_others(const struct stat &dir) { return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH); }

// The kernel's rule for protected links (fs.protected_symlinks), applied whatever the
// setting: in a sticky folder anyone may write, only a link of our own or of the folder's
// owner is followed.
bool may_follow(const struct stat &link, const struct stat &dir)
{
    return !sticky_for_others(dir) || link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// In a sticky folder a file may be replaced only by its owner, the folder's, or root.
bool may_replace(const struct stat &file, const struct stat &dir)
{
    return !(dir.st_mode & S_ISVTX) || file.st_uid == geteuid() || dir.st_uid == geteuid() || geteuid() == 0;
}

// Follows links at path to the name the report is to take; false, with why, when one may not
// be followed.
bool resolve(std::string &path, std::string &why)
{
    for (int hops = 0;; hops++) {
        struct stat st {
        }, dir{};
        std::string folder = folder_of(path);
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        if (hops == MOST_LINKS) {
            why = std::strerror(ELOOP);
            return false;
        }
        if (stat(folder.empty() ? "." : folder.c_str(), &dir) != 0 || !may_follow(st, dir)) {
            why = "is another user's symbolic link";
            return false;
        }
        std::vector<char> to(PATH_MAX + 1);
        ssize_t n = readlink(path.c_str(), to.data(), PATH_MAX + 1);
        if (n <= 0 || n > PATH_MAX) {
            why = std::strerror(n > PATH_MAX ? ENAMETOOLONG : errno);
            return false;
        }
        std::string next(to.data(), (std::size_t)n);
        path = next[0] == '/' ? next : folder + next;
    }
}

bool check(const std::string &path, const char *data, struct stat &found, bool &exists, std::string &why)
{
    std::string folder = folder_of(path);
    struct stat dir {};
    if (stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(dir.st_mode)) {
        why = std::strerror(ENOTDIR);
        return false;
    }
    if (path.back() == '/') {
        why = "is a folder";
        return false;
    }
    exists = lstat(path.c_str(), &found) == 0;
    if (!exists)
        return true;
    if (!S_ISREG(found.st_mode)) {
        why = S_ISDIR(found.st_mode) ? "is a folder" : "not a regular file";
        return false;
    }
    struct stat in {};
    if (data != nullptr && stat(data, &in) == 0 && in.st_dev == found.st_dev && in.st_ino == found.st_ino) {
        why = "is the data file";
        return false;
    }
    if (!may_replace(found, dir)) {
        why = "belongs to another user";
        return false;
    }
    return true;
}

}  // namespace

bool make(const std::string &named, const char *data, std::string &why)
{
    std::string path = named;
    struct stat found {};
    bool exists = false;
    if (!resolve(path, why) || !check(path, data, found, exists, why))
        return false;
    std::string name = folder_of(path) + TEMP_NAME;
    temp.assign(name.begin(), name.end());
    temp.push_back('\0');
    fd = mkstemp(temp.data());
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The mode the report had; else as a file the program created in the usual way would
    // be (mkstemp's are private).
    mode_t mode = found.st_mode & 07777;
    if (exists) {
        if (fchown(fd, (uid_t)-1, found.st_gid) != 0)
            mode &= ~(mode_t)(S_ISGID | S_ISUID);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    target.assign(path.begin(), path.end());
    target.push_back('\0');
    return true;
}

bool put(const char *text, std::size_t n)
{
    if (fd < 0)
        return false;
    bool ok = n > 0;
    while (ok && n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR)
            continue;
        ok = w > 0;
        if (ok) {
            text += w;
            n -= (std::size_t)w;
        }
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    fd = -1;
    ok = ok && rename(temp.data(), target.data()) == 0;
    if (!ok)
        unlink(temp.data());
    return ok;
}

void drop()
{
    if (fd < 0)
        return;
    close(fd);
    fd = -1;
    unlink(temp.data());
}

}  // namespace kestrow::report_file

// Overlays that keep writes to system directories in the sandbox.
#include "overlay.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox.h"

namespace sandbox {

namespace {

// Newer kernels refuse sysfs and procfs as an overlay's lower layer (the
// mount fails with EINVAL, the kernel's log says "maximum fs stacking depth
// exceeded"). Such a directory is shadowed instead: a tmpfs in its place and
// each of its entries put back by name (directories and files bound, links
// made again), so that everything in it stays visible and what a test adds
// lands in the tmpfs. What differs from an overlay: a test cannot write into
// an entry that was there before (it is the original); the gateway's trees
// (/sys/class/leds, /sys/class/gpio) are not on the machines the tests run
// on, so the tests make them anew.
bool shadowDir(const std::string &path, const std::string &base, std::string &error)
{
    const std::string lower = base + "/lower";
    mkdirs(lower);
    if (mount(path.c_str(), lower.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        error = "bind to " + lower + ": " + std::strerror(errno);
        return false;
    }
    if (mount("sandbox-shadow", path.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        error = "tmpfs: " + std::string(std::strerror(errno));
        return false;
    }
    DIR *dir = opendir(lower.c_str());
    if (dir == nullptr) {
        error = "open " + lower + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string from = lower + "/" + name;
        const std::string to = path + "/" + name;
        struct stat st {};
        if (lstat(from.c_str(), &st) != 0) {
            continue; // gone meanwhile
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            ok = n >= 0 && symlink(std::string(target, static_cast<size_t>(n)).c_str(), to.c_str()) == 0;
        } else {
            const int made = S_ISDIR(st.st_mode) ? mkdir(to.c_str(), 0755)
                                                 : ::close(open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            ok = made == 0 && mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        }
        if (!ok) {
            error = "put back " + to + ": " + std::strerror(errno);
            break;
        }
    }
    closedir(dir);
    return ok;
}

} // namespace

void overlayDir(const std::string &path)
{
    static std::set<std::string> done;
    if (done.count(path) != 0) {
        return;
    }
    const std::string base = scratchDir() + "/overlay-" + std::to_string(done.size());
    mkdirs(base + "/upper");
    mkdirs(base + "/work");
    const std::string options = "lowerdir=" + path + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
    if (mount("overlay", path.c_str(), "overlay", 0, options.c_str()) != 0) {
        const int overlayError = errno;
        std::string error;
        if (overlayError != EINVAL || !shadowDir(path, base, error)) {
            ADD_FAILURE() << "sandbox: overlay on " << path << ": " << std::strerror(overlayError)
                          << (error.empty() ? "" : "; shadowed instead: " + error);
            return;
        }
    }
    done.insert(path);
}

} // namespace sandbox

// End to end: the service's opkg package. packaging/ipk packs what a gateway
// installs (its members in order, its control files, its data, the same
// bytes when packed again); the stand-in opkg of gwsim's boards installs,
// upgrades and removes it as opkg does (under BusyBox, as on the gateway,
// into a firmware image here), and refuses what is no package; and on a
// running board, a package of another version installed over the running
// service leaves exactly one service, the new one, answering, and its log
// within its bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "command.h"
#include "gwsimProcess.h"
#include "processes.h"
#include "sandbox.h"

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string kIpk = std::string(GW_SOURCE_DIR) + "/packaging/ipk";
const std::string kOpkg = std::string(GW_SOURCE_DIR) + "/sim/tools/opkg";
const std::string kInitScript = std::string(GW_SOURCE_DIR) + "/packaging/init.d/gwtestd";

std::string work() { return sandbox::scratchDir() + "/package"; }

// A stand-in binary: the package's contents matter here, not what runs.
std::string binary()
{
    const std::string path = work() + "/bin/gwtestd";
    if (!sandbox::exists(path)) {
        std::string text = "#!/bin/sh\n# not the service\n";
        text.append(3000, 'x');
        sandbox::writeFile(path, text, 0755);
    }
    return path;
}

// This machine's architecture, as opkg names it (uname -m).
std::string machine()
{
    std::string arch = sandbox::runCommand("uname -m").out;
    return arch.substr(0, arch.find('\n'));
}

// Packs the stand-in binary as VERSION for ARCH (default: this machine's)
// into work()/gwtestd_VERSION[_ARCH].ipk.
std::string pack(const std::string &version, const std::string &arch = "", const std::string &extra = "")
{
    const std::string out = work() + "/gwtestd_" + version + (arch.empty() ? "" : "_" + arch) + ".ipk";
    const sandbox::CommandRun run =
        sandbox::runCommand(kIpk + " --binary " + binary() + " --arch " + (arch.empty() ? machine() : arch) +
                            " --version " + version + " --out " + out + " " + extra);
    EXPECT_EQ(run.status, 0) << run.out;
    return out;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

std::string member(const std::string &ipk, const std::string &name, const std::string &file)
{
    return sandbox::runCommand("ar p " + ipk + " " + name + " | tar -xzOf - " + file, sandbox::Stderr::kApart).out;
}

// "mode owner name" of each member of a tar.gz inside the package.
std::vector<std::string> tarListing(const std::string &ipk, const std::string &name)
{
    std::vector<std::string> result;
    for (const std::string &line :
         lines(sandbox::runCommand("ar p " + ipk + " " + name + " | tar -tvzf -", sandbox::Stderr::kApart).out)) {
        std::istringstream words(line);
        std::string mode, owner, size, date, time, path;
        words >> mode >> owner >> size >> date >> time >> path;
        result.push_back(mode + " " + owner + " " + path);
    }
    return result;
}

// --- packaging/ipk --------------------------------------------------------------

class PackageFormat : public sandbox::SandboxTest {};

TEST_F(PackageFormat, MembersControlAndDataAsOpkgReadsThem)
{
    const std::string ipk = pack("0.9.0", "mipsel");
    EXPECT_EQ(lines(sandbox::runCommand("ar t " + ipk).out),
              (std::vector<std::string>{"debian-binary", "control.tar.gz", "data.tar.gz"}));
    EXPECT_EQ(sandbox::runCommand("ar p " + ipk + " debian-binary").out, "2.0\n");

    EXPECT_EQ(tarListing(ipk, "control.tar.gz"),
              (std::vector<std::string>{"drwxr-xr-x 0/0 ./", "-rw-r--r-- 0/0 ./conffiles", "-rw-r--r-- 0/0 ./control",
                                        "-rwxr-xr-x 0/0 ./postinst", "-rwxr-xr-x 0/0 ./prerm"}));
    // Installed-Size: the binary's 3 KiB and the init script's, each
    // rounded up to whole KiB.
    const long initKib = (static_cast<long>(std::filesystem::file_size(kInitScript)) + 1023) / 1024;
    EXPECT_EQ(member(ipk, "control.tar.gz", "./control"),
              "Package: gwtestd\n"
              "Version: 0.9.0\n"
              "Architecture: mipsel\n"
              "Maintainer: gwtest maintainers <maintainers@users.noreply.c-seed-4e79ba5e.example>\n"
              "Section: utils\n"
              "Priority: optional\n"
              "Installed-Size: " +
                  std::to_string(3 + initKib) +
                  "\n"
                  "Description: production-line test service of the gateway\n"
                  " Listens on TCP port 6666 and runs one test of the gateway per request of\n"
                  " the test station. Started at boot by /etc/init.d/gwtestd, which restarts it\n"
                  " when it dies and keeps its log in /tmp bounded.\n");
    EXPECT_EQ(member(ipk, "control.tar.gz", "./conffiles"), "/etc/init.d/gwtestd\n");
    EXPECT_THAT(member(ipk, "control.tar.gz", "./postinst"), ::testing::StartsWith("#!/bin/sh\n"));
    EXPECT_THAT(member(ipk, "control.tar.gz", "./prerm"), ::testing::StartsWith("#!/bin/sh\n"));

    EXPECT_EQ(tarListing(ipk, "data.tar.gz"),
              (std::vector<std::string>{"drwxr-xr-x 0/0 ./", "drwxr-xr-x 0/0 ./etc/", "drwxr-xr-x 0/0 ./etc/init.d/",
                                        "-rwxr-xr-x 0/0 ./etc/init.d/gwtestd", "drwxr-xr-x 0/0 ./usr/",
                                        "drwxr-xr-x 0/0 ./usr/bin/", "-rwxr-xr-x 0/0 ./usr/bin/gwtestd"}));
    EXPECT_EQ(member(ipk, "data.tar.gz", "./usr/bin/gwtestd"), sandbox::readFile(binary()));
    EXPECT_EQ(member(ipk, "data.tar.gz", "./etc/init.d/gwtestd"), sandbox::readFile(kInitScript));
}

// The same files and time give the same bytes, whenever and wherever they
// are packed; the time given is the members' time.
TEST_F(PackageFormat, PackedAgainTheSameBytes)
{
    const std::string first = pack("0.9.0", "mipsel", "--mtime 1700000000");
    const std::string once = sandbox::readFile(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(sandbox::sh("touch " + binary()), 0);
    EXPECT_EQ(sandbox::readFile(pack("0.9.0", "mipsel", "--mtime 1700000000")), once);
    EXPECT_THAT(sandbox::runCommand("ar p " + first + " data.tar.gz | TZ=UTC tar -tvzf - ./usr/bin/gwtestd").out,
                HasSubstr(" 2023-11-14 22:13 ./usr/bin/gwtestd"));
    EXPECT_NE(sandbox::readFile(pack("0.9.0", "mipsel", "--mtime 1700000001")), once);
}

struct PackRefusal {
    const char *name;
    const char *args; // "B" stands for a binary that exists
    int status;
    const char *message;
};

// clang-format off
const PackRefusal kPackRefusals[] = {
    {"NoBinary", "--binary /nonexistent --arch mipsel --version 0.9.0 --out O", 1,
     "packaging/ipk: no such file: /nonexistent\n"},
    {"VersionWithABlank", "--binary B --arch mipsel --version '0.9 beta' --out O", 1,
     "packaging/ipk: not a package version: '0.9 beta'\n"},
    {"VersionNotFromADigit", "--binary B --arch mipsel --version v0.9 --out O", 1,
     "packaging/ipk: not a package version: 'v0.9'\n"},
    {"ArchitectureOfTwoWords", "--binary B --arch 'mips el' --version 0.9.0 --out O", 1,
     "packaging/ipk: not an architecture: 'mips el'\n"},
    {"TimeNotInSeconds", "--binary B --arch mipsel --version 0.9.0 --out O --mtime yesterday", 1,
     "packaging/ipk: --mtime wants seconds since 1970, not 'yesterday'\n"},
    {"NoOut", "--binary B --arch mipsel --version 0.9.0", 64,
     "usage: packaging/ipk --binary FILE --arch ARCH --version VERSION --out FILE.ipk [--mtime SECONDS]\n"},
    {"UnknownOption", "--binary B --arch mipsel --version 0.9.0 --out O --strip", 64,
     "usage: packaging/ipk --binary FILE --arch ARCH --version VERSION --out FILE.ipk [--mtime SECONDS]\n"},
};
// clang-format on

class PackageRefused : public PackageFormat, public ::testing::WithParamInterface<PackRefusal> {};

TEST_P(PackageRefused, WithOneLineAndNoFile)
{
    const PackRefusal &r = GetParam();
    std::string args = r.args;
    if (const auto at = args.find(" B "); at != std::string::npos) {
        args.replace(at + 1, 1, binary());
    }
    const std::string out = work() + "/out.ipk";
    if (const auto at = args.find(" O"); at != std::string::npos) {
        args.replace(at + 1, 1, out);
    }
    const sandbox::CommandRun run = sandbox::runCommand(kIpk + " " + args, sandbox::Stderr::kApart);
    EXPECT_EQ(run.status, r.status);
    EXPECT_EQ(run.err, r.message);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(sandbox::exists(out));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, PackageRefused, ::testing::ValuesIn(kPackRefusals),
                         [](const auto &info) { return std::string(info.param.name); });
// clang-format on

void PrintTo(const PackRefusal &r, std::ostream *os) { *os << r.name; }

// --- the stand-in opkg -------------------------------------------------------------
// Run by BusyBox ash with BusyBox applets only, as on the gateway, into a
// firmware image (-o): what it prints, its exit status, what it records and
// the image's files after. The maintainer scripts run as on a build machine
// (IPKG_INSTROOT): the service is enabled in the image, never started.

std::string root() { return work() + "/image"; }

// Replaces "@" with the work directory and "%M" with the machine's
// architecture.
std::string expand(std::string text)
{
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + work().size())) {
        text.replace(at, 1, work());
    }
    for (auto at = text.find("%M"); at != std::string::npos; at = text.find("%M", at)) {
        text.replace(at, 2, machine());
    }
    return text;
}

sandbox::CommandRun opkg(const std::string &command)
{
    return sandbox::runCommand("cd " + work() + " && PATH=" + work() + "/busybox /bin/busybox ash " + kOpkg + " -o " +
                                   root() + " " + expand(command),
                               sandbox::Stderr::kApart);
}

// The image's files and links outside opkg's records, sorted.
std::vector<std::string> imageFiles()
{
    std::vector<std::string> files;
    for (auto it = std::filesystem::recursive_directory_iterator(root()); it != decltype(it)(); ++it) {
        const std::string path = it->path().lexically_relative(root());
        if (path == "usr/lib/opkg") {
            it.disable_recursion_pending();
        } else if (!it->is_directory() || it->is_symlink()) {
            files.push_back(path);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

const std::string kUsage = "usage: opkg [-o DIR] [--force-reinstall] [--force-downgrade] install FILE.ipk...\n"
                           "       opkg [-o DIR] remove PACKAGE...\n"
                           "       opkg [-o DIR] list-installed\n"
                           "       opkg [-o DIR] files PACKAGE\n";
const std::vector<std::string> kInstalled{"etc/init.d/gwtestd", "etc/rc.d/K10gwtestd", "etc/rc.d/S99gwtestd",
                                          "usr/bin/gwtestd"};
const char *const kNotAPackage = "Collected errors:\n * cannot install @/%s: not an opkg package (an ar or tar.gz "
                                 "archive of debian-binary, control.tar.gz and data.tar.gz)\n";

struct OpkgCase {
    const char *name;
    std::vector<std::string> before; // opkg commands that must pass first
    bool changeConffile;             // the image's init script changed after them
    const char *command;
    int status;
    std::string out;
    std::string err;
    const char *installed; // list-installed after
    std::vector<std::string> files;
};

std::string notAPackage(const char *file)
{
    char text[512];
    std::snprintf(text, sizeof text, kNotAPackage, file);
    return text;
}

// clang-format off
const OpkgCase kOpkgCases[] = {
    {"Installs", {}, false, "install @/gwtestd_0.9.0.ipk", 0,
     "Installing gwtestd (0.9.0) to root...\nConfiguring gwtestd.\n", "", "gwtestd - 0.9.0\n", kInstalled},
    {"InstallsOpenWrtsTarGzFormat", {}, false, "install @/gwtestd_0.9.0.tar.ipk", 0,
     "Installing gwtestd (0.9.0) to root...\nConfiguring gwtestd.\n", "", "gwtestd - 0.9.0\n", kInstalled},
    {"Upgrades", {"install @/gwtestd_0.9.0.ipk"}, false, "install @/gwtestd_0.9.1.ipk", 0,
     "Upgrading gwtestd on root from 0.9.0 to 0.9.1...\nConfiguring gwtestd.\n", "", "gwtestd - 0.9.1\n", kInstalled},
    {"SameVersionLeftAlone", {"install @/gwtestd_0.9.0.ipk"}, false, "install @/gwtestd_0.9.0.ipk", 0,
     "Package gwtestd (0.9.0) installed in root is up to date.\n", "", "gwtestd - 0.9.0\n", kInstalled},
    {"ReinstallsWhenForced", {"install @/gwtestd_0.9.0.ipk"}, false, "--force-reinstall install @/gwtestd_0.9.0.ipk", 0,
     "Reinstalling gwtestd (0.9.0) on root...\nConfiguring gwtestd.\n", "", "gwtestd - 0.9.0\n", kInstalled},
    {"NoDowngrade", {"install @/gwtestd_0.9.1.ipk"}, false, "install @/gwtestd_0.9.0.ipk", 0,
     "Not downgrading package gwtestd on root from 0.9.1 to 0.9.0.\n", "", "gwtestd - 0.9.1\n", kInstalled},
    {"DowngradesWhenForced", {"install @/gwtestd_0.9.1.ipk"}, false, "install --force-downgrade @/gwtestd_0.9.0.ipk", 0,
     "Downgrading gwtestd on root from 0.9.1 to 0.9.0...\nConfiguring gwtestd.\n", "", "gwtestd - 0.9.0\n", kInstalled},
    {"ChangedConffileKept", {"install @/gwtestd_0.9.0.ipk"}, true, "install @/gwtestd_0.9.1.ipk", 0,
     "Upgrading gwtestd on root from 0.9.0 to 0.9.1...\n"
     "Existing conffile /etc/init.d/gwtestd is different from the conffile in the new package.\n"
     " The new conffile will be placed at /etc/init.d/gwtestd-opkg.\nConfiguring gwtestd.\n", "", "gwtestd - 0.9.1\n",
     {"etc/init.d/gwtestd", "etc/init.d/gwtestd-opkg", "etc/rc.d/K10gwtestd", "etc/rc.d/S99gwtestd", "usr/bin/gwtestd"}},
    {"Removes", {"install @/gwtestd_0.9.0.ipk"}, false, "remove gwtestd", 0, "Removing package gwtestd from root...\n",
     "", "", {}},
    {"RemoveKeepsAChangedConffile", {"install @/gwtestd_0.9.0.ipk"}, true, "remove gwtestd", 0,
     "Removing package gwtestd from root...\nNot deleting modified conffile /etc/init.d/gwtestd.\n", "", "",
     {"etc/init.d/gwtestd"}},
    {"RemoveOfNothing", {}, false, "remove gwtestd", 0, "No packages removed.\n", "", "", {}},
    {"ListsTheFiles", {"install @/gwtestd_0.9.0.ipk"}, false, "files gwtestd", 0,
     "Package gwtestd (0.9.0) is installed on root and has the following files:\n/etc/init.d/gwtestd\n/usr/bin/gwtestd\n",
     "", "gwtestd - 0.9.0\n", kInstalled},
    {"MissingFile", {}, false, "install @/nonexistent.ipk", 255, "",
     "Collected errors:\n * cannot install @/nonexistent.ipk: no such file\n", "", {}},
    {"NotAPackage", {}, false, "install @/notes.txt", 255, "", notAPackage("notes.txt"), "", {}},
    {"ArchiveOfOtherMembers", {}, false, "install @/other.a", 255, "", notAPackage("other.a"), "", {}},
    {"BrokenPackageLeavesTheInstalledOne", {"install @/gwtestd_0.9.0.ipk"}, false, "install @/truncated.ipk", 255, "",
     notAPackage("truncated.ipk"), "gwtestd - 0.9.0\n", kInstalled},
    {"OtherArchitecture", {}, false, "install @/gwtestd_0.9.0_arm_cortex-a7.ipk", 255, "",
     "Collected errors:\n * cannot install gwtestd (0.9.0): its architecture 'arm_cortex-a7' is not one of this "
     "system's (all %M)\n", "", {}},
    {"NoCommand", {}, false, "", 1, "", kUsage, "", {}},
    {"UnknownCommand", {}, false, "upgrade", 1, "", "opkg: unknown command 'upgrade'\n" + kUsage, "", {}},
    {"InstallOfNothing", {}, false, "install", 1, "", kUsage, "", {}},
};
// clang-format on

class Opkg : public sandbox::SandboxTest, public ::testing::WithParamInterface<OpkgCase> {
protected:
    void SetUpSandbox() override
    {
        sandbox::mkdirs(root());
        sandbox::mkdirs(work() + "/busybox");
        // The gateway's userland: BusyBox applets and nothing else on PATH.
        ASSERT_EQ(sandbox::sh("/bin/busybox --install -s " + work() + "/busybox"), 0);
        pack("0.9.0");
        pack("0.9.1");
        pack("0.9.0", "arm_cortex-a7");
        // The gzipped tar of the same three members that OpenWrt's builds make.
        ASSERT_EQ(sandbox::sh("cd " + work() +
                              " && mkdir outer && cd outer && ar x ../gwtestd_0.9.0.ipk && tar -czf "
                              "../gwtestd_0.9.0.tar.ipk ./debian-binary ./control.tar.gz ./data.tar.gz"),
                  0);
        sandbox::writeFile(work() + "/notes.txt", "Package: gwtestd\nVersion: 0.9.0\n");
        ASSERT_EQ(sandbox::sh("cd " + work() + " && ar rcD other.a notes.txt"), 0);
        ASSERT_EQ(sandbox::sh("head -c 600 " + work() + "/gwtestd_0.9.0.ipk > " + work() + "/truncated.ipk"), 0);
    }
};

TEST_P(Opkg, DoesWhatOpkgDoes)
{
    const OpkgCase &c = GetParam();
    for (const std::string &command : c.before) {
        const sandbox::CommandRun run = opkg(command);
        ASSERT_EQ(run.status, 0) << command << "\n" << run.out << run.err;
    }
    if (c.changeConffile) {
        std::ofstream(root() + "/etc/init.d/gwtestd", std::ios::app) << "# changed on the gateway\n";
    }
    const sandbox::CommandRun run = opkg(c.command);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, expand(c.out));
    EXPECT_EQ(run.err, expand(c.err));
    const sandbox::CommandRun list = opkg("list-installed");
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, c.installed);
    EXPECT_EQ(imageFiles(), c.files);
    if (c.changeConffile) {
        EXPECT_THAT(sandbox::readFile(root() + "/etc/init.d/gwtestd"),
                    ::testing::EndsWith("\n# changed on the gateway\n"));
    }
    for (const char *link : {"etc/rc.d/S99gwtestd", "etc/rc.d/K10gwtestd"}) {
        if (std::find(c.files.begin(), c.files.end(), link) != c.files.end()) {
            EXPECT_EQ(std::filesystem::read_symlink(root() + "/" + link), "../init.d/gwtestd");
        }
    }
    if (std::find(c.files.begin(), c.files.end(), "usr/bin/gwtestd") != c.files.end()) {
        EXPECT_EQ(sandbox::readFile(root() + "/usr/bin/gwtestd"), sandbox::readFile(binary()));
        EXPECT_EQ(std::filesystem::status(root() + "/usr/bin/gwtestd").permissions() & std::filesystem::perms::all,
                  static_cast<std::filesystem::perms>(0755));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, Opkg, ::testing::ValuesIn(kOpkgCases),
                         [](const auto &info) { return std::string(info.param.name); });
// clang-format on

void PrintTo(const OpkgCase &c, std::ostream *os) { *os << c.name; }

// What opkg records of an installed package: its control file, scripts,
// files and conffiles in info/, and its paragraph in status with the
// conffiles' checksums (which tell a changed conffile at the next upgrade).
TEST_F(Opkg, RecordsThePackage)
{
    ASSERT_EQ(opkg("install @/gwtestd_0.9.0.ipk").status, 0);
    const std::string info = root() + "/usr/lib/opkg/info";
    EXPECT_EQ(sandbox::filesIn(info), (std::vector<std::string>{"gwtestd.conffiles", "gwtestd.control", "gwtestd.list",
                                                                "gwtestd.postinst", "gwtestd.prerm"}));
    const std::string ipk = work() + "/gwtestd_0.9.0.ipk";
    EXPECT_EQ(sandbox::readFile(info + "/gwtestd.control"), member(ipk, "control.tar.gz", "./control"));
    EXPECT_EQ(sandbox::readFile(info + "/gwtestd.postinst"), member(ipk, "control.tar.gz", "./postinst"));
    EXPECT_EQ(sandbox::readFile(info + "/gwtestd.list"), "/etc/init.d/gwtestd\n/usr/bin/gwtestd\n");
    EXPECT_EQ(sandbox::readFile(info + "/gwtestd.conffiles"), "/etc/init.d/gwtestd\n");
    const std::string md5 = sandbox::runCommand("md5sum < " + kInitScript + " | cut -d ' ' -f 1").out;
    const std::vector<std::string> status = lines(sandbox::readFile(root() + "/usr/lib/opkg/status"));
    ASSERT_EQ(status.size(), 8U) << sandbox::readFile(root() + "/usr/lib/opkg/status");
    EXPECT_EQ(std::vector<std::string>(status.begin(), status.begin() + 6),
              (std::vector<std::string>{"Package: gwtestd", "Version: 0.9.0", "Architecture: " + machine(),
                                        "Status: install user installed",
                                        "Conffiles:", " /etc/init.d/gwtestd " + md5.substr(0, md5.find('\n'))}));
    EXPECT_THAT(status[6], ::testing::MatchesRegex("Installed-Time: [0-9]+"));
    EXPECT_EQ(status[7], "");
    // The service was enabled in the image, not started on this machine.
    EXPECT_EQ(opkg("remove gwtestd").status, 0);
    EXPECT_EQ(sandbox::filesIn(info), std::vector<std::string>{});
    EXPECT_EQ(sandbox::readFile(root() + "/usr/lib/opkg/status"), "");
}

// --- on a board -----------------------------------------------------------------

// The processes of a board's PID namespace, by its first process (the pid
// gwsim records in its run directory).
struct BoardProcesses {
    std::vector<pid_t> supervisors; // the init script's supervisors: children of the board
    std::vector<pid_t> services;    // the processes (but the board and forks) whose command names /usr/bin/gwtestd
};

std::vector<std::string> argvOf(pid_t pid)
{
    std::vector<std::string> argv;
    std::istringstream in(sandbox::readFile("/proc/" + std::to_string(pid) + "/cmdline"));
    for (std::string word; std::getline(in, word, '\0');) {
        argv.push_back(word);
    }
    return argv;
}

pid_t parentOf(pid_t pid)
{
    std::istringstream in(sandbox::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("PPid:", 0) == 0) {
            return std::stoi(line.substr(5));
        }
    }
    return -1;
}

BoardProcesses boardProcesses(const sandbox::GwsimInstance &sim)
{
    BoardProcesses found;
    std::istringstream record(sandbox::readFile("/run/gwsim/" + std::to_string(sim.id()) + "/board"));
    pid_t board = -1;
    record >> board;
    if (board <= 0) {
        ADD_FAILURE() << "no board pid recorded";
        return found;
    }
    std::error_code error;
    const auto ns = std::filesystem::read_symlink("/proc/" + std::to_string(board) + "/ns/pid", error);
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            std::filesystem::read_symlink(entry.path() / "ns" / "pid", error) != ns || error) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        if (pid == board) {
            continue; // its command line names the service's command (--exec)
        }
        const std::vector<std::string> argv = argvOf(pid);
        // A fork that has not yet run a command of its own still shows its
        // parent's command line: the board's subshells (under qemu-user the
        // board's command names /usr/bin/gwtestd too), and a service under
        // qemu-user that starts a shell tool (qemu forks itself first). Such
        // a process is not another service.
        const pid_t parent = parentOf(pid);
        if (parent > 0 && argvOf(parent) == argv) {
            continue;
        }
        const bool script = std::find(argv.begin(), argv.end(), "/etc/init.d/gwtestd") != argv.end();
        if (script && parent == board && sandbox::processRunning(pid)) {
            found.supervisors.push_back(pid);
        } else if (!script && std::find(argv.begin(), argv.end(), "/usr/bin/gwtestd") != argv.end() &&
                   sandbox::processRunning(pid)) {
            found.services.push_back(pid);
        }
    }
    return found;
}

// The init script's bound: a file is rotated once it holds 256 KiB, and
// may overshoot that by one copy step of 64 KiB.
constexpr long kLogFileBound = 256 * 1024 + 64 * 1024;

long fileSize(const std::string &path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<long>(size);
}

// `gwtest call ADDRESS 0x0005` until the service answers (it may still be
// starting: 30 s at most).
sandbox::CommandRun modelQuery(const sandbox::GwsimInstance &sim)
{
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    sandbox::CommandRun run;
    do {
        run = sandbox::runGwtest("call " + sim.address() + " 0x0005");
        if (run.status == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (Clock::now() < deadline);
    return run;
}

class PackageOnABoard : public sandbox::SandboxTest {};

// A package of a newer version installed over the running service (opkg on
// the board, as a firmware engineer would over ssh): the old package's prerm
// stops the service, the new postinst starts the new one. Afterwards exactly
// one supervisor and one service run, the service answers a station, opkg
// lists the new version, and the log stays the init script's: the old run's
// log moved aside, ending with the supervisor's note, each file within its
// bound.
TEST_F(PackageOnABoard, UpgradeOverTheRunningService)
{
    const std::string kept = sandbox::scratchDir() + "/kept";
    sandbox::GwsimInstance sim;
    ASSERT_TRUE(sim.start("GWM0202", "", {"--log", "-", "--keep", kept})) << sim.failure();
    const BoardProcesses before = boardProcesses(sim);
    ASSERT_EQ(before.supervisors.size(), 1U);
    ASSERT_EQ(before.services.size(), 1U);

    // The new package: the installed package's binary (the build's, or the
    // gateway's under qemu-user), packed as a newer version.
    const std::string installed = sandbox::gwsimPackage();
    std::string version;
    std::string arch;
    for (const std::string &line : lines(member(installed, "control.tar.gz", "./control"))) {
        if (line.rfind("Version: ", 0) == 0) {
            version = line.substr(9);
        } else if (line.rfind("Architecture: ", 0) == 0) {
            arch = line.substr(14);
        }
    }
    ASSERT_FALSE(version.empty());
    const std::string newVersion = version + ".1";
    const std::string newBinary = sandbox::scratchDir() + "/gwtestd.new";
    ASSERT_EQ(sandbox::sh("ar p " + installed + " data.tar.gz | tar -xzOf - ./usr/bin/gwtestd > " + newBinary), 0);
    const std::string newPackage = kept + "/gwtestd_" + newVersion + ".ipk";
    ASSERT_EQ(sandbox::runCommand(kIpk + " --binary " + newBinary + " --arch " + arch + " --version " + newVersion +
                                  " --out " + newPackage)
                  .status,
              0);

    const sandbox::GwsimRun install = sim.enter({"opkg", "install", newPackage});
    ASSERT_TRUE(install.status.has_value());
    EXPECT_EQ(*install.status, 0) << install.out << install.err;
    EXPECT_EQ(install.out,
              "Upgrading gwtestd on root from " + version + " to " + newVersion + "...\nConfiguring gwtestd.\n");
    EXPECT_EQ(install.err, "");

    const sandbox::CommandRun call = modelQuery(sim);
    EXPECT_EQ(call.status, 0) << call.out;
    EXPECT_THAT(call.out, HasSubstr("gwm0202"));
    const BoardProcesses after = boardProcesses(sim);
    ASSERT_EQ(after.supervisors.size(), 1U);
    ASSERT_EQ(after.services.size(), 1U);
    EXPECT_NE(after.supervisors[0], before.supervisors[0]);
    EXPECT_NE(after.services[0], before.services[0]);
    EXPECT_FALSE(sandbox::processRunning(before.services[0]));

    const sandbox::GwsimRun list = sim.enter({"opkg", "list-installed"});
    EXPECT_EQ(list.out, "gwtestd - " + newVersion + "\n");
    const sandbox::GwsimRun enabled = sim.enter({"/etc/init.d/gwtestd", "enabled"});
    EXPECT_EQ(enabled.status, std::optional<int>(0));

    EXPECT_THAT(sandbox::readFile(kept + "/service.log.0"), ::testing::EndsWith("gwtestd: stopped\n"));
    EXPECT_THAT(sandbox::readFile(kept + "/service.log"), HasSubstr("Send Message CMD:0x0005."));
    for (const char *file : {"service.log", "service.log.0"}) {
        EXPECT_GT(fileSize(kept + "/" + file), 0) << file;
        EXPECT_LE(fileSize(kept + "/" + file), kLogFileBound) << file;
    }
    std::vector<std::string> logs;
    for (const std::string &file : sandbox::filesIn(kept)) {
        if (file.rfind("service.log", 0) == 0) {
            logs.push_back(file);
        }
    }
    EXPECT_EQ(logs, (std::vector<std::string>{"service.log", "service.log.0"}));
    EXPECT_TRUE(sim.stop());
}

// A service removed from the board leaves the board up (gwsim ends only
// when the init script gives up on the service), and installed again, it
// answers again.
TEST_F(PackageOnABoard, RemovedAndInstalledAgain)
{
    sandbox::GwsimInstance sim;
    ASSERT_TRUE(sim.start("GWM0101")) << sim.failure();
    const sandbox::GwsimRun remove = sim.enter({"opkg", "remove", "gwtestd"});
    EXPECT_EQ(remove.status, std::optional<int>(0)) << remove.out << remove.err;
    EXPECT_EQ(remove.out, "Removing package gwtestd from root...\n");
    const BoardProcesses gone = boardProcesses(sim);
    EXPECT_TRUE(gone.supervisors.empty());
    EXPECT_TRUE(gone.services.empty());
    EXPECT_EQ(sim.enter({"test", "-e", "/usr/bin/gwtestd"}).status, std::optional<int>(1));
    EXPECT_EQ(sim.enter({"/bin/sh", "-c", "ls /etc/rc.d"}).out, "");
    // Two of the board's watch rounds without a service.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(sandbox::processRunning(sim.pid())) << sim.output();

    // The package gwsim installed, from the board's side of the kept paths.
    const std::string copy = sandbox::scratchDir() + "/kept-package.ipk";
    ASSERT_EQ(sandbox::sh("cp " + sandbox::gwsimPackage() + " " + copy), 0);
    const sandbox::GwsimRun install =
        sim.enter({"/bin/sh", "-c", "opkg install /mnt/keep/" + copy.substr(std::string("/tmp/").size())});
    EXPECT_EQ(install.status, std::optional<int>(0)) << install.out << install.err;
    const sandbox::CommandRun call = modelQuery(sim);
    EXPECT_EQ(call.status, 0) << call.out;
    EXPECT_THAT(call.out, HasSubstr("gwm0101"));
    EXPECT_EQ(boardProcesses(sim).services.size(), 1U);
    EXPECT_TRUE(sim.stop());
}

} // namespace

// SPDX-License-Identifier: MIT
// korvane as a host gets it: the tree that `cmake --install` writes and the
// Debian package that CPack makes, unpacked into a scratch root. Each is
// checked for its files and versions, then consumers are built against it
// both ways (find_package and pkg-config) and run against simulated modules.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "example_checks.h"

namespace korvane::packagingtest {
namespace {

namespace fs = std::filesystem;
using namespace korvane::exampletest;

// Installs or packages korvane from a finished build tree, then inspects the result and builds and
// runs programs against it. PackagedTree::SetUp makes a fresh tree for every test and both kinds
// of tree, and the tests reach it through prefix(), so they need not know which kind it is. The
// work is done by outside programs started through Shell, whose exit codes and output are checked.
// Tree, consumers and build directories lie in a ScratchDir that goes away with the test. The
// KORVANE_ macros supply the paths, tools and version to test with.
const std::string Version = KORVANE_VERSION;
const std::string Examples = std::string(KORVANE_SOURCE_DIR) + "/examples";

// A scratch directory, removed with everything in it.
class ScratchDir {
 public:
  // mkdtemp writes the final name into the string it is given, hence the writable copy. When it
  // fails, path_ stays empty, which PackagedTree::SetUp checks before using it.
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "korvane-packaging.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error code keeps remove_all from throwing out of a destructor, so a file that cannot be
  // removed does not end the test run.
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a shell command line; long enough for a configure and a build.
ChildResult Shell(const std::string& command, std::vector<std::string> env = {}) {
  // Entries of env have the form NAME=value, as in the pkg-config test below. The limit of 240000
  // ms is four minutes for the whole command line.
  ChildOptions options;
  options.env = std::move(env);
  options.kill_after_ms = 240000;
  return RunChild({"/bin/sh", "-c", command}, options);
}

// Single quotes keep spaces and dollar signs in a path from being read by the shell. The path
// itself must not hold a single quote.
std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Where the tree lives: written by `cmake --install`, or unpacked from the
// .deb (whose prefix is /usr).
enum class Tree { Installed, DebianPackage };
// GoogleTest finds this function by its name and argument type and prints the parameter with it in
// failure messages.
void PrintTo(Tree tree, std::ostream* out) { *out << (tree == Tree::Installed ? "cmake --install" : "dpkg -x"); }

class PackagedTree : public ::testing::TestWithParam<Tree> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    if (GetParam() == Tree::Installed) {
      prefix_ = scratch_.path() / "prefix";
      const ChildResult run =
          Shell(Quoted(KORVANE_CMAKE) + " --install " + Quoted(KORVANE_BUILD_DIR) + " --prefix " + Quoted(prefix_));
      ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    } else {
      const fs::path out = scratch_.path() / "packages";
      const ChildResult pack = Shell(Quoted(KORVANE_CPACK) + " -G DEB --config " +
                                     Quoted(fs::path(KORVANE_BUILD_DIR) / "CPackConfig.cmake") + " -B " + Quoted(out));
      ASSERT_EQ(pack.exit_code, 0) << pack.out << pack.err;
      const ChildResult arch = Shell("dpkg --print-architecture");
      ASSERT_EQ(arch.exit_code, 0);
      deb_ = out / ("korvane_" + Version + "_" + arch.out.substr(0, arch.out.find('\n')) + ".deb");
      ASSERT_TRUE(fs::is_regular_file(deb_)) << "no " << deb_ << "\n" << pack.out;
      const fs::path root = scratch_.path() / "root";
      const ChildResult unpack = Shell("dpkg -x " + Quoted(deb_) + " " + Quoted(root));
      ASSERT_EQ(unpack.exit_code, 0) << unpack.err;
      prefix_ = root / "usr";
    }
  }

  const fs::path& prefix() const { return prefix_; }
  // Only builds the path; whoever uses it creates the file or directory.
  fs::path Scratch(const std::string& name) const { return scratch_.path() / name; }

  ScratchDir scratch_;
  fs::path prefix_;
  // Stays empty for Tree::Installed, which has no package file.
  fs::path deb_;
};

INSTANTIATE_TEST_SUITE_P(Trees, PackagedTree, ::testing::Values(Tree::Installed, Tree::DebianPackage),
                         [](const auto& info) { return info.param == Tree::Installed ? "Installed" : "Deb"; });

TEST_P(PackagedTree, HoldsTheHeaderTheLibraryThePackageFilesAndTheTools) {
  for (const char* file :
       {"include/korvane.h", "include/korvane/korvane.hpp", "include/korvane/port.h", "include/korvane/operations.h",
        "include/korvane/status.h", "lib/libkorvane_core.a", "lib/cmake/korvane/korvaneConfig.cmake",
        "lib/cmake/korvane/korvaneConfigVersion.cmake", "lib/cmake/korvane/korvaneTargets.cmake",
        "lib/pkgconfig/korvane.pc", "bin/korvane", "bin/korvane-sim"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix() / file)) << file;
  }
  // The public headers only, and the C header once.
  std::vector<std::string> headers;
  for (const auto& entry : fs::recursive_directory_iterator(prefix() / "include")) {
    if (entry.is_regular_file()) headers.push_back(fs::relative(entry.path(), prefix() / "include").generic_string());
  }
  std::sort(headers.begin(), headers.end());
  EXPECT_EQ(headers,
            (std::vector<std::string>{"korvane.h", "korvane/analog.h", "korvane/call_trace.h", "korvane/digital.h",
                                      "korvane/korvane.hpp", "korvane/line.h", "korvane/lines/trace.h",
                                      "korvane/operations.h", "korvane/port.h", "korvane/result.h", "korvane/status.h",
                                      "korvane/text.h", "korvane/transaction.h"}));
  // The versioned file, the SONAME link and the development link.
  const fs::path lib = prefix() / "lib";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lib / ("libkorvane.so." + Version))));
  ASSERT_TRUE(fs::is_symlink(lib / "libkorvane.so.1"));
  EXPECT_EQ(fs::read_symlink(lib / "libkorvane.so.1"), "libkorvane.so." + Version);
  ASSERT_TRUE(fs::is_symlink(lib / "libkorvane.so"));
  EXPECT_EQ(fs::read_symlink(lib / "libkorvane.so"), "libkorvane.so.1");
  const ChildResult soname = Shell("objdump -p " + Quoted(lib / "libkorvane.so") + " | grep SONAME");
  EXPECT_NE(soname.out.find("libkorvane.so.1\n"), std::string::npos) << soname.out << soname.err;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The licence is installed as it is in the source tree, and copyright (in
// Debian's machine-readable format) names the same holder and carries the
// same terms, with its continuation lines undone.
TEST_P(PackagedTree, CarriesTheLicence) {
  const std::string licence = ReadFile(fs::path(KORVANE_SOURCE_DIR) / "LICENSE");
  ASSERT_NE(licence.find("MIT License"), std::string::npos);
  EXPECT_EQ(ReadFile(prefix() / "share/doc/korvane/LICENSE"), licence);

  const fs::path copyright = prefix() / "share/doc/korvane/copyright";
  ASSERT_TRUE(fs::is_regular_file(copyright));
  std::istringstream lines(ReadFile(copyright));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
  std::string holder, terms;
  bool in_licence = false;
  while (std::getline(lines, line)) {
    if (in_licence) {
      if (line.empty()) break;
      ASSERT_EQ(line[0], ' ') << "continuation line without its space: " << line;
      terms += (line == " ." ? "" : line.substr(1)) + "\n";
    } else if (line.rfind("Copyright: ", 0) == 0) {
      holder = line.substr(11);
    } else if (line == "License: Expat") {
      in_licence = true;
    }
  }
  const std::string::size_type at = licence.find("Copyright (c) ");
  ASSERT_NE(at, std::string::npos);
  const std::string::size_type eol = licence.find('\n', at);
  EXPECT_EQ(holder, licence.substr(at + 14, eol - at - 14));
  EXPECT_FALSE(holder.empty());
  EXPECT_EQ(terms, licence.substr(eol + 2));
}

TEST_P(PackagedTree, ToolsShowTheProjectVersion) {
  for (const std::string tool : {"korvane", "korvane-sim"}) {
    const ChildResult run = RunChild({(prefix() / "bin" / tool).string(), "--version"});
    EXPECT_EQ(run.exit_code, 0) << tool << run.err;
    // The whole output is compared, so extra text around the name and version fails as well.
    EXPECT_EQ(run.out, tool + " " + Version + "\n");
  }
}

// The manual page is installed where man looks, and covers every command the
// tool lists in its help.
TEST_P(PackagedTree, HoldsTheManualPageOfEveryCommand) {
  const fs::path page = prefix() / "share/man/man1/korvane.1";
  ASSERT_TRUE(fs::is_regular_file(page));
  std::ifstream in(page);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const ChildResult help = RunChild({(prefix() / "bin/korvane").string(), "--help"});
  ASSERT_EQ(help.exit_code, 0);
  // Reading starts at the "Commands:" heading. Without that heading substr throws, which also
  // fails the test.
  std::istringstream lines(help.out.substr(help.out.find("Commands:\n")));
  std::vector<std::string> commands;
  // The list ends at the first empty line. Any line in it that starts with two spaces gives its
  // first word as a command, so help text wrapped onto an indented line would be taken for one;
  // the heading has no indent and is passed over.
  for (std::string line; std::getline(lines, line) && line != "";) {
    std::istringstream words(line);
    std::string name;
    if (line.rfind("  ", 0) == 0 && words >> name) commands.push_back(name);
  }
  // Keeps the loop below from passing on an empty or shortened list when the layout of the help
  // changes.
  EXPECT_GE(commands.size(), 12u) << help.out;
  for (const std::string& command : commands) {
    // The name must be followed by a space or a line end; otherwise the entry of ain8 would also
    // count for ain.
    const bool entry = text.find("\n.B " + command + " ") != std::string::npos ||
                       text.find("\n.B " + command + "\n") != std::string::npos;
    EXPECT_TRUE(entry) << command << " has no entry in korvane.1";
  }
  for (const char* words : {"tcp://", "rfc2217://", "KORVANE_COM"}) {
    EXPECT_NE(text.find(words), std::string::npos) << words;
  }
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the tree tells its reader names the tree itself: the manual page and
// `serve --help` the installed documents, the systemd unit the installed
// tool. The prefix they were written for is the package's /usr, or the one
// `cmake --install --prefix` named.
TEST_P(PackagedTree, PointsAtTheInstalledDocumentsAndTool) {
  const fs::path written_for = GetParam() == Tree::Installed ? prefix() : fs::path("/usr");
  const fs::path docs = prefix() / "share/doc/korvane";
  for (const char* file : {"README.md", "docs/cli.md", "docs/gateway.md", "docs/reference.md", "docs/python.md"}) {
    EXPECT_TRUE(fs::is_regular_file(docs / file)) << file;
  }

  for (const char* name : {"korvane.1", "korvane-sim.1"}) {
    const std::string page = FileText(prefix() / "share/man/man1" / name);
    EXPECT_NE(page.find("\n.IR " + (written_for / "share/doc/korvane/docs").string() + "/ .\n"), std::string::npos)
        << name << ":\n"
        << page.substr(std::min(page.rfind(".SH SEE ALSO"), page.size()));
  }

  const std::string unit = FileText(prefix() / "lib/systemd/system/korvane-serve.service");
  EXPECT_NE(unit.find("\nExecStart=" + (written_for / "bin/korvane").string() + " serve --config "), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("file:" + (written_for / "share/doc/korvane/docs/gateway.md").string()), std::string::npos);
  // systemctl reload: the gateway reads its file again on SIGHUP.
  EXPECT_NE(unit.find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find('@'), std::string::npos) << "a variable left unset:\n" << unit;

  // The tool finds the documents from where it runs, wherever the tree was put.
  const ChildResult help = RunChild({(prefix() / "bin/korvane").string(), "serve", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find((docs / "docs/gateway.md").string()), std::string::npos) << help.out;
}

// The simulator's manual page is installed beside the tool's and names every
// option its help lists, so that `man korvane-sim` is not behind the program.
TEST_P(PackagedTree, HoldsTheSimulatorsManualPageWithEveryOption) {
  const fs::path page = prefix() / "share/man/man1/korvane-sim.1";
  ASSERT_TRUE(fs::is_regular_file(page));
  std::ifstream in(page);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const ChildResult help = RunChild({(prefix() / "bin/korvane-sim").string(), "--help"});
  ASSERT_EQ(help.exit_code, 0);
  std::vector<std::string> options;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t dashes = line.find("--");
    if (dashes == std::string::npos || dashes > 8 || line.rfind("  ", 0) != 0) continue;
    options.push_back(line.substr(dashes + 2, line.find_first_of(" =", dashes) - dashes - 2));
  }
  EXPECT_GE(options.size(), 20u) << help.out;
  for (const std::string& option : options) {
    // groff spells a hyphen of an option \-.
    std::string spelt = "\\-\\-";
    for (const char c : option) spelt += c == '-' ? std::string("\\-") : std::string(1, c);
    const bool entry = text.find(".B " + spelt) != std::string::npos ||
                       text.find(".BI " + spelt) != std::string::npos || text.find("\" " + spelt) != std::string::npos;
    EXPECT_TRUE(entry) << "--" << option << " has no entry in korvane-sim.1";
  }
}

// examples/ is itself a consumer: configured on its own, it finds korvane
// with find_package and links korvane::korvane (C) and korvane::core (C++).
TEST_P(PackagedTree, CMakeConsumerFindsThePackageAndRuns) {
  const fs::path build = Scratch("cmake-consumer");
  // The consumer gets the generator and compilers named by the macros. Turning the package
  // registry off keeps find_package from taking a korvane registered there by some build tree in
  // place of the one under prefix().
  const ChildResult configure =
      Shell(Quoted(KORVANE_CMAKE) + " -S " + Quoted(Examples) + " -B " + Quoted(build) + " -G " +
            Quoted(KORVANE_GENERATOR) + " -DCMAKE_MAKE_PROGRAM=" + Quoted(KORVANE_MAKE_PROGRAM) +
            " -DCMAKE_C_COMPILER=" + Quoted(KORVANE_CC) + " -DCMAKE_CXX_COMPILER=" + Quoted(KORVANE_CXX) +
            " -DCMAKE_PREFIX_PATH=" + Quoted(prefix()) + " -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF");
  ASSERT_EQ(configure.exit_code, 0) << configure.out << configure.err;
  const ChildResult compile = Shell(Quoted(KORVANE_CMAKE) + " --build " + Quoted(build));
  ASSERT_EQ(compile.exit_code, 0) << compile.out << compile.err;

  // The consumer runs with the packaged library, not the one in the build tree.
  const ChildResult ldd = Shell("ldd " + Quoted(build / "korvane_host"));
  EXPECT_NE(ldd.out.find((prefix() / "lib" / "libkorvane.so.1").string()), std::string::npos) << ldd.out;

  Simulator sim(ModuleOne());
  // The port number appears twice, as the program's argument and as the key that ties it to a
  // simulator; the two have to agree.
  ExpectCHostWorked(RunOnPorts({(build / "korvane_host").string(), "1"}, {{1, &sim}}), sim, 1);
  Simulator a(ModuleOne());
  Simulator b(ModuleOne());
  // Has to come before the run, since it sets up the two simulators that the program will meet.
  PrepareBridge(a, b);
  ExpectBridged(RunOnPorts({(build / "korvane_two_ports").string(), "2", "3"}, {{2, &a}, {3, &b}}), a, b);
}

// The version file: a host asking for another major version is refused.
TEST_P(PackagedTree, FindPackageAcceptsOnlyTheSameMajorVersion) {
  struct Case {
    std::string request;
    bool found;
  };
  const std::string major = Version.substr(0, Version.find('.'));
  const std::string next = std::to_string(std::stoi(major) + 1);
  const std::string older = std::to_string(std::stoi(major) - 1) + ".9";  // an older major: refused too
  for (const Case& c : {Case{major, true}, Case{Version + " EXACT", true}, Case{next, false},
                        Case{next + ".0.0 EXACT", false}, Case{older, false}}) {
    const fs::path project = Scratch("version-probe");
    fs::remove_all(project);
    fs::create_directories(project);
    {
      std::ofstream list(project / "CMakeLists.txt");
      list << "cmake_minimum_required(VERSION 3.25)\nproject(probe LANGUAGES NONE)\n"
           << "find_package(korvane " << c.request << " REQUIRED)\n";
    }
    const ChildResult run =
        Shell(Quoted(KORVANE_CMAKE) + " -S " + Quoted(project) + " -B " + Quoted(project / "build") +
              " -DCMAKE_PREFIX_PATH=" + Quoted(prefix()) + " -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF");
    EXPECT_EQ(run.exit_code == 0, c.found) << "find_package(korvane " << c.request << ")\n" << run.out << run.err;
  }
}

TEST_P(PackagedTree, PkgConfigConsumerBuildsAndRuns) {
  // pkg-config looks in this directory before its default ones, so a korvane installed on the host
  // does not get in the way.
  const std::string pc_path = "PKG_CONFIG_PATH=" + (prefix() / "lib" / "pkgconfig").string();
  const ChildResult version = Shell(Quoted(KORVANE_PKG_CONFIG) + " --modversion korvane", {pc_path});
  EXPECT_EQ(version.out, Version + "\n") << version.err;

  const fs::path host = Scratch("pkg-config-host");
  const std::string pkg = Quoted(KORVANE_PKG_CONFIG);
  // The shell replaces each $(...) with what pkg-config prints, which is why the compile command
  // gets pc_path too. The libraries come after the source file, as the linker may resolve symbols
  // from left to right. The rpath lets the program find the library at run time without
  // LD_LIBRARY_PATH.
  const ChildResult compile =
      Shell(Quoted(KORVANE_CC) + " -I" + Quoted(Examples) + " $(" + pkg + " --cflags korvane) " +
                Quoted(Examples + "/c/korvane_host.c") + " $(" + pkg + " --libs korvane) -Wl,-rpath,$(" + pkg +
                " --variable=libdir korvane) -o " + Quoted(host),
            {pc_path});
  ASSERT_EQ(compile.exit_code, 0) << compile.out << compile.err;

  Simulator sim(ModuleOne());
  ExpectCHostWorked(RunOnPorts({host.string(), "2"}, {{2, &sim}}), sim, 2);
}

TEST_P(PackagedTree, PythonHostLoadsThePackagedLibrary) {
  Simulator sim(ModuleOne());
  // The library is named by its full path, so Python does not depend on the loader's search for
  // it.
  ExpectPythonHostWorked(
      RunPythonHost(KORVANE_PYTHON, KORVANE_SOURCE_DIR, (prefix() / "lib" / "libkorvane.so.1").string(), sim), sim);
}

TEST(DebianPackage, NamesItsVersionAndDependencies) {
  ScratchDir scratch;
  const ChildResult pack =
      Shell(Quoted(KORVANE_CPACK) + " -G DEB --config " + Quoted(fs::path(KORVANE_BUILD_DIR) / "CPackConfig.cmake") +
            " -B " + Quoted(scratch.path()) + " >/dev/null && dpkg-deb -f " + Quoted(scratch.path()) + "/korvane_" +
            Version + "_*.deb Package Version Architecture Depends");
  ASSERT_EQ(pack.exit_code, 0) << pack.out << pack.err;
  EXPECT_NE(pack.out.find("Package: korvane\n"), std::string::npos) << pack.out;
  EXPECT_NE(pack.out.find("Version: " + Version + "\n"), std::string::npos) << pack.out;
  EXPECT_NE(pack.out.find("Depends: libc6"), std::string::npos) << pack.out;
}

}  // namespace
}  // namespace korvane::packagingtest
